// blocksync: publishes the Redis list "block" as a domain's IP blacklist, or,
// with "del", withdraws the blacklist and then deletes the list.
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "answer.h"
#include "cli.h"
#include "fetch.h"
#include "journal.h"
#include "list_check.h"
#include "metrics.h"
#include "outcome.h"
#include "params/params.h"
#include "payload.h"
#include "query.h"
#include "settings.h"
#include "signals.h"
#include "store.h"
#include "text.h"

namespace {

const char kSetAction[] = "BatchSetDcdnDomainConfigs";
const char kDeleteAction[] = "BatchDeleteDcdnDomainConfigs";
const char kListKept[] = "; the list \"block\" was not deleted";

double secondsSinceEpoch() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// What the end of a run needs: where its lines go, and what the metrics
// file records of it.
struct Run {
  CommandLine command;
  Settings settings;
  bool journal = false;
  bool recorded = false;  // the run got past its settings and sends for real
  RunRecord record;

  // Writes the metrics file (when there is one), prints text on stream (a
  // line on standard error is an error), then note on standard error with
  // its priority, and ends the process with status.
  [[noreturn]] void end(ExitStatus status, FILE* stream, std::string_view text,
                        Priority notePriority = kErrorPriority, std::string_view note = {}) {
    if (recorded && !settings.metricsFile.empty()) {
      record.exitStatus = status;
      record.endedAt = secondsSinceEpoch();
      std::string err;
      if (!writeMetrics(settings.metricsFile, record, &err))
        warn("warning: the metrics file " + printable(settings.metricsFile) +
             " was not written: " + err);
    }
    printResult(stream, stream == stderr ? forStderr(kErrorPriority, text, journal) : text,
                journal);
    if (!note.empty()) printLine(stderr, forStderr(notePriority, note, journal));
    std::exit(status);
  }

  void warn(std::string_view line) {
    printLine(stderr, forStderr(kWarningPriority, line, journal));
  }

  // Where successful runs print: nowhere with -q.
  FILE* successOut() const { return command.quiet ? nullptr : stdout; }
};

// Where the run waits for Redis, for the line a signal prints.
std::string redisTarget(const RedisSettings& redis) {
  if (redis.sentinels.empty()) return "Redis at " + describe(redis.address);
  return "Redis (the sentinels of " + redis.master + ")";
}

// Reads the list and builds its Functions document into *functions, which
// stays empty when the list is; counts its entries and, when check is not
// null, looks at each. Returns false with err set when the list cannot be
// read or built.
bool blackIp(const Settings& settings, std::string* functions, size_t* entries, ListCheck* check,
             std::string* err) {
  BlockList list;
  if (!readBlock(settings.redis, &list, err)) return false;
  *entries = list.entries.size();
  try {
    if (check) *check = checkList(list.entries);
    if (!list.entries.empty()) *functions = functionsDocument(list.entries);
  } catch (const std::bad_alloc&) {
    *err = "out of memory while building the request from the list";
    return false;
  }
  return true;
}

// What a dry run shows in place of sending: never the secret.
std::string dryRunReport(const PUBLIC& p, const std::string& requestUrl, const Settings& settings,
                         const ListCheck* check) {
  std::string report = "dry run: nothing sent, nothing deleted\naction: " + p.Action +
                       "\ndomain names: " + printable(p.DomainNames) + "\n";
  if (check) report += describeList(*check);
  if (!p.Functions.empty()) report += "functions: " + printable(p.Functions) + "\n";
  if (!p.FunctionNames.empty()) report += "function names: " + p.FunctionNames + "\n";
  return report + "endpoint: " + printable(settings.endpoint) +
         "\nsigned request: " + grouped(requestUrl.size()) + " bytes";
}

[[noreturn]] void run(int argc, char** argv) {
  Run run;
  run.journal = stderrIsJournal(std::getenv("JOURNAL_STREAM"));
  stopOnSignals(run.journal);
  std::string err;
  if (!parseCommandLine(argc, argv, &run.command, &err))
    run.end(kBadSettings, stderr, "blocksync: " + printable(err) + "; see 'blocksync --help'");
  const CommandLine& command = run.command;
  if (command.help) run.end(kAccepted, stdout, usageText(BLOCKSYNC_DEFAULT_CONFIG));
  if (command.version) run.end(kAccepted, stdout, "blocksync " BLOCKSYNC_VERSION);

  const double startedAt = secondsSinceEpoch();
  Settings& settings = run.settings;
  if (!loadSettings(processEnvironment(), command.configFile, BLOCKSYNC_DEFAULT_CONFIG, &settings,
                    &err))
    run.end(kBadSettings, stderr, "settings: " + printable(err));
  run.recorded = !command.dryRun;
  run.record.mode = command.deleteMode ? "del" : "set";
  run.record.startedAt = startedAt;

  // The run's request parameters and its signed URL, written once during
  // preparation and only read afterwards.
  PUBLIC p = Initialization(settings.accessKeyId, settings.domainNames);
  std::string requestUrl;
  ListCheck check;
  size_t entries = 0;
  if (command.deleteMode) {
    p.Action = kDeleteAction;
    p.FunctionNames = kBlacklistFunction;
  } else {
    setActivity("waiting for " + redisTarget(settings.redis));
    if (!blackIp(settings, &p.Functions, &entries, command.dryRun ? &check : nullptr, &err)) {
      std::string line = "redis error " + printable(err);
      // Standard output keeps its line; the journal also gets it as an error.
      run.end(kRedisFailed, stdout, line, kErrorPriority, run.journal ? line : "");
    }
    if (p.Functions.empty()) run.end(kListEmpty, run.successOut(), "block is empty");
    p.Action = kSetAction;
  }
  setActivity("building the request");
  try {
    const std::string query = StructureUrl(p);
    requestUrl = signedUrl(settings.endpoint, query, createSign(query, settings.accessKeySecret));
  } catch (const std::bad_alloc&) {
    run.end(kFetchFailed, stderr, "fetch: out of memory while building the request");
  }
  run.record.requestBytes = requestUrl.size();
  if (command.dryRun) {
    const bool listed = !command.deleteMode;
    if (listed)
      for (const std::string& warning : listWarnings(check)) run.warn(warning);
    run.end(kAccepted, run.successOut(),
            dryRunReport(p, requestUrl, settings, listed ? &check : nullptr));
  }

  setActivity("waiting for the API at " +
              printable(settings.endpoint.substr(settings.endpoint.find("://") + 3)));
  FetchResult answer;
  if (!fetch(requestUrl, settings.caPem, &answer, &err))
    run.end(kFetchFailed, stderr, "fetch: " + printable(err));
  if (!command.deleteMode) run.record.addresses = entries;
  if (answer.status != 200)
    run.end(kRejected, stdout, printable(rejectionLine(answer.body)), kErrorPriority,
            refusalReason(answer, !command.deleteMode));
  std::string summary;
  if (command.deleteMode) {
    // The blacklist is withdrawn either way; a list left behind would be
    // published again by the next set-mode run, so that is said.
    setActivity("waiting for " + redisTarget(settings.redis) + kListKept);
    bool deleted = clearCache(settings.redis, &err);
    if (!deleted)
      run.warn("warning: the list \"block\" was not deleted: redis error " + printable(err));
    summary = "del: withdrawn for " + printable(p.DomainNames) +
              (deleted ? ", list deleted" : ", list not deleted");
  } else {
    summary = "set: " + grouped(entries) + (entries == 1 ? " address" : " addresses") + " for " +
              printable(p.DomainNames) + ", request " + grouped(requestUrl.size()) +
              " bytes, HTTP 200";
  }
  setActivity("writing the answer");
  // The body alone does not say what ran; the journal gets a summary.
  run.end(kAccepted, run.successOut(), answer.body, kInfoPriority, run.journal ? summary : "");
}

}  // namespace

int main(int argc, char** argv) {
  guardProcess();
  try {
    run(argc, argv);
  } catch (const std::bad_alloc&) {
    // Each phase says which ran out; this is the backstop, never a core.
    printLine(stderr, "blocksync: out of memory");
  } catch (const std::exception& e) {
    printLine(stderr, std::string("blocksync: ") + printable(e.what()));
  }
  return kFetchFailed;
}
