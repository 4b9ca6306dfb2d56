/*
 * Runs the tool under test as a child process and supplies what it talks to: throwaway Redis
 * servers (single, replica or sentinel), an HTTP API stub whose recorded requests are read back as
 * JSON lines, OpenSSL-made certificates and temporary directories. Child wraps posix_spawnp, sets
 * stdin to /dev/null and sends the output streams to files in a per-child directory; that
 * directory is removed after a SIGKILL and reap when the Child is destroyed. runBlocksync puts
 * wrapper commands (mount binds, prlimit, setpriv, strace) in front of the binary and polls for
 * its exit with waitFor. It then reads the captured streams and masks secrets in them. The Redis
 * and Stub constructors block until their server answers.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

// Passed to the stub and in the tool's settings; runBlocksync and Stub::requests mask it and fail
// the test wherever it appears.
const std::string kSecret = "tEfI9slolmU9d3rhhD0vN34nrnjjQ5";
// Seconds added to every upper bound in expectOutcome, so a maxSeconds of 2 accepts runs of up to
// 3.5 s.
const double kLoadAllowance = 1.5;
// Masked in the tool's output the same way kSecret is.
const std::string kRedisPassword = "redisPw0nlyTest";

namespace {

using Clock = std::chrono::steady_clock;

// Replaces every occurrence of secret and reports whether there was one.
bool mask(std::string& text, const std::string& secret) {
  // found is set by the loop's increment clause, so it becomes true only after a replacement; each
  // pass searches again from the start of the text.
  bool found = false;
  for (size_t at; (at = text.find(secret)) != std::string::npos; found = true)
    text.replace(at, secret.size(), "<masked>");
  return found;
}

// Sanitized builds report through these; they must reach the children.
std::vector<std::string> sanitizerEnv() {
  std::vector<std::string> env;
  // Only variables that are set are forwarded; unset ones are left out rather than passed empty.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

// The environment the tool and the watcher run with: the settings, a
// plain PATH, and what the sanitizers read.
std::vector<std::string> toolEnv(const Env& env) {
  // The caller's settings come last, after the sanitizer variables and PATH.
  std::vector<std::string> envp = sanitizerEnv();
  envp.push_back("PATH=/usr/bin:/bin");
  for (const auto& [k, v] : env) envp.push_back(k + "=" + v);
  return envp;
}

// The exit status scripts/test gives sanitizer reports.
constexpr int kSanitizerExit = 86;

// 512 MiB (536,870,912 bytes), given to prlimit --as in runBlocksync unless toolSanitized() holds.
constexpr long long kAddressSpaceLimit = 512LL << 20;

// Returns the value of the setting name, or "" where it is unset.
std::string testSetting(const char* name) {
  // An empty value and an unset one look the same to callers.
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The tool under test: one named from outside (the package's), else the
// one built beside the tests.
std::string binaryUnderTest() {
  // BLOCKSYNC_BIN is a compile-time path; an empty setting falls back to it.
  std::string other = testSetting("BLOCKSYNC_TEST_BINARY");
  return other.empty() ? BLOCKSYNC_BIN : other;
}

}  // namespace

// Same choice as binaryUnderTest, using BLOCKSYNC_TEST_RECORD and RECORD_BIN.
std::string recordBinary() {
  std::string other = testSetting("BLOCKSYNC_TEST_RECORD");
  return other.empty() ? RECORD_BIN : other;
}

// True only when this build defines BLOCKSYNC_SANITIZED and no outside binary is named; an outside
// binary is treated as unsanitized.
bool toolSanitized() {
#ifdef BLOCKSYNC_SANITIZED
  return testSetting("BLOCKSYNC_TEST_BINARY").empty();
#else
  return false;
#endif
}

// Polls every 10 ms and checks once more after the deadline, so a condition that turns true at the
// last moment still counts, and seconds = 0 still checks once.
bool waitFor(const std::function<bool()>& condition, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
// closed before returning, so another process can take the port; the Redis constructor retries for
// that reason.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  if (!bound) throw std::runtime_error("no free loopback port");
  return ntohs(a.sin_port);
}

std::string tempDir() {
  // mkdtemp fills in the XXXXXX in place and creates the directory with mode 0700.
  char pattern[] = "/tmp/blocksync-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  return dir;
}

void writeFile(const std::string& path, const std::string& text) {
  // A file that cannot be opened is silently left unwritten.
  std::ofstream(path, std::ios::binary) << text;
}

// A file that does not exist yet reads as "", which lets callers poll outPath before the child has
// written anything.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// stdoutPath picks fd 1: "-" closes it, "2" duplicates stderr, "" uses dir/out, anything else is a
// file path. Created files are truncated and get mode 0600. posix_spawnp looks up argv[0] on this
// process's PATH; env only reaches the child.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& dir, const std::string& stdoutPath)
    : dir(dir), outPath(dir + "/out"), errPath(dir + "/err") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (stdoutPath == "-")
    posix_spawn_file_actions_addclose(&actions, 1);
  else if (stdoutPath == "2")
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1,
                                     (stdoutPath.empty() ? outPath : stdoutPath).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The pointers borrow from argv and env, which outlive the spawn call.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid < 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Swaps with a freshly initialized object, so the source ends up holding whatever a new Child
// starts with.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

// Swapping hands this object's old process and directory to other, which kills and removes them
// when destroyed. In Redis's retry loop, `child = Child(...)` therefore cleans up the previous
// attempt when the temporary dies.
Child& Child::operator=(Child&& other) noexcept {
  std::swap(pid, other.pid);
  std::swap(dir, other.dir);
  std::swap(outPath, other.outPath);
  std::swap(errPath, other.errPath);
  return *this;
}

// The directory holds the captured out and err files, so they must be read before the Child goes
// away.
Child::~Child() {
  kill();
  if (!dir.empty()) std::filesystem::remove_all(dir);
}

// pid <= 0 means there is no process or it is already reaped; setting -1 makes repeat calls do
// nothing. Callers that reap the process themselves set pid to -1 first.
void Child::kill() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

RunResult runBlocksync(const std::vector<std::string>& args, const Env& env,
                       double timeoutSeconds) {
  return runBlocksync(args, env, RunOptions{.timeoutSeconds = timeoutSeconds});
}

RunResult runBlocksync(const std::vector<std::string>& args, const Env& env,
                       const RunOptions& options) {
  const double timeoutSeconds = options.timeoutSeconds;
  // A hostile peer must not make the tool take more memory than this.
  std::vector<std::string> argv;
  // Each given file is bind-mounted over its /etc path in a private mount namespace. sh gets "sh"
  // as $0, so the rest of argv becomes "$@" and is exec'd: unshare ... sh -c "mount --bind 'F'
  // /etc/hosts && exec \"$@\"" sh prlimit ... blocksync.
  std::string binds;
  for (const auto& [file, over] :
       {std::pair{options.resolvConf, "/etc/resolv.conf"}, std::pair{options.hosts, "/etc/hosts"}})
    if (!file.empty()) binds += "mount --bind '" + file + "' " + over + " && ";
  if (!binds.empty())
    argv = {"unshare", "--mount", "--propagation",       "private", "--",
            "sh",      "-c",      binds + "exec \"$@\"", "sh"};
  // Sanitizers reserve terabytes of address space, so only a tool without
  // them runs under the limit.
  if (!toolSanitized())
    argv.insert(argv.end(), {"prlimit", "--as=" + std::to_string(kAddressSpaceLimit), "--"});
  // RLIMIT_NPROC counts the tasks of the real user. With asUser set, setpriv below switches to
  // that user, so the limit is measured against that uid's tasks.
  if (options.maxProcesses > 0)
    argv.insert(argv.end(), {"prlimit", "--nproc=" + std::to_string(options.maxProcesses), "--"});
  if (options.asUser >= 0) {
    const std::string id = std::to_string(options.asUser);
    argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
  }
  // The delay is given in microseconds: 0.5 s becomes delay_enter=500000 on every fsync.
  if (options.fsyncDelaySeconds > 0)
    // -D keeps the tool the process signals are sent to.
    argv.insert(argv.end(), {"strace", "-D", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                             "inject=fsync:delay_enter=" + std::to_string(static_cast<long>(
                                                               options.fsyncDelaySeconds * 1e6))});
  argv.push_back(binaryUnderTest());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = toolEnv(env);
  std::string dir = tempDir();
  std::string stdoutPath = options.stdoutPath;
  // kBoth sends stdout into the stderr file, so both streams point at the journal's inode.
  if (options.journal == JournalStreams::kBoth) stdoutPath = "2";
  if (options.journal != JournalStreams::kNone) {
    // The child opens the file with O_TRUNC: same device, same inode.
    writeFile(dir + "/err", "");
    // device:inode of the stderr file, which is how a journal stream is announced to a service.
    struct stat info;
    if (stat((dir + "/err").c_str(), &info) != 0) throw std::runtime_error("stat failed");
    envp.push_back("JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" +
                   std::to_string(info.st_ino));
  }
  // Timing starts before the spawn, so r.seconds includes process start-up.
  auto start = Clock::now();
  Child child(argv, envp, dir, stdoutPath);
  RunResult r;
  int wstatus = 0;
  // With no signal requested, signalled starts true and the predicate only polls waitpid.
  bool signalled = options.signal == 0;
  bool done = waitFor(
      [&] {
        if (!signalled &&
            Clock::now() - start >= std::chrono::duration<double>(options.signalAfterSeconds)) {
          ::kill(child.pid, options.signal);
          signalled = true;
        }
        return waitpid(child.pid, &wstatus, WNOHANG) == child.pid;
      },
      timeoutSeconds);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (done) {
    // The process is already reaped; -1 keeps child.kill from signalling a pid that may have been
    // reused.
    child.pid = -1;
    // A process killed by a signal gets status -1 and the signal number; a normal exit gets signal
    // 0. Only a signal other than the one the test sent is a failure.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (r.signal != 0 && r.signal != options.signal)
      ADD_FAILURE() << "blocksync died of signal " << r.signal;
    if (r.status == kSanitizerExit) ADD_FAILURE() << "a sanitizer reported an error";
  } else {
    ADD_FAILURE() << "blocksync still running after " << timeoutSeconds << " s";
  }
  // After a timeout this kills and reaps the process; after a normal exit it does nothing.
  child.kill();
  r.out = readFile(child.outPath);
  r.err = readFile(child.errPath);
  for (const std::string* secret : {&kSecret, &kRedisPassword}) {
    // Both masked first: a failure message below may show either.
    bool inOut = mask(r.out, *secret), inErr = mask(r.err, *secret);
    if (inOut || inErr) ADD_FAILURE() << "a secret appeared in blocksync's output";
  }
  return r;
}

// Each run gets its own thread and writes only its own slot, so results stay in input order.
std::vector<RunResult> runTogether(const std::vector<std::function<RunResult()>>& runs) {
  std::vector<RunResult> results(runs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < runs.size(); ++i) threads.emplace_back([&, i] { results[i] = runs[i](); });
  for (std::thread& t : threads) t.join();
  return results;
}

// Starts null.
Redis* WithRedis::redis = nullptr;
const std::vector<std::string> kSmallList = {"192.0.2.1", "192.0.2.2"};
// 12 entries of 100,000 bytes each: 1,200,000 bytes, or 1,200,011 once joined with commas.
const std::vector<std::string> kLargeList(12, std::string(100000, 'a'));
// Tests add "redis error ..." after this prefix when matching stderr.
const std::string kNotDeleted = "warning: the list \"block\" was not deleted: ";

// Commas go only between entries, so {"a","b"} gives "a,b" and an empty list gives "".
std::string join(const std::vector<std::string>& entries) {
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) joined += (i ? "," : "") + entries[i];
  return joined;
}

// outPattern must match all of stdout, stderr must be empty, and the duration must lie in
// [minSeconds, maxSeconds + kLoadAllowance].
void expectOutcome(const RunResult& r, int status, const std::string& outPattern, double minSeconds,
                   double maxSeconds) {
  EXPECT_EQ(r.status, status);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(outPattern))) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.seconds, minSeconds);
  EXPECT_LE(r.seconds, maxSeconds + kLoadAllowance);
}

void expectFetchLine(const std::string& err, const std::string& pattern) {
  // The group keeps an alternation whole, so "a|b" becomes "(a|b)\n"; exactly one trailing newline
  // is required.
  EXPECT_TRUE(std::regex_match(err, std::regex("(" + pattern + ")\n"))) << err;
}

Redis::Redis(const std::string& password) : Redis(RedisOptions{.password = password}) {}

// Up to five attempts, each with a new port and directory. {TLS_PORT} is replaced by a fresh port
// that is kept in tlsPort. Only the first {DIR} in an argument is replaced. --save "" and
// --appendonly no keep plain servers from persisting anything; requirepass is used only when no
// username is given.
Redis::Redis(const RedisOptions& options)
    : password(options.password), username(options.username), sentinel(options.sentinel) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = freePort();
    std::string dir = tempDir();
    std::vector<std::string> argv = {"redis-server"};
    if (sentinel) {
      // A sentinel rewrites its configuration file, so it has one of its own.
      writeFile(dir + "/sentinel.conf", options.config);
      argv.insert(argv.end(), {dir + "/sentinel.conf", "--sentinel"});
    }
    argv.insert(argv.end(), {"--port", std::to_string(port), "--bind", "127.0.0.1", "--dir", dir});
    if (!sentinel) argv.insert(argv.end(), {"--save", "", "--appendonly", "no"});
    if (!password.empty() && username.empty()) argv.insert(argv.end(), {"--requirepass", password});
    for (std::string arg : options.args) {
      if (arg == "{TLS_PORT}") arg = std::to_string(tlsPort = freePort());
      if (size_t at = arg.find("{DIR}"); at != std::string::npos) arg.replace(at, 5, dir);
      argv.push_back(arg);
    }
    // PATH here is the server's own; redis-server is found on the test process's PATH.
    child = Child(argv, {"PATH=/usr/sbin:/usr/bin:/bin"}, dir);
    // Another test may have taken the port between its choice and this
    // server's start: only an answer from this server's process counts.
    std::string own = "process_id:" + std::to_string(child.pid) + "\r\n";
    // Each attempt waits up to 15 s. A failed server is killed, and its directory goes when the
    // next assignment replaces child.
    bool up = waitFor(
        [&] {
          Reply r = command({"INFO", "server"});
          return r && r->type == REDIS_REPLY_STRING &&
                 std::string_view(r->str, r->len).find(own) != std::string_view::npos;
        },
        15);
    if (up) return;
    child.kill();
  }
  throw std::runtime_error("redis-server did not start");
}

// Opens a new connection for every call, with a 2 s connect timeout; a connection failure returns
// null. The AUTH reply is discarded, so a rejected login only shows in the final reply. Plain
// servers switch to database 6 first, and every key the tests touch lives there. Arguments are
// sent with explicit lengths, so they may hold any bytes.
Reply Redis::command(const std::vector<std::string>& args) {
  timeval tv = {2, 0};
  std::unique_ptr<redisContext, void (*)(redisContext*)> c(
      redisConnectWithTimeout("127.0.0.1", port, tv), redisFree);
  if (!c || c->err) return nullptr;
  if (!password.empty()) {
    Reply auth(static_cast<redisReply*>(
        username.empty()
            ? redisCommand(c.get(), "AUTH %s", password.c_str())
            : redisCommand(c.get(), "AUTH %s %s", username.c_str(), password.c_str())));
  }
  if (!sentinel) Reply(static_cast<redisReply*>(redisCommand(c.get(), "SELECT 6")));
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  return Reply(static_cast<redisReply*>(
      redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
}

void Redis::push(const std::vector<std::string>& entries) {
  // Batches keep the argument vectors small for long lists.
  for (size_t i = 0; i < entries.size(); i += 1000) {
    std::vector<std::string> args = {"RPUSH", "block"};
    for (size_t k = i; k < entries.size() && k < i + 1000; ++k) args.push_back(entries[k]);
    Reply r = command(args);
    ASSERT_TRUE(r && r->type == REDIS_REPLY_INTEGER) << "RPUSH failed";
  }
}

// A server that cannot be reached, for example after stop(), reads as false.
bool Redis::blockExists() {
  Reply r = command({"EXISTS", "block"});
  return r && r->type == REDIS_REPLY_INTEGER && r->integer == 1;
}

Stub::Stub(const std::vector<std::string>& answers, const std::vector<std::string>& extraArgs) {
  // The key id here matches the one baseEnv gives the tool. The secret goes through the
  // environment, not argv.
  std::vector<std::string> argv = {STUB_BIN, "--format", "json", "--key-id", "TESTKEYID0000001"};
  for (const auto& a : answers) {
    argv.push_back("--answer");
    argv.push_back(a);
  }
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  // TLS mode is recognised only by a literal "--tls" among extraArgs.
  tls = std::find(extraArgs.begin(), extraArgs.end(), "--tls") != extraArgs.end();
  std::vector<std::string> env = sanitizerEnv();
  env.push_back("DCDN_STUB_SECRET=" + kSecret);
  child = Child(argv, env, tempDir());
  std::string first;
  if (!waitFor(
          [&] {
            first = readFile(child.outPath);
            return first.find('\n') != std::string::npos;
          },
          // Generous: the whole suite runs at once, sanitized stand-ins too.
          20))
    throw std::runtime_error("dcdn-stub did not start: " + readFile(child.errPath));
  // "listening HOST:PORT"
  size_t colon = first.rfind(':');
  host = first.substr(first.find(' ') + 1, colon - first.find(' ') - 1);
  port = std::stoi(first.substr(colon + 1));
}

std::vector<nlohmann::json> Stub::requests() {
  std::string text = readFile(child.outPath);
  // Masking happens before parsing, so a failure message never shows the secret.
  if (mask(text, kSecret)) ADD_FAILURE() << "the secret reached the API stand-in";
  std::vector<nlohmann::json> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // "listening ..."
  while (std::getline(lines, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::string makeCertificate(const std::string& dir) {
  std::string pem = dir + "/localhost.pem";
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1 && cat " + dir + "/cert.pem " +
      dir + "/key.pem > " + pem;
  if (std::system(make.c_str()) != 0) throw std::runtime_error("openssl req failed");
  return pem;
}

// Removes the whole tree, not just the directory.
TempDir::~TempDir() { std::filesystem::remove_all(path); }

TestPki::TestPki() {
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  // One shell script run under set -e, so any failing step fails the constructor. It makes two
  // roots; bundle.pem puts the stranger root before the test CA.
  std::string make = "set -e; cd '" + dir.path + "'; openssl req -x509 " + ec +
                     " -days 2 -subj /CN=blocksync-test-ca -keyout ca.key -out ca.pem;" +
                     " openssl req -x509 " + ec +
                     " -days 2 -subj /CN=stranger-ca -keyout stranger.key -out stranger.pem;" +
                     " cat stranger.pem ca.pem > bundle.pem;";
  // NAME, its subject alternative name (or CA), its days, and who signs it.
  const char* certs[][4] = {
      {"server", "subjectAltName=IP:127.0.0.1,IP:::1,DNS:api.v6.test", "2", "ca"},
      {"client", "subjectAltName=DNS:client.example", "2", "ca"},
      {"other", "subjectAltName=DNS:other.example", "2", "ca"},
      {"expired", "subjectAltName=IP:127.0.0.1", "-1", "ca"},
      {"intermediate", "basicConstraints=critical,CA:true", "2", "ca"},
      {"chained", "subjectAltName=DNS:chained.example", "2", "intermediate"}};
  // Each row gets a key, a CSR and a certificate signed by its signer, with the extension written
  // to a file first. Rows run in order, so intermediate exists before chained is signed with it;
  // days -1 makes a certificate that is already expired.
  for (const auto& [name, extension, days, signer] : certs) {
    make += std::string(" printf '") + extension + "\\n' > " + name + ".ext;" + " openssl req " +
            ec + " -subj /CN=" + name + " -keyout " + name + ".key -out " + name +
            ".csr; openssl x509 -req -in " + name + ".csr -CA " + signer + ".pem -CAkey " + signer +
            ".key -CAcreateserial -days " + days + " -extfile " + name + ".ext -out " + name +
            ".pem;";
  }
  make += " cat chained.pem intermediate.pem > chained-bundle.pem;";
  if (std::system(("(" + make + ") >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("openssl could not make the test certificates");
}

namespace {

// Takes args by value and returns a copy with --replicaof pointing at masterPort.
std::vector<std::string> replicaArgs(std::vector<std::string> args, int masterPort) {
  args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(masterPort)});
  return args;
}

}  // namespace

// replica's arguments read master.port, so master must be initialized first, which C++ decides by
// member declaration order. The sentinel watches master with a quorum of 1 and marks it down after
// 2000 ms.
SentinelGroup::SentinelGroup(const std::vector<std::string>& args)
    : master(RedisOptions{.args = args}),
      replica(RedisOptions{.args = replicaArgs(args, master.port)}),
      sentinel(RedisOptions{.sentinel = true,
                            .config = "sentinel monitor main 127.0.0.1 " +
                                      std::to_string(master.port) +
                                      " 1\nsentinel down-after-milliseconds main 2000\n"
                                      "sentinel failover-timeout main 10000\n"}) {}

// Waits up to 20 s until the sentinel lists exactly one replica.
bool SentinelGroup::foundReplica() {
  return waitFor(
      [&] {
        Reply r = sentinel.command({"SENTINEL", "replicas", "main"});
        return r && r->type == REDIS_REPLY_ARRAY && r->elements == 1;
      },
      20);
}

int namedPort(Redis& sentinel) {
  Reply r = sentinel.command({"SENTINEL", "get-master-addr-by-name", "main"});
  // The reply is [host, port]; any other answer gives 0.
  return r && r->type == REDIS_REPLY_ARRAY && r->elements == 2 ? std::stoi(r->element[1]->str) : 0;
}

std::string role(Redis& redis) {
  Reply r = redis.command({"ROLE"});
  // The first element is the role name; a failed call gives "".
  return r && r->type == REDIS_REPLY_ARRAY ? r->element[0]->str : "";
}

Watcher::Watcher(const Env& env, const std::vector<std::string>& options) {
  std::string watch = testSetting("BLOCKSYNC_TEST_WATCH");
  // BLOCKSYNC_TEST_WATCH overrides the compiled WATCH_BIN. The tool runs after "--" with -q and,
  // unlike runBlocksync, with no limit wrappers.
  std::vector<std::string> argv = {watch.empty() ? WATCH_BIN : watch};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", binaryUnderTest(), "-q"});
  std::vector<std::string> envp = toolEnv(env);
  child = Child(argv, envp, tempDir());
}

bool Watcher::said(const std::string& text, double seconds) {
  // Polls err() every 10 ms until text appears or seconds pass.
  return waitFor([&] { return err().find(text) != std::string::npos; }, seconds);
}

// Returns the exit status, or -1 on timeout or on death by signal. Once reaped, pid is set to -1
// so the destructor does not signal it.
int Watcher::ended(double seconds) {
  int status = 0;
  bool done = waitFor([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }, seconds);
  if (!done) return -1;
  child.pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool isRequestIdLine(const std::string& out) {
  // Exactly one line holding 32 uppercase hex digits and nothing else.
  static const std::regex line(R"(\{"RequestId":"[0-9A-F]{32}"\}\n)");
  return std::regex_match(out, line);
}

// Tests override single keys, such as BLOCKSYNC_REDIS_HOST or BLOCKSYNC_METRICS_FILE, after
// calling this.
Env baseEnv(const std::string& endpoint, int redisPort) {
  return {{"BLOCKSYNC_ACCESS_KEY_ID", "TESTKEYID0000001"},
          {"BLOCKSYNC_ACCESS_KEY_SECRET", kSecret},
          {"BLOCKSYNC_DOMAIN_NAMES", "www.example.test"},
          {"BLOCKSYNC_ENDPOINT", endpoint},
          {"BLOCKSYNC_REDIS_HOST", "127.0.0.1:" + std::to_string(redisPort)}};
}

Env baseEnv(const Stub& stub, int redisPort) { return baseEnv(stub.endpoint(), redisPort); }
