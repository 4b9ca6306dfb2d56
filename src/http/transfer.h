// What the two transfer paths of fetch() share. Private to src/http/ and
// fetch.cc.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <string>

// Remembers when a transfer last moved a byte, in either direction; one that
// moves none for 120 s is given up.
struct StallGuard {
  std::chrono::steady_clock::time_point lastMoved = std::chrono::steady_clock::now();
  curl_off_t counted = 0;  // libcurl's running byte count, when it keeps one
  bool stalled = false;

  // Notes that bytes moved just now.
  void moved() { lastMoved = std::chrono::steady_clock::now(); }
  // Returns the milliseconds left before the limit; sets stalled at 0.
  int millisecondsLeft();
};

// Sets libcurl options in turn; the first failure stays in code and skips
// the rest.
struct CurlOptions {
  CURL* curl;
  CURLcode code = CURLE_OK;
  template <typename T>
  void set(CURLoption option, T value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  }
};

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One libcurl handle set up as every transfer of a run is. libcurl keeps
// pointers to error and guard, so a Transfer stays where it was made.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::unique_ptr<CURL, CurlDeleter> curl;
  char error[CURL_ERROR_SIZE] = "";
  StallGuard guard;
};

// Sets up *t for url: http and https only, HTTP/1.1, the connect time-out,
// TCP keep-alive, the stall guard, and caFile (when not "") as the only
// trust store for https. Returns false with err set.
bool openTransfer(const std::string& url, const std::string& caFile, Transfer* t, std::string* err);

// Returns why a transfer failed: the stall, or libcurl's description of code
// with the detail from the error buffer.
std::string describeFailure(const Transfer& t, CURLcode code);

// What is said when a connection ends inside an answer's head.
extern const char kHeadCutShort[];

// Whether an answer with this status and a Location is followed.
bool isFollowedRedirect(long status);

// One request and its answer; a redirect is reported, not followed.
struct Hop {
  long status = 0;
  std::string location;  // the absolute target, for a followed status with a Location
  std::string body;
};

// GETs url with libcurl itself. Returns false with err set unless a complete
// final (non-1xx) head arrived.
bool curlHop(const std::string& url, const std::string& caFile, Hop* hop, std::string* err);

// GETs url over a connection that libcurl opens, for URLs too long for
// libcurl to send. Returns as curlHop does.
bool longHop(const std::string& url, const std::string& caFile, Hop* hop, std::string* err);
