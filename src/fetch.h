// The one HTTP GET of a run.
#pragma once

#include <string>

// The answer that ended a fetch: its status and as much of its body as
// arrived.
struct FetchResult {
  long status = 0;
  std::string body;
};

// GETs url, following at most 10 redirects (301, 302, 303, 307 and 308 with a
// Location, to http or https only), verifying https peers against caFile, or
// the system's store when caFile is "". Returns false with err set when no
// answer came.
bool fetch(const std::string& url, const std::string& caFile, FetchResult* result,
           std::string* err);
