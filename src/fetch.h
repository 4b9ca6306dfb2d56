// The one HTTP GET of a run.
#pragma once

#include <curl/curl.h>

#include <string>

struct FetchResult {
  bool answered = false;  // a final status line came back
  long status = 0;
  std::string body;     // as much of the body as could be read
  std::string failure;  // why no answer came, when !answered
};

// GETs url, following at most 10 redirects to http or https only.
FetchResult fetch(const std::string& url);

// Whether a response with this status and a Location header is followed.
bool isFollowedRedirect(long status);

// Returns libcurl's description of code with the detail from its error buffer.
std::string describeFailure(CURLcode code, const char* errorBuffer);

// Sets what every transfer shares: http/https only, no signals, the user
// agent and the error buffer.
void setCommonOptions(CURL* curl, char* errorBuffer);
