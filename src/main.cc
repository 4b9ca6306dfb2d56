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

namespace {

// The run's request parameters and its signed URL, written once during
// preparation and only read afterwards.
PUBLIC p;
std::string requestUrl;

// Reads the list and builds its Functions document into *functions, which
// stays empty when the list is. Returns false with err set when the list
// cannot be read.
bool blackIp(const Settings& settings, std::string* functions, std::string* err) {
  BlockList list;
  if (!readBlock(settings.redis, settings.redisPassword, &list, err)) return false;
  if (!list.entries.empty()) *functions = functionsDocument(list.entries);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::string problem = LoadSettings(processEnvironment(), settings);
  if (!problem.empty()) finish(kBadSettings, stderr, "settings: " + problem);

  p = Initialization(settings.accessKeyId, settings.domainNames);
  const bool deleteMode = argc > 1 && std::string_view(argv[1]) == "del";
  std::string err;
  if (deleteMode) {
    p.Action = "BatchDeleteDcdnDomainConfigs";
    p.FunctionNames = "ip_black_list_set";
  } else {
    if (!blackIp(settings, &p.Functions, &err)) finish(kRedisFailed, stdout, "redis error " + err);
    if (p.Functions.empty()) finish(kListEmpty, stdout, "block is empty");
    p.Action = "BatchSetDcdnDomainConfigs";
  }
  const std::string query = StructureUrl(p);
  requestUrl = RequestUrl(settings.endpoint, query, createSign(query, settings.accessKeySecret));

  FetchResult answer;
  if (!fetch(requestUrl, settings.caFile, &answer, &err))
    finish(kFetchFailed, stderr, "fetch: " + err);
  if (answer.status != 200) finish(kRejected, stdout, rejectionLine(answer.body));
  // The blacklist is withdrawn either way; a list left behind would be
  // published again by the next set-mode run, so that is said.
  if (deleteMode && !clearCache(settings.redis, settings.redisPassword, &err))
    printLine(stderr, "warning: the list \"block\" was not deleted: redis error " + err);
  finish(kAccepted, stdout, answer.body);
}
