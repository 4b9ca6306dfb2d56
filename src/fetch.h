// The one HTTP GET of a run.
#pragma once

#include <cstddef>
#include <string>

// The body of an answer other than 200 is only read for its code, so no
// more of it than this (and one byte to tell it is longer) is read or kept.
constexpr size_t kMaxRefusalBody = 1 << 20;

// The answer that ended a fetch.
struct FetchResult {
  int status = 0;
  std::string reason;       // the reason phrase, as sent
  std::string contentType;  // "" when there is none
  std::string body;         // as much of it as arrived, within the limit above
};

// GETs url, following at most 10 redirects (301, 302, 303, 307 and 308 with
// one Location, to http or https, never from https to http), verifying
// https peers against the PEM certificates in caPem, or the system's store
// when caPem is "". Returns false with err set when no answer came.
bool fetch(const std::string& url, const std::string& caPem, FetchResult* result, std::string* err);
