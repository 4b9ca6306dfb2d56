// One request and its answer over a connection of its own: the name lookup,
// TCP, a proxy's tunnel, TLS, and the request written while the answer is
// read, under the time guards.
#pragma once

#include <functional>
#include <string>

#include "http/proxy.h"
#include "http/types.h"
#include "http/url.h"

// What one request got: its final head, and the body unless it redirects.
struct Hop {
  Head head;
  std::string body;
};

// What an exchange needs beyond its URL.
struct ExchangeSettings {
  std::string caPem;  // the only trust for https; "" for the system's store
  // Told the status of a final answer (not a redirect) as soon as its head
  // is judged, before its body is read.
  std::function<void(int status)> onAnswer;
};

// GETs url, through proxy when one is used. Returns false with err set
// unless a final head arrived and was judged sound; a redirect's body is
// not read.
bool exchange(const Url& url, const Proxy& proxy, const ExchangeSettings& settings, Hop* hop,
              std::string* err);
