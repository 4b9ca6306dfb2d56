/*
 * Builds the lines a run prints: the dry-run report, and the one-line summaries after set and
 * delete. Most text taken from settings, Redis and the service is passed through printable.
 */
#include "report.h"

#include "text.h"

std::string dryRunReport(const PUBLIC& p, size_t requestBytes, const Settings& settings,
                         const ListCheck* check, const std::string& redisServer) {
  std::string report = "dry run: nothing sent, nothing deleted\naction: " + p.Action +
                       "\naccess key ID: " + printable(p.AccessKeyId) +
                       "\ndomain names: " + printable(p.DomainNames) + "\n";
  // An empty redisServer means Redis was not contacted, so the configured target is described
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
  return report + "endpoint: " + printable(settings.endpoint) +
         "\nsigned request: " + grouped(requestBytes) + " bytes";
}

std::string setSummary(size_t entries, const std::string& redisServer, const std::string& domains,
                       size_t requestBytes) {
  // The noun is singular only for exactly one entry: 1 gives "1 address" and 0 gives "0
  // addresses".
  return "set: " + grouped(entries) + (entries == 1 ? " address" : " addresses") + " from " +
         printable(redisServer) + " for " + printable(domains) + ", request " +
         grouped(requestBytes) + " bytes, HTTP 200";
}

std::string deleteSummary(const std::string& domains, const std::string& redisServer) {
  // With no redisServer, the line says the list was kept instead of naming a server.
  return "del: withdrawn for " + printable(domains) +
         (redisServer.empty() ? ", list not deleted"
                              : ", list deleted on " + printable(redisServer));
}
