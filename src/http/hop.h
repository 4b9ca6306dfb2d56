// One request and its answer, on either transfer path; fetch() follows the
// redirects. Private to src/http/ and fetch.cc.
#pragma once

#include <string>

#include "http/head.h"

struct Hop {
  Head head;  // the final head: status, reason, content type, redirect target
  std::string body;
};

// GETs url with libcurl itself. Returns false with err set unless a final
// head arrived and was judged sound; a redirect's body is not read.
bool curlHop(const std::string& url, const std::string& caPem, Hop* hop, std::string* err);

// GETs url over a connection that libcurl opens, for URLs too long for
// libcurl to send. Returns as curlHop does.
bool longHop(const std::string& url, const std::string& caPem, Hop* hop, std::string* err);
