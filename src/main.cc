// blocksync: publishes the Redis list "block" as a domain's IP blacklist, or,
// with "del", withdraws the blacklist and then deletes the list.
#include <string>
#include <string_view>

#include "answer.h"
#include "fetch.h"
#include "outcome.h"
#include "params/params.h"
#include "payload.h"
#include "query.h"
#include "settings.h"
#include "store.h"

// The run's request parameters and its signed URL, written once during
// preparation and only read afterwards.
PUBLIC p;
std::string requestUrl;

int main(int argc, char** argv) {
  Settings settings;
  std::string problem = LoadSettings(processEnvironment(), settings);
  if (!problem.empty()) finish(kBadSettings, stderr, "settings: " + problem);

  p = Initialization(settings.accessKeyId, settings.domainNames);
  const bool deleteMode = argc > 1 && std::string_view(argv[1]) == "del";
  if (deleteMode) {
    p.Action = "BatchDeleteDcdnDomainConfigs";
    p.FunctionNames = "ip_black_list_set";
  } else {
    p.Functions = blackIp(settings);
    p.Action = "BatchSetDcdnDomainConfigs";
  }
  const std::string query = StructureUrl(p);
  requestUrl = RequestUrl(settings.endpoint, query, createSign(query, settings.accessKeySecret));

  FetchResult answer = fetch(requestUrl);
  if (!answer.answered) finish(kFetchFailed, stderr, "fetch: " + answer.failure);
  if (answer.status != 200) finish(kRejected, stdout, rejectionLine(answer.body));
  if (p.Action == "BatchDeleteDcdnDomainConfigs")
    clearCache(settings.redis, settings.redisPassword);
  finish(kAccepted, stdout, answer.body);
}
