#include "net/http/fetch.h"

#include <chrono>
#include <new>
#include <utility>

#include "base/failure.h"
#include "net/http/exchange.h"
#include "net/http/proxy.h"
#include "net/http/url.h"

namespace {

constexpr int kMaxRedirects = 10;

// Sets *next to where a redirect from url leads. Returns false with err
// saying why it is not followed.
bool nextUrl(const std::string& url, const std::string& location, std::string* next,
             std::string* err) {
  *next = resolveReference(url, location);
  if (!next->starts_with("http://") && !next->starts_with("https://"))
    return fail(err, "the target is not http or https");
  // What went out over TLS must not come back over plain HTTP.
  if (url.starts_with("https://") && next->starts_with("http://"))
    return fail(err, "the target is plain http, and the request was https");
  return true;
}

ExchangeSettings exchangeSettings(const FetchSettings& settings) {
  return {settings.caPem, settings.onAnswer,
          std::chrono::steady_clock::now() + settings.bounds.fetch, settings.bounds,
          settings.lookUp};
}

bool follow(const std::string& url, const FetchSettings& settings, FetchResult* result,
            std::string* err) {
  const ExchangeSettings given = exchangeSettings(settings);
  // The first URL can be most of the memory there is: it is not copied.
  std::string redirected;
  const std::string* current = &url;
  for (int redirects = 0;; ++redirects) {
    std::string which = redirects > 0 ? "redirect " + std::to_string(redirects) + ": " : "";
    Url parts;
    Hop hop;
    std::string problem;
    if (!parseUrl(*current, &parts, &problem))
      return fail(err, which.append("the target ").append(problem));
    if (!exchange(parts, proxyFor(parts, settings.proxies), given, &hop, &problem))
      return fail(err, which + problem);
    if (hop.head.location.empty()) {
      result->status = hop.head.status;
      result->reason = std::move(hop.head.reason);
      result->contentType = std::move(hop.head.contentType);
      result->body = std::move(hop.body);
      result->bodyCut = hop.bodyCut;
      return true;
    }
    if (redirects == kMaxRedirects)
      return fail(err, "more than " + std::to_string(kMaxRedirects) + " redirects");
    std::string next;
    if (!nextUrl(*current, hop.head.location, &next, &problem))
      return fail(err, "redirect " + std::to_string(redirects + 1) + ": " + problem);
    redirected = std::move(next);
    current = &redirected;
  }
}

// Runs one use of the network: what the libraries throw rather than
// return fails it like anything else.
template <typename Use>
bool guarded(std::string* err, Use use) {
  try {
    return use();
  } catch (const std::bad_alloc&) {
    return fail(err, "out of memory while sending the request or reading the answer");
  } catch (const std::exception& e) {
    return fail(err, std::string("the HTTP client failed: ") + e.what());
  }
}

}  // namespace

bool fetch(const std::string& url, const FetchSettings& settings, FetchResult* result,
           std::string* err) {
  return guarded(err, [&] { return follow(url, settings, result, err); });
}

bool probe(const std::string& url, const FetchSettings& settings, std::string* err) {
  return guarded(err, [&] {
    Url parts;
    std::string problem;
    if (!parseUrl(url, &parts, &problem)) return fail(err, "the target " + problem);
    return probe(parts, proxyFor(parts, settings.proxies), exchangeSettings(settings), err);
  });
}
