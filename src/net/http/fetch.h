// The one HTTP GET of a run.
#pragma once

#include <functional>
#include <string>

#include "net/http/limits.h"
#include "net/http/proxy.h"
#include "net/resolve.h"

// The answer that ended a fetch.
struct FetchResult {
  int status = 0;
  std::string reason;       // the reason phrase, as sent
  std::string contentType;  // "" when there is none
  std::string body;         // as much of it as arrived, within the bound its status sets
  bool bodyCut = false;     // a 200's body went on past kMaxAcceptedBody
};

// What a fetch needs beyond its URL.
struct FetchSettings {
  std::string caPem;  // the only trust for https; "" for the system's store
  Proxies proxies;
  // Told the status of the final answer as soon as its head is judged,
  // before its body is read.
  std::function<void(int status)> onAnswer{};
  FetchBounds bounds{};          // the time guards; shorter only in tests
  LookUp lookUp = systemLookUp;  // the resolver; a test's only in tests
};

// GETs url, following at most 10 redirects (301, 302, 303, 307 and 308 with
// one Location, to http or https, never from https to http), through the
// proxy the settings name, all within the fetch bound. Returns false with
// err set when no answer came.
bool fetch(const std::string& url, const FetchSettings& settings, FetchResult* result,
           std::string* err);

// Opens the connection that fetching url would open first (the lookup, the
// proxy's tunnel, TLS with the certificate verified) and closes it before
// anything is sent. Returns false with err set as fetch would.
bool probe(const std::string& url, const FetchSettings& settings, std::string* err);
