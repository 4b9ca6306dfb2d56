// The bytes of the one GET: its head around the target, which points into
// the URL, so a request of hundreds of megabytes is never copied.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "net/http/proxy.h"
#include "net/http/url.h"

struct HttpRequest {
  std::string head, tail;
  std::array<std::string_view, 4> pieces;
  size_t next = 0;  // the piece being written

  // Whether every piece is written.
  bool done();
};

// Returns the GET of url, to proxy in absolute form where one forwards plain
// HTTP (with its credentials), else in origin form.
HttpRequest requestFor(const Url& url, const Proxy& proxy);

// Returns the User-Agent field, with its line end.
std::string userAgent();
