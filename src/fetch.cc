#include "fetch.h"

#include <curl/curl.h>

#include <cstring>
#include <string_view>
#include <utility>

#include "longget.h"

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

// libcurl builds the request head in a buffer capped at 1 MiB (and reports a
// longer one as running out of memory); longer requests go out through
// longGet, with room left here for the request line and headers.
constexpr size_t kCurlRequestLimit = (1 << 20) - 4096;
constexpr int kMaxRedirects = 10;

// GETs url with libcurl, which follows up to redirectsLeft redirects itself.
FetchResult curlGet(const std::string& url, long redirectsLeft) {
  FetchResult result;
  CURL* curl = curl_easy_init();
  if (!curl) {
    result.failure = "cannot initialise the HTTP client";
    return result;
  }
  char error[CURL_ERROR_SIZE] = "";
  Progress progress;
  progress.body = &result.body;
  setCommonOptions(curl, error);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, redirectsLeft);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &progress);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &progress);
  CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK || progress.finalHeadersDone) {
    result.answered = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  } else {
    result.failure = describeFailure(code, error);
  }
  curl_easy_cleanup(curl);
  return result;
}

}  // namespace

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string describeFailure(CURLcode code, const char* errorBuffer) {
  std::string text = curl_easy_strerror(code);
  if (errorBuffer[0] != '\0' && text != errorBuffer) text += std::string(": ") + errorBuffer;
  return text;
}

void setCommonOptions(CURL* curl, char* errorBuffer) {
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "blocksync/" BLOCKSYNC_VERSION);
}

FetchResult fetch(const std::string& url) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    if (current.size() < kCurlRequestLimit) return curlGet(current, kMaxRedirects - redirects);
    LongGetResult step = longGet(current);
    if (step.location.empty()) return step.result;
    if (redirects == kMaxRedirects) {
      FetchResult tooMany;
      tooMany.failure =
          describeFailure(CURLE_TOO_MANY_REDIRECTS, "Maximum (10) redirects followed");
      return tooMany;
    }
    current = std::move(step.location);
  }
}
