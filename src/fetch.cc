#include "fetch.h"

#include <curl/curl.h>

#include <memory>
#include <new>
#include <utility>

#include "http/hop.h"

namespace {

constexpr int kMaxRedirects = 10;
// libcurl builds a request head in a buffer of 1 MiB and reports a longer
// one as running out of memory; longer URLs take the long path, with room
// left here for the request line and headers.
constexpr size_t kCurlRequestLimit = (1 << 20) - 4096;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

// Resolves location against url as libcurl resolves one it follows; url's
// query and fragment play no part. Returns "" when it cannot be resolved.
std::string resolve(const std::string& url, const std::string& location) {
  std::string base = url.substr(0, url.find_first_of("?#", url.find("://") + 3));
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  char* full = nullptr;
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
          CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK)
    return "";
  std::unique_ptr<char, CurlFree> owned(full);
  return owned.get();
}

// Where a redirect from url leads, or "" with err saying why it is not followed.
std::string nextUrl(const std::string& url, const std::string& location, std::string* err) {
  std::string target = resolve(url, location);
  if (target.empty()) {
    *err = "the redirect's Location is not a usable URL";
  } else if (!target.starts_with("http://") && !target.starts_with("https://")) {
    *err = "the target is not http or https";
    target.clear();
  } else if (url.starts_with("https://") && target.starts_with("http://")) {
    // What went out over TLS must not come back over plain HTTP.
    *err = "the target is plain http, and the request was https";
    target.clear();
  }
  return target;
}

bool follow(const std::string& url, const std::string& caPem, FetchResult* result,
            std::string* err) {
  // The first URL can be most of the memory there is: it is not copied.
  std::string redirected;
  const std::string* current = &url;
  for (int redirects = 0;; ++redirects) {
    Hop hop;
    bool answered = current->size() < kCurlRequestLimit ? curlHop(*current, caPem, &hop, err)
                                                        : longHop(*current, caPem, &hop, err);
    if (!answered) {
      if (redirects > 0) *err = "redirect " + std::to_string(redirects) + ": " + *err;
      return false;
    }
    if (hop.head.location.empty()) {
      result->status = hop.head.status;
      result->reason = std::move(hop.head.reason);
      result->contentType = std::move(hop.head.contentType);
      result->body = std::move(hop.body);
      return true;
    }
    if (redirects == kMaxRedirects) {
      *err = "more than " + std::to_string(kMaxRedirects) + " redirects";
      return false;
    }
    std::string next = nextUrl(*current, hop.head.location, err);
    if (next.empty()) {
      *err = "redirect " + std::to_string(redirects + 1) + ": " + *err;
      return false;
    }
    redirected = std::move(next);
    current = &redirected;
  }
}

}  // namespace

bool fetch(const std::string& url, const std::string& caPem, FetchResult* result,
           std::string* err) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    *err = "cannot initialise libcurl";
    return false;
  }
  try {
    return follow(url, caPem, result, err);
  } catch (const std::bad_alloc&) {
    *err = "out of memory while sending the request or reading the answer";
    return false;
  }
}
