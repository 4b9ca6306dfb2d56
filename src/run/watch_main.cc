// blocksync-watch: starts a run whenever the list "block" changes. It
// follows the list through the Redis server's keyspace notifications, with
// the same settings and Redis connection as the tool, and runs COMMAND (by
// default, through systemd, the instance's own unit) once the changes have
// settled. It never publishes anything itself.
//
//   blocksync-watch [-c FILE] [--settle MS] [--min-interval MS]
//                   [--metrics-file PATH] -- COMMAND [ARG...]
//
// The settle time and the least interval come from the settings
// (BLOCKSYNC_WATCH_SETTLE_MS, BLOCKSYNC_WATCH_MIN_INTERVAL_MS) unless the
// options give them.
//
// A change during a run causes one more run after it; a burst causes one.
// It ends only when it cannot watch at all (bad settings, status 5; a server
// that does not announce changes to lists, status 3) or when stopped.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/file.h"
#include "base/process.h"
#include "base/text.h"
#include "net/http/fetch.h"
#include "net/redis/watch.h"
#include "run/exit_status.h"
#include "run/metrics.h"
#include "run/settings.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a quiet connection waits before it is asked whether it is there.
constexpr milliseconds kQuietPing{30'000};
// The longest wait between two attempts to connect again.
constexpr milliseconds kMaxBackoff{30'000};

struct Options {
  std::string configFile;
  // Given on the command line, over the settings.
  std::optional<milliseconds> settle, minInterval;
  std::string metricsFile;
  std::vector<std::string> command;
};

// What the watcher did, as the metrics file says it.
struct WatchState {
  std::string config;
  bool connected = false;
  long long events = 0, runs = 0, losses = 0;
  double lastTrigger = 0;
  std::string metricsProblem;  // said once, until the file can be written again
};

void say(const Settings& settings, const std::string& line) {
  std::string shown = withoutSecrets(line, settings.secrets()) + "\n";
  std::fputs(shown.c_str(), stderr);
  std::fflush(stderr);
}

bool parseOptions(int argc, char** argv, Options* out, std::string* err) {
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return fail(err, arg + " needs a value");
    const char* value = argv[++i];
    if (arg == "-c" || arg == "--config") {
      out->configFile = value;
    } else if (arg == "--metrics-file") {
      out->metricsFile = value;
    } else if (arg == "--settle" || arg == "--min-interval") {
      const auto n = decimal(value, static_cast<size_t>(kMaxWatchTime.count()));
      if (!n)
        return fail(err, arg + " takes milliseconds, 0 to " +
                             std::to_string(kMaxWatchTime.count()) + ": " + printable(value));
      (arg == "--settle" ? out->settle : out->minInterval) = milliseconds(*n);
    } else {
      return fail(err, "unknown option " + printable(arg));
    }
  }
  for (++i; i < argc; ++i) out->command.emplace_back(argv[i]);
  return !out->command.empty() || fail(err, "no command to run after --");
}

void writeMetrics(const Options& options, WatchState& s) {
  if (options.metricsFile.empty()) return;
  const std::string label = "{config=\"" + s.config + "\"}";
  std::string text =
      "# HELP blocksync_watch_connected Whether the watcher is subscribed to the list's changes.\n"
      "# TYPE blocksync_watch_connected gauge\n"
      "blocksync_watch_connected" +
      label + (s.connected ? " 1\n" : " 0\n") +
      "# HELP blocksync_watch_events_total Changes to the list announced by the server.\n"
      "# TYPE blocksync_watch_events_total counter\n"
      "blocksync_watch_events_total" +
      label + " " + std::to_string(s.events) + "\n" +
      "# HELP blocksync_watch_runs_total Runs the watcher started.\n"
      "# TYPE blocksync_watch_runs_total counter\n"
      "blocksync_watch_runs_total" +
      label + " " + std::to_string(s.runs) + "\n" +
      "# HELP blocksync_watch_losses_total Connections to Redis lost.\n"
      "# TYPE blocksync_watch_losses_total counter\n"
      "blocksync_watch_losses_total" +
      label + " " + std::to_string(s.losses) + "\n" +
      "# HELP blocksync_watch_heartbeat_timestamp_seconds When the watcher last wrote this file; "
      "it does at least every 30 s.\n"
      "# TYPE blocksync_watch_heartbeat_timestamp_seconds gauge\n"
      "blocksync_watch_heartbeat_timestamp_seconds" +
      label + " " + std::to_string(static_cast<long long>(secondsSinceEpoch())) + "\n" +
      "# HELP blocksync_watch_last_trigger_timestamp_seconds When the last run was started.\n"
      "# TYPE blocksync_watch_last_trigger_timestamp_seconds gauge\n"
      "blocksync_watch_last_trigger_timestamp_seconds" +
      label + " " + std::to_string(static_cast<long long>(s.lastTrigger)) + "\n";
  std::string err;
  const bool written = replaceFile(options.metricsFile, text, &err);
  if (!written && err != s.metricsProblem)
    std::fprintf(stderr, "warning: the metrics file: %s\n", printable(err).c_str());
  s.metricsProblem = written ? "" : err;
}

// Runs the command and waits for it; says how it ended when not with 0.
void runCommand(const Settings& settings, const Options& options) {
  std::vector<char*> argv;
  for (const std::string& a : options.command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int e = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
    say(settings, "watch: cannot start " + printable(options.command[0]) + ": " + std::strerror(e));
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    say(settings, "watch: the run ended with status " + std::to_string(WEXITSTATUS(status)));
  else if (WIFSIGNALED(status))
    say(settings, "watch: the run was ended by signal " + std::to_string(WTERMSIG(status)));
}

// The watcher's loop: its connection and what it waits to do.
struct Loop {
  const Settings& settings;
  const Options& options;
  WatchState& state;
  // Made anew after a loss: Asio's sockets are not reset.
  std::unique_ptr<ListWatch> w;
  bool pending = false, everConnected = false;
  Clock::time_point due{}, lastRun{};
  milliseconds backoff{1'000};
  bool lossSaid = false;  // until connected again: each loss is said once
};

// A change was seen: a run follows once the changes settled.
void markChanged(Loop& l) {
  if (l.pending) return;
  l.pending = true;
  l.due = Clock::now() + *l.options.settle;
}

// Connects and subscribes, or waits before the next attempt. Returns the
// exit status when the server can never be watched.
std::optional<int> connect(Loop& l) {
  l.w = std::make_unique<ListWatch>();
  bool missing = false;
  std::string warning, err;
  if (!watchList(l.settings.redis, l.w.get(), &missing, &warning, &err)) {
    if (missing) {
      say(l.settings, "watch: " + printable(err));
      writeMetrics(l.options, l.state);
      return kRedisFailed;
    }
    if (!l.lossSaid) say(l.settings, "watch: cannot watch the list: " + printable(err));
    l.lossSaid = true;
    std::this_thread::sleep_for(l.backoff);
    l.backoff = std::min(l.backoff * 2, kMaxBackoff);
    return std::nullopt;
  }
  if (!warning.empty()) say(l.settings, "warning: " + printable(warning));
  say(l.settings, "watch: watching " + std::string(kListChannel) + " at " + l.w->c.where);
  // What changed while no one was watching is published by a run now.
  if (l.everConnected) markChanged(l);
  l.state.connected = l.everConnected = true;
  l.backoff = milliseconds{1'000};
  l.lossSaid = false;
  writeMetrics(l.options, l.state);
  return std::nullopt;
}

void runNow(Loop& l) {
  l.pending = false;
  ++l.state.runs;
  l.state.lastTrigger = secondsSinceEpoch();
  writeMetrics(l.options, l.state);
  runCommand(l.settings, l.options);
  l.lastRun = Clock::now();
}

// Waits until at for a change; a lost connection is said.
void awaitNext(Loop& l, Clock::time_point at) {
  bool changed = false;
  std::string err;
  if (!awaitChange(*l.w, at, &changed, &err)) {
    say(l.settings, "watch: lost the list's changes: " + printable(err));
    l.lossSaid = true;
    l.state.connected = false;
    ++l.state.losses;
    writeMetrics(l.options, l.state);
    return;
  }
  // A quiet spell's PING and its answer: the file says the watcher lives.
  if (!changed) return writeMetrics(l.options, l.state);
  ++l.state.events;
  markChanged(l);
}

// Follows the list until it cannot; returns the exit status then.
int watch(const Settings& settings, const Options& options, WatchState& state) {
  Loop l{.settings = settings,
         .options = options,
         .state = state,
         .w = nullptr,
         .pending = false,
         .everConnected = false,
         .due = {},
         .lastRun = {},
         .backoff = milliseconds{1'000},
         .lossSaid = false};
  for (;;) {
    if (!state.connected) {
      if (auto status = connect(l)) return *status;
      if (!state.connected) continue;
    }
    const auto runAt = std::max(l.due, l.lastRun + *options.minInterval);
    if (l.pending && Clock::now() >= runAt)
      runNow(l);
    else
      awaitNext(l, l.pending ? runAt : Clock::now() + kQuietPing);
  }
}

int watchMain(int argc, char** argv) {
  Options options;
  std::string err;
  if (!parseOptions(argc, argv, &options, &err)) {
    std::fprintf(stderr, "blocksync-watch: %s\n", err.c_str());
    return kBadSettings;
  }
  const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
  const SettingsSource source = {processEnvironment(), options.configFile, BLOCKSYNC_DEFAULT_CONFIG,
                                 credentials ? credentials : "", proxyVariables()};
  Settings settings;
  if (!loadSettings(source, &settings, &err)) {
    std::fprintf(stderr, "settings: %s\n", printable(err).c_str());
    return kBadSettings;
  }
  for (const std::string& warning : settings.warnings) say(settings, "warning: " + warning);
  if (!options.settle) options.settle = settings.watchSettle;
  if (!options.minInterval) options.minInterval = settings.watchMinInterval;
  WatchState state{.config = configLabel(settings.configShown)};
  writeMetrics(options, state);
  return watch(settings, options, state);
}

}  // namespace

int main(int argc, char** argv) {
  guardProcess();
  try {
    return watchMain(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("blocksync-watch: out of memory\n", stderr);
    return kFetchFailed;
  }
}
