// blocksync: publishes the Redis list "block" as a domain's IP blacklist, or,
// with "del", withdraws the blacklist and then deletes the list.
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/failure.h"
#include "base/file.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/text.h"
#include "base/version.h"
#include "net/http/fetch.h"
#include "net/redis/store.h"
#include "run/answer.h"
#include "run/ending.h"
#include "run/list_check.h"
#include "run/metrics.h"
#include "run/params/params.h"
#include "run/payload.h"
#include "run/published.h"
#include "run/query.h"
#include "run/report.h"

namespace {

const char kSetAction[] = "BatchSetDcdnDomainConfigs";
const char kDeleteAction[] = "BatchDeleteDcdnDomainConfigs";
// What a stop in delete mode leaves, once the service accepted.
const char kWithdrawnListKept[] =
    ": the blacklist was withdrawn, and the list \"block\" was not deleted";
const char kWithdrawnListMaybeDeleted[] =
    ": the blacklist was withdrawn, and the list \"block\" may have been deleted";

Ending failure(ExitStatus status, std::string line) {
  return {.status = status, .result = {stderr, std::move(line), kErrorPriority}};
}

// The list as set mode read it: its Functions document ("" when the list is
// empty), where it was read, and what the run learnt of its entries.
struct ReadList {
  std::string functions;
  std::string server;
  size_t entries = 0;
  ListCheck check;                  // a dry run's look at each entry
  std::optional<EntryKinds> kinds;  // counted for the metrics file
};

// Reads the list and builds its Functions document into *out; looks at
// each entry for a dry run, counts their kinds when metrics are kept.
// Returns false with err set when the list cannot be read or built.
bool blackIp(const Run& run, ReadList* out, std::string* err) {
  BlockList list;
  if (!readBlock(run.settings.redis, &list, err)) return false;
  out->server = list.server;
  out->entries = list.entries.size();
  try {
    if (run.command.dryRun) out->check = checkList(list.entries);
    if (!run.metricsFile.empty()) out->kinds = countKinds(list.entries);
    if (!list.entries.empty()) out->functions = functionsDocument(list.entries);
  } catch (const std::bad_alloc&) {
    return fail(err, "out of memory while building the request from the list");
  }
  return true;
}

// The API's host and port, for lines that name it.
std::string apiHost(const Settings& settings) {
  return printable(settings.endpoint.substr(settings.endpoint.find("://") + 3));
}

// Reads the command line and the settings into run. Returns how the run
// ends when it ends here: help, version, or a mistake.
std::optional<Ending> start(Run& run, int argc, char** argv) {
  const char* journalStream = std::getenv("JOURNAL_STREAM");
  run.streams = findStreams(journalStream);
  stopOnSignals(run.streams.errJournal ? StandardError::kJournal : StandardError::kPlain);
  std::string err;
  if (!parseCommandLine(argc, argv, &run.command, &err))
    return failure(kBadSettings, "blocksync: " + printable(err) + "; see 'blocksync --help'");
  const CommandLine& command = run.command;
  if (command.help) return Ending{.result = {stdout, usageText(BLOCKSYNC_DEFAULT_CONFIG)}};
  if (command.version) return Ending{.result = {stdout, std::string("blocksync ") + kVersion}};
  run.record.startedAt = secondsSinceEpoch();
  run.record.mode = command.deleteMode ? "del" : "set";
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  const SettingsSource source = {processEnvironment(), command.configFile, BLOCKSYNC_DEFAULT_CONFIG,
                                 credentials ? credentials : "", proxyVariables()};
  const Environment& env = source.env;
  const bool loaded = loadSettings(source, &run.settings, &err);
  run.record.config = configLabel(run.settings.configShown);
  if (!command.dryRun) {
    // A run whose settings are wrong is recorded too, where the
    // environment names the file: monitoring sees it fail.
    auto named = env.find("BLOCKSYNC_METRICS_FILE");
    run.metricsFile = loaded ? run.settings.metricsFile : named != env.end() ? named->second : "";
  }
  if (!loaded) return failure(kBadSettings, "settings: " + printable(err));
  run.streams.secrets = run.settings.secrets();
  for (const std::string& warning : run.settings.warnings) run.warn(warning);
  return std::nullopt;
}

// What the one GET needs of the settings.
FetchSettings fetchSettings(const Settings& settings) {
  return {.caPem = settings.caPem, .proxies = settings.proxies};
}

// The signed request, once prepared.
struct SignedRequest {
  PUBLIC p;
  std::string url;
  ReadList list;
};

// How a run whose list could not be read ends: the line on standard
// output, and in the journal as an error unless standard output is it.
Ending listUnread(const Run& run, const std::string& err) {
  Line line = {stdout, "redis error " + printable(err), kErrorPriority};
  Line note = run.streams.errJournal && !run.streams.outJournal
                  ? Line{stderr, line.text, kErrorPriority}
                  : Line{};
  return Ending{kRedisFailed, line, note};
}

// How a dry run ends: its warnings at once, then its report, after the
// connection the real run would open was opened and closed; a failure
// there ends it as the real run would end.
Ending dryRunEnding(const Run& run, const SignedRequest& request) {
  const Settings& settings = run.settings;
  const bool deleteMode = run.command.deleteMode;
  if (!deleteMode)
    for (const std::string& warning : listWarnings(request.list.check)) run.warn(warning);
  std::string problem;
  if (!settings.metricsFile.empty() && !canReplaceFile(settings.metricsFile, &problem))
    run.warn(metricsWarning(settings.metricsFile, problem));
  setActivity("connecting to the API at " + apiHost(settings));
  std::string err;
  const bool reached = probe(request.url, fetchSettings(settings), &err);
  std::string report = dryRunReport(request.p, request.url.size(), settings,
                                    deleteMode ? nullptr : &request.list.check, request.list.server,
                                    reached ? Api::kConnected : Api::kNotReached);
  if (!reached)
    return Ending{kFetchFailed,
                  {run.successOut(), report},
                  {stderr, "fetch: " + printable(err), kErrorPriority}};
  return Ending{.result = {run.successOut(), report}};
}

// An empty list ends the run with status 4, unless the settings ask to
// withdraw a blacklist that the state file says is still in place: the run
// then goes on as a withdrawal. An unreadable state file withdraws nothing.
std::optional<Ending> emptyList(Run& run) {
  const Settings& settings = run.settings;
  const Ending empty{kListEmpty, {run.successOut(), "block is empty"}};
  if (settings.stateFile.empty()) return empty;
  std::optional<size_t> held;
  std::string err;
  if (!readPublished(settings.stateFile, &held, &err)) {
    run.warn("warning: the state file: " + printable(err));
    return empty;
  }
  run.record.published = held;
  if (!settings.withdrawWhenEmpty || !held || *held == 0) return empty;
  run.withdrawingEmpty = true;
  run.warn("block is empty, and the blacklist published before (" + grouped(*held) +
           (*held == 1 ? " entry" : " entries") + ") is in place: the request withdraws it");
  return std::nullopt;
}

// Records in the state file what the service now holds; a failure there
// leaves the run's end as it is, and is said.
void recordHeld(Run& run, size_t entries) {
  const std::string& path = run.settings.stateFile;
  if (path.empty() || run.command.dryRun) return;
  std::string err;
  if (recordPublished(path, entries, &err))
    run.record.published = entries;
  else
    run.warn("warning: the state file: " + printable(err));
}

// Prepares the run's request parameters and its signed URL. Returns how
// the run ends when it ends here: a list unread or empty, or a dry run.
std::optional<Ending> prepare(Run& run, SignedRequest* request) {
  const Settings& settings = run.settings;
  PUBLIC& p = request->p;
  p = Initialization(settings.accessKeyId, settings.domainNames);
  std::string err;
  if (run.command.deleteMode) {
    p.Action = kDeleteAction;
    p.FunctionNames = kBlacklistFunction;
  } else {
    setActivity("waiting for Redis at " + describeTarget(settings.redis));
    run.failStatus = kRedisFailed;
    if (!blackIp(run, &request->list, &err)) return listUnread(run, err);
    run.record.kinds = request->list.kinds;
    run.record.listEmpty = request->list.functions.empty();
    if (!request->list.functions.empty()) {
      p.Functions = std::move(request->list.functions);
      p.Action = kSetAction;
    } else if (auto ended = emptyList(run)) {
      return *ended;
    } else {
      p.Action = kDeleteAction;
      p.FunctionNames = kBlacklistFunction;
    }
  }
  setActivity("building the request");
  run.failStatus = kFetchFailed;
  try {
    const std::string query = StructureUrl(p);
    request->url = signedUrl(settings.endpoint, query, createSign(query, settings.accessKeySecret));
  } catch (const std::bad_alloc&) {
    return failure(kFetchFailed, "fetch: out of memory while building the request");
  } catch (const std::runtime_error& e) {
    return failure(kFetchFailed, std::string("fetch: cannot sign the request: ") + e.what());
  }
  run.record.requestBytes = request->url.size();
  if (run.command.dryRun) return dryRunEnding(run, *request);
  return std::nullopt;
}

// Deletes the list once the service withdrew the blacklist; a list left
// behind would be published again by the next set-mode run, so that is
// said. Returns the journal's summary.
std::string deleteAfterWithdrawal(Run& run, const SignedRequest& request) {
  const RedisSettings& redis = run.settings.redis;
  const std::string activity = "waiting for Redis at " + describeTarget(redis);
  setActivity(activity + kWithdrawnListKept);
  std::string server, err;
  auto sent = [&activity] { setActivity(activity + kWithdrawnListMaybeDeleted); };
  run.record.listKept = !clearCache(redis, sent, &server, &err);
  if (*run.record.listKept) {
    run.warn("warning: the list \"block\" was not deleted: redis error " + printable(err));
    server.clear();
  }
  return deleteSummary(request.p.DomainNames, server);
}

// How a run ends when the service refused: its message or code, and why.
Ending refused(const Run& run, const FetchResult& answer) {
  const Refusal refusal = {answer.status, answer.reason, answer.contentType, answer.body,
                           kMaxRefusalBody};
  // A body past what is read for a code holds none.
  const std::string_view body =
      answer.body.size() <= kMaxRefusalBody ? std::string_view(answer.body) : std::string_view();
  const RefusalHint hint =
      run.command.deleteMode || run.withdrawingEmpty ? RefusalHint::kNone : RefusalHint::kDryRun;
  return {kRejected,
          {stdout, printable(rejectionLine(body)), kErrorPriority},
          {stderr, refusalReason(refusal, hint), kErrorPriority}};
}

// How a run ends when the service accepted: in delete mode, once the list
// is deleted; the body printed, and a summary for the journal.
Ending accepted(Run& run, const SignedRequest& request, FetchResult& answer) {
  run.failStatus = kAccepted;
  if (answer.bodyCut)
    run.warn("warning: the answer's body was cut at " + grouped(answer.body.size()) +
             " bytes; the rest was not read");
  const bool withdrawn = run.command.deleteMode || run.withdrawingEmpty;
  recordHeld(run, withdrawn ? 0 : request.list.entries);
  const std::string summary = run.command.deleteMode ? deleteAfterWithdrawal(run, request)
                              : run.withdrawingEmpty
                                  ? deleteSummary(request.p.DomainNames, "") + " (block is empty)"
                                  : setSummary(request.list.entries, request.list.server,
                                               request.p.DomainNames, request.url.size());
  // The body alone does not say what ran; the journal gets a summary.
  return {kAccepted,
          {run.successOut(), std::move(answer.body), kInfoPriority},
          {run.streams.errJournal ? stderr : nullptr, summary, kInfoPriority}};
}

// Sends the request and reads the answer.
Ending dispatch(Run& run, const SignedRequest& request) {
  const std::string api = apiHost(run.settings);
  setActivity("waiting for the API at " + api);
  run.failStatus = kFetchFailed;
  FetchSettings given = fetchSettings(run.settings);
  // From a 200's head on, the blacklist is withdrawn: a stop says the list
  // stays.
  if (run.command.deleteMode)
    given.onAnswer = [&api](int status) {
      if (status == 200)
        setActivity("reading the answer of the API at " + api + kWithdrawnListKept);
    };
  FetchResult answer;
  std::string err;
  if (!fetch(request.url, given, &answer, &err))
    return failure(kFetchFailed, "fetch: " + printable(err));
  if (!run.command.deleteMode) run.record.addresses = request.list.entries;
  return answer.status == 200 ? accepted(run, request, answer) : refused(run, answer);
}

// The whole run: start, prepare, dispatch; each may end it.
Ending runOnce(Run& run, int argc, char** argv) {
  if (auto ended = start(run, argc, argv)) return *ended;
  SignedRequest request;
  if (auto ended = prepare(run, &request)) return *ended;
  return dispatch(run, request);
}

// How a run ends when a step threw what it did not expect: the line, the
// metrics and the status of the step that was running; if even that throws,
// a fixed line.
int finishUnexpected(Run& run, const std::exception& e) {
  try {
    const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    std::string line =
        "blocksync: " + (memory ? std::string("out of memory") : printable(e.what()));
    if (std::string activity = currentActivity(); !activity.empty()) line += " while " + activity;
    return finish(run, failure(run.failStatus, std::move(line)));
  } catch (const std::exception&) {
    std::fputs("blocksync: out of memory\n", stderr);
    return run.failStatus;
  }
}

}  // namespace

int main(int argc, char** argv) {
  guardProcess();
  Run run;
  try {
    return finish(run, runOnce(run, argc, argv));
  } catch (const std::exception& e) {
    // Each step catches what it expects; this is the backstop, never a
    // core: the run ends as the step that was running fails.
    return finishUnexpected(run, e);
  }
}
