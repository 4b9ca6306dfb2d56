#include "fetch.h"

#include <curl/curl.h>

#include <cstring>
#include <string_view>

namespace {

// Tracks the responses' header blocks so that a transfer error can be told
// apart: after a final (non-redirect) header block the answer was obtained and
// only its body was cut short; otherwise no answer came.
struct Progress {
  long status = 0;
  bool hasLocation = false;
  bool finalHeadersDone = false;
  std::string* body = nullptr;
};

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* progress = static_cast<Progress*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    size_t space = line.find(' ');
    progress->status =
        space == std::string_view::npos ? 0 : std::strtol(line.data() + space + 1, nullptr, 10);
    progress->hasLocation = false;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    progress->hasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    bool redirect = isFollowedRedirect(progress->status) && progress->hasLocation;
    bool interim = progress->status >= 100 && progress->status < 200;
    progress->finalHeadersDone = !redirect && !interim;
  }
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Progress*>(user)->body->append(data, size * count);
  return size * count;
}

// libcurl builds the request head in a buffer capped at 1 MiB and reports
// a longer one as running out of memory.
constexpr size_t kRequestLimit = 1 << 20;

std::string tooLong(const std::string& url) {
  return "the request URL (" + std::to_string(url.size()) +
         " bytes) is longer than the HTTP client accepts";
}

}  // namespace

FetchResult fetch(const std::string& url) {
  FetchResult result;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.failure = "cannot initialise the HTTP client";
    return result;
  }
  // libcurl refuses URLs above its own input limit (8 MB).
  if (curl_easy_setopt(curl, CURLOPT_URL, url.c_str()) != CURLE_OK) {
    result.failure = tooLong(url);
    curl_easy_cleanup(curl);
    return result;
  }
  char error[CURL_ERROR_SIZE] = "";
  Progress progress;
  progress.body = &result.body;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "blocksync/" BLOCKSYNC_VERSION);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK || progress.finalHeadersDone) {
    result.answered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else if (code == CURLE_OUT_OF_MEMORY && url.size() >= kRequestLimit) {
    result.failure = tooLong(url);
  } else {
    result.failure = curl_easy_strerror(code);
    if (error[0] != '\0' && result.failure != error) result.failure += std::string(": ") + error;
  }
  curl_easy_cleanup(curl);
  return result;
}
