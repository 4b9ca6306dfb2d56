/*
 * Builds the text a run prints about itself: the dry run's multi-line report and the one-line
 * journal summaries for accepted set and delete runs. dryRunReport adds its lines in a fixed
 * order, ending with the endpoint, the proxy line from proxyLine, the API's state and the signed
 * request's size. proxyLine parses the endpoint again and asks proxyFor which configured proxy
 * applies to it.
 */
#include "run/report.h"

#include "base/text.h"

namespace {

// Which proxy the request goes through, and who named it.
std::string proxyLine(const Settings& settings) {
  Url url;
  std::string err;
  // An endpoint that does not parse gives "none" instead of failing the whole report.
  if (!parseUrl(settings.endpoint, &url, &err)) return "proxy: none";
  const Proxy proxy = proxyFor(url, settings.proxies);
  if (!proxy.used) return "proxy: none";
  return "proxy: " + printable(proxy.where()) + " (" + proxy.source +
         (proxy.user.empty() ? "" : ", user " + printable(proxy.user)) + ")" +
         (url.https ? ", through a CONNECT tunnel" : "");
}

}  // namespace

std::string dryRunReport(const PUBLIC& p, size_t requestBytes, const Settings& settings,
                         const ListCheck* check, const std::string& redisServer, Api api) {
  std::string report = "dry run: nothing sent, nothing deleted\naction: " + p.Action +
                       "\naccess key ID: " + printable(p.AccessKeyId) +
                       "\ndomain names: " + printable(p.DomainNames) + "\n";
  // An empty redisServer means the list was not read, so the configured target is described
  // instead.
  report += "redis: " +
            (redisServer.empty() ? describeTarget(settings.redis) +
                                       " (not contacted: the list is deleted there "
                                       "after a 200)"
                                 : printable(redisServer)) +
            "\n";
  if (check) report += describeList(*check);
  if (!p.Functions.empty()) report += "functions: " + printable(p.Functions) + "\n";
  if (!p.FunctionNames.empty()) report += "function names: " + p.FunctionNames + "\n";
  // The prefix check works because parseEndpoint stores the scheme in lower case.
  const bool tls = settings.endpoint.starts_with("https://");
  return report + "endpoint: " + printable(settings.endpoint) + "\n" + proxyLine(settings) +
         "\napi: " +
         (api == Api::kConnected
              ? std::string("connected") + (tls ? ", its certificate verified" : "") +
                    ", closed before sending"
              : "not reached") +
         "\nsigned request: " + grouped(requestBytes) + " bytes";
}

std::string setSummary(size_t entries, const std::string& redisServer, const std::string& domains,
                       size_t requestBytes) {
  // The noun follows the count: 1 gives "1 address", 0 or 2 give "addresses".
  return "set: " + grouped(entries) + (entries == 1 ? " address" : " addresses") + " from " +
         printable(redisServer) + " for " + printable(domains) + ", request " +
         grouped(requestBytes) + " bytes, HTTP 200";
}

std::string deleteSummary(const std::string& domains, const std::string& redisServer) {
  // An empty redisServer means the list was left in place.
  return "del: withdrawn for " + printable(domains) +
         (redisServer.empty() ? ", list not deleted"
                              : ", list deleted on " + printable(redisServer));
}
