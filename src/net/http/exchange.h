// One request and its answer over a connection of its own: the connection
// opened (the name lookup, TCP, a proxy's tunnel, TLS), then the transfer,
// under the time guards.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "net/http/answer_parser.h"
#include "net/http/limits.h"
#include "net/http/proxy.h"
#include "net/http/url.h"
#include "net/resolve.h"

// What one request got: its final head, and the body unless it redirects.
struct Hop {
  Head head;
  std::string body;
  bool bodyCut = false;  // more arrived than kMaxAcceptedBody keeps
};

// What an exchange needs beyond its URL.
struct ExchangeSettings {
  std::string caPem;  // the only trust for https; "" for the system's store
  // Told the status of a final answer (not a redirect) as soon as its head
  // is judged and the whole request was written, before its body is read.
  std::function<void(int status)> onAnswer;
  // The fetch bound's end: nothing of the exchange goes on past it.
  std::chrono::steady_clock::time_point deadline;
  FetchBounds bounds;
  LookUp lookUp = systemLookUp;
};

// GETs url, through proxy when one is used. Returns false with err set
// unless a final head arrived and was judged sound, and, for a 2xx, after
// the server had the whole request; a redirect's body is not read.
bool exchange(const Url& url, const Proxy& proxy, const ExchangeSettings& settings, Hop* hop,
              std::string* err);

// Opens the connection exchange would (the name lookup, TCP, the proxy's
// tunnel, TLS with the server's certificate verified) and closes it
// before anything is sent. Returns false with err set as exchange would.
bool probe(const Url& url, const Proxy& proxy, const ExchangeSettings& settings, std::string* err);
