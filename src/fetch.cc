#include "fetch.h"

#include <curl/curl.h>

#include <utility>

#include "http/transfer.h"

namespace {

constexpr int kMaxRedirects = 10;
// libcurl builds a request head in a buffer of 1 MiB and reports a longer
// one as running out of memory; longer URLs take the long path, with room
// left here for the request line and headers.
constexpr size_t kCurlRequestLimit = (1 << 20) - 4096;

bool isHttpUrl(const std::string& url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

}  // namespace

bool fetch(const std::string& url, const std::string& caFile, FetchResult* result,
           std::string* err) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    *err = "cannot initialise libcurl";
    return false;
  }
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    bool answered = current.size() < kCurlRequestLimit ? curlHop(current, caFile, &hop, err)
                                                       : longHop(current, caFile, &hop, err);
    if (!answered) {
      if (redirects > 0) *err = "redirect " + std::to_string(redirects) + ": " + *err;
      return false;
    }
    if (!isFollowedRedirect(hop.status) || hop.location.empty()) {
      result->status = hop.status;
      result->body = std::move(hop.body);
      return true;
    }
    if (redirects == kMaxRedirects) {
      *err = "more than " + std::to_string(kMaxRedirects) + " redirects";
      return false;
    }
    if (!isHttpUrl(hop.location)) {
      *err = "redirect " + std::to_string(redirects + 1) + ": the target is not http or https";
      return false;
    }
    current = std::move(hop.location);
  }
}
