// Processes for the end-to-end tests: the built tool, a throwaway
// redis-server and the API stand-in, all on loopback.
#pragma once

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "reported.h"

// Waits up to seconds for condition to hold; returns whether it came to.
bool waitFor(const std::function<bool()>& condition, double seconds);

// Returns a TCP port on 127.0.0.1 that was free a moment ago.
int freePort();

// Returns a new empty temporary directory.
std::string tempDir();

// A new empty temporary directory, removed with all it holds when this goes.
struct TempDir {
  TempDir() : path(tempDir()) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string path;
};

// Writes text to path.
void writeFile(const std::string& path, const std::string& text);

// Returns the contents of path, or "" if it cannot be read.
std::string readFile(const std::string& path);

// A child process whose output goes to files; killed when destroyed.
struct Child {
  pid_t pid = -1;
  std::string dir, outPath, errPath;
  Child() = default;
  // Standard output goes to stdoutPath when given, "" meaning dir/out; "-"
  // starts the child with it closed, "2" makes it standard error's stream.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& dir, const std::string& stdoutPath = "");
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();
  void kill();
};

struct RunResult {
  int status = -1;  // exit status, or -1 when it died of a signal or timed out
  int signal = 0;   // the signal it died of
  std::string out, err;
  double seconds = 0;
};

// The settings every run starts from; tests change or drop entries.
using Env = std::map<std::string, std::string>;

// The access key secret the tests sign with.
extern const std::string kSecret;
// The password of the Redis server that requires one.
extern const std::string kRedisPassword;

// Which standard streams JOURNAL_STREAM names, as systemd sets it.
enum class JournalStreams { kNone, kStderr, kBoth };

// How a run is started, beyond its arguments and settings.
struct RunOptions {
  double timeoutSeconds = 20;
  std::string stdoutPath{};  // as for Child; out is then empty
  // kStderr: JOURNAL_STREAM names standard error's file; kBoth: standard
  // output and error are one stream (err), and it names that.
  JournalStreams journal = JournalStreams::kNone;
  int signal = 0;  // sent once signalAfterSeconds have passed; the run may die of it
  double signalAfterSeconds = 0;
  double fsyncDelaySeconds = 0;  // each fsync stalls this long first (strace injects it)
  int asUser = -1;               // a user ID to run as (the tests must be root), or -1
  int maxProcesses = 0;          // a task limit (RLIMIT_NPROC) for that user, or 0 for none
  // A resolv.conf and a hosts file the run sees in place of the host's, in
  // a mount namespace of its own (the tests must be root), or "".
  std::string resolvConf{};
  std::string hosts{};
};

// Whether the tool under test carries the sanitizers: the one built beside
// the tests does in a sanitized build; one named from outside is taken as
// built for use.
bool toolSanitized();

// Runs the tool under test (BLOCKSYNC_TEST_BINARY, else the one built beside
// the tests) with args and env, unless it is sanitized under a 512 MB
// address-space limit; fails the test if it outlives the time-out,
// dies of a signal it was not sent, or if a secret shows up in its output
// (which is then masked).
RunResult runBlocksync(const std::vector<std::string>& args, const Env& env,
                       const RunOptions& options);
RunResult runBlocksync(const std::vector<std::string>& args, const Env& env,
                       double timeoutSeconds = 20);

// The recorder under test (BLOCKSYNC_TEST_RECORD, else the one built beside
// the tests).
std::string recordBinary();

// Runs each of runs on a thread of its own, all at once, and returns their
// results in order: rows that each wait on a real bound take the longest
// one's time, not the sum. Check the results afterwards, in the test's own
// thread.
std::vector<RunResult> runTogether(const std::vector<std::function<RunResult()>>& runs);

// What a run may take beyond an upper bound a test asserts: a sanitized
// tool on a machine busy with the rest of the suite starts and works slower.
// The faults the bounds catch take many times longer.
extern const double kLoadAllowance;

// Expects r to have ended with status, its standard output matching
// outPattern (a regex for all of it), nothing on standard error, and to have
// taken from minSeconds to maxSeconds (plus kLoadAllowance).
void expectOutcome(const RunResult& r, int status, const std::string& outPattern, double minSeconds,
                   double maxSeconds);

// Expects err to be exactly one line that matches pattern, a regex such as
// "fetch: [^\n]+".
void expectFetchLine(const std::string& err, const std::string& pattern);

struct ReplyFree {
  void operator()(redisReply* r) const {
    if (r) freeReplyObject(r);
  }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// How a redis-server is started, beyond a free loopback port.
struct RedisOptions {
  std::string password{};  // the default user's, or username's when that is set
  std::string username{};  // an ACL user (which args must create)
  // More arguments: "{TLS_PORT}" becomes a free port (tlsPort), "{DIR}" its
  // folder.
  std::vector<std::string> args{};
  bool sentinel = false;  // a sentinel, with config as its configuration file
  std::string config{};
};

// A redis-server on a free loopback port, with an optional password.
struct Redis {
  int port = 0;
  int tlsPort = 0;
  std::string password, username;
  bool sentinel = false;
  Child child;
  explicit Redis(const std::string& password = "");
  explicit Redis(const RedisOptions& options);
  // Runs a command (on database 6, but for a sentinel) over the plain port
  // and returns the reply, null on error.
  Reply command(const std::vector<std::string>& args);
  void push(const std::vector<std::string>& entries);
  bool blockExists();
  void stop() { child.kill(); }
};

// A master, its replica and a sentinel that watches them as "main", quick
// to fail over; args go to both servers.
struct SentinelGroup {
  explicit SentinelGroup(const std::vector<std::string>& args = {});
  // Waits for the sentinel to find the replica, so a failover can follow.
  bool foundReplica();
  Redis master, replica, sentinel;
};

// The port the sentinel names for the master "main", or 0.
int namedPort(Redis& sentinel);

// What a server answers to ROLE: "master", "slave", or "" on failure.
std::string role(Redis& redis);

// Holds one redis-server for its suite; every test starts with database 6
// empty.
class WithRedis : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { redis = new Redis(); }
  static void TearDownTestSuite() {
    delete redis;
    redis = nullptr;
  }
  void SetUp() override { redis->command({"FLUSHALL"}); }
  static Redis* redis;
};

// A list of a few addresses, and one whose request is about 1.2 MB: more
// than a socket's buffers hold, so it is written while the answer may come.
extern const std::vector<std::string> kSmallList;
extern const std::vector<std::string> kLargeList;

// How delete mode says on standard error that the list was left behind.
extern const std::string kNotDeleted;

// The entries as the service should receive them: joined by ",".
std::string join(const std::vector<std::string>& entries);

// The API stand-in on a free loopback port, answering as scripted; with
// "--tls PEM" among extraArgs it speaks HTTPS, with "--listen ::1" it is on
// IPv6's loopback.
struct Stub {
  int port = 0;
  bool tls = false;
  std::string host;  // as a URL writes it: "127.0.0.1" or "[::1]"
  Child child;
  explicit Stub(const std::vector<std::string>& answers = {},
                const std::vector<std::string>& extraArgs = {});
  // Every request reported so far, one JSON object each.
  std::vector<nlohmann::json> requests();
  std::string endpoint() const {
    return (tls ? "https://" : "") + host + ":" + std::to_string(port);
  }
};

// Writes a self-signed certificate for 127.0.0.1 and its key into one PEM
// file in dir and returns its path.
std::string makeCertificate(const std::string& dir);

// A test CA, made by openssl at test time in dir, and certificates it signed,
// each NAME.pem with its key NAME.key: "server" for 127.0.0.1, ::1 and api.v6.test, "client",
// "other" for other.example only, "expired" for 127.0.0.1, expired, and the
// CA "intermediate"; "chained", a client certificate the intermediate
// signed, is in "chained-bundle" with the intermediate after it. bundle()
// holds an unrelated CA first and the test CA after it.
struct TestPki {
  TestPki();
  std::string ca() const { return dir.path + "/ca.pem"; }
  std::string bundle() const { return dir.path + "/bundle.pem"; }
  std::string cert(const std::string& name) const { return dir.path + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir.path + "/" + name + ".key"; }
  TempDir dir;
};

// The watcher under test (BLOCKSYNC_TEST_WATCH, else the one built beside
// the tests), started with options and env; on each change it runs the
// tool under test in set mode, with the same settings.
struct Watcher {
  Child child;
  Watcher(const Env& env, const std::vector<std::string>& options = {});
  // What it said on standard error so far.
  std::string err() const { return readFile(child.errPath); }
  // Waits up to seconds for text on its standard error.
  bool said(const std::string& text, double seconds);
  // Its exit status when it ended within seconds, else -1.
  int ended(double seconds);
};

// Whether out is the stand-in's 200 answer printed as one line.
bool isRequestIdLine(const std::string& out);

// Settings pointing at an API endpoint and at a Redis port.
Env baseEnv(const std::string& endpoint, int redisPort);
Env baseEnv(const Stub& stub, int redisPort);
