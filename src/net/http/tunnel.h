// A proxy's tunnel for https: CONNECT, and the proxy's answer, judged as
// any head is.
#pragma once

#include <string>

#include "net/http/proxy.h"
#include "net/http/url.h"
#include "net/socket.h"

// Asks proxy, which socket is connected to, for a tunnel to url, by
// deadline. A 2xx opens it; any other answer, or bytes after it, refuse it.
// Returns false with err set.
bool openTunnel(Socket& socket, const Url& url, const Proxy& proxy, const Deadline& deadline,
                std::string* err);
