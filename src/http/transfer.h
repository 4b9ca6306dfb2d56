// What the two transfer paths share: libcurl's set-up, the time guards and
// the rules for keeping a body. Private to src/http/.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

// The most framing (chunk-size lines with their extensions, trailers) taken
// between two pieces of a body; past it the body is cut short.
constexpr size_t kMaxFraming = 256 * 1024;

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
// pointers into it, so a Transfer stays where it was made.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  std::unique_ptr<CURL, CurlDeleter> curl;
  char error[CURL_ERROR_SIZE] = "";
  StallGuard guard;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  bool connectTooLong = false;  // connecting, through any proxy, outlasted its bound
  // Bytes received since the last piece of body, where a path counts them;
  // past kMaxFraming the transfer ends and the body is cut short.
  size_t framing = 0;
};

// Sets up *t for url: http and https only, HTTP/1.1, the connect bound (a
// proxy's answer to CONNECT included), TCP keep-alive, the stall guard, and
// caPem (when not "") as the only trust store for https. Returns false with
// err set.
bool openTransfer(const std::string& url, const std::string& caPem, Transfer* t, std::string* err);

// Returns why a transfer failed: a time guard, or libcurl's description of
// code with the detail from the error buffer.
std::string describeFailure(const Transfer& t, CURLcode code);

// What is said when a connection ends inside an answer's head.
extern const char kHeadCutShort[];

// An answer's body as both paths keep it: a 200's whole, as far as memory
// allows; any other's only as far as a code is read from it.
struct Body {
  std::string text;
  size_t limit = std::numeric_limits<size_t>::max();

  // Sets the limit that status calls for.
  void expect(int status);
  // Keeps the next bytes; returns false once no more are wanted.
  bool take(std::string_view bytes);
};
