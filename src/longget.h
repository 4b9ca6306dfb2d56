// A GET whose URL is too long for libcurl to send by itself.
#pragma once

#include <string>

#include "fetch.h"

struct LongGetResult {
  FetchResult result;
  std::string location;  // the absolute URL to follow, when the answer redirects
};

// Sends one GET for url over a connection that libcurl opens (and secures,
// for https), and reads the answer. Redirects are returned, not followed.
LongGetResult longGet(const std::string& url);
