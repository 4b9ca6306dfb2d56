// blocksync: publishes the Redis list "block" as a domain's IP blacklist, or,
// with "del", withdraws the blacklist and then deletes the list.
#include <new>
#include <string>

#include "answer.h"
#include "cli.h"
#include "fetch.h"
#include "outcome.h"
#include "params/params.h"
#include "payload.h"
#include "query.h"
#include "settings.h"
#include "store.h"
#include "text.h"

namespace {

const char kSetAction[] = "BatchSetDcdnDomainConfigs";
const char kDeleteAction[] = "BatchDeleteDcdnDomainConfigs";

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
  try {
    if (!list.entries.empty()) *functions = functionsDocument(list.entries);
  } catch (const std::bad_alloc&) {
    *err = "out of memory while building the request from the list";
    return false;
  }
  return true;
}

// What a dry run shows in place of sending: never the secret.
std::string dryRunReport(const Settings& settings) {
  std::string report = "dry run: nothing sent, nothing deleted\naction: " + p.Action +
                       "\ndomain names: " + printable(p.DomainNames) + "\n";
  if (!p.Functions.empty()) report += "functions: " + printable(p.Functions) + "\n";
  if (!p.FunctionNames.empty()) report += "function names: " + p.FunctionNames + "\n";
  return report + "endpoint: " + printable(settings.endpoint) +
         "\nsigned request: " + std::to_string(requestUrl.size()) + " bytes";
}

int run(int argc, char** argv) {
  CommandLine command;
  std::string err;
  if (!parseCommandLine(argc, argv, &command, &err))
    finish(kBadSettings, stderr, "blocksync: " + printable(err) + "; see 'blocksync --help'");
  if (command.help) finish(kAccepted, stdout, usageText(BLOCKSYNC_DEFAULT_CONFIG));
  if (command.version) finish(kAccepted, stdout, "blocksync " BLOCKSYNC_VERSION);

  Settings settings;
  if (!loadSettings(processEnvironment(), command.configFile, BLOCKSYNC_DEFAULT_CONFIG, &settings,
                    &err))
    finish(kBadSettings, stderr, "settings: " + printable(err));

  p = Initialization(settings.accessKeyId, settings.domainNames);
  if (command.deleteMode) {
    p.Action = kDeleteAction;
    p.FunctionNames = kBlacklistFunction;
  } else {
    if (!blackIp(settings, &p.Functions, &err))
      finish(kRedisFailed, stdout, "redis error " + printable(err));
    if (p.Functions.empty()) finish(kListEmpty, stdout, "block is empty");
    p.Action = kSetAction;
  }
  try {
    const std::string query = StructureUrl(p);
    requestUrl = signedUrl(settings.endpoint, query, createSign(query, settings.accessKeySecret));
  } catch (const std::bad_alloc&) {
    finish(kFetchFailed, stderr, "fetch: out of memory while building the request");
  }
  // What a successful run prints; nothing with -q.
  FILE* const successOut = command.quiet ? nullptr : stdout;
  if (command.dryRun) finish(kAccepted, successOut, dryRunReport(settings));

  FetchResult answer;
  if (!fetch(requestUrl, settings.caPem, &answer, &err))
    finish(kFetchFailed, stderr, "fetch: " + printable(err));
  if (answer.status != 200) finish(kRejected, stdout, printable(rejectionLine(answer.body)));
  // The blacklist is withdrawn either way; a list left behind would be
  // published again by the next set-mode run, so that is said.
  if (command.deleteMode && !clearCache(settings.redis, settings.redisPassword, &err))
    printLine(stderr, "warning: the list \"block\" was not deleted: redis error " + printable(err));
  finish(kAccepted, successOut, answer.body);
}

}  // namespace

int main(int argc, char** argv) {
  guardProcess();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Each phase says which ran out; this is the backstop, never a core.
    finish(kFetchFailed, stderr, "blocksync: out of memory");
  } catch (const std::exception& e) {
    finish(kFetchFailed, stderr, std::string("blocksync: ") + printable(e.what()));
  }
}
