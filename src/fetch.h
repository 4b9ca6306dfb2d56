// The one HTTP GET of a run.
#pragma once

#include <string>

struct FetchResult {
  bool answered = false;  // a final status line came back
  long status = 0;
  std::string body;     // as much of the body as could be read
  std::string failure;  // why no answer came, when !answered
};

// GETs url, following at most 10 redirects to http or https only.
FetchResult fetch(const std::string& url);
