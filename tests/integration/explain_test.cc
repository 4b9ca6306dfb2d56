// Every run explains itself: the reason for a refusal, journal priorities,
// the metrics file (read by a real node_exporter), a dry run that checks the
// list, and a run stopped by a signal. Standard output stays as specified.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "peers.h"

namespace {

// Serves every connection with the same raw answer, after the request head.
struct RawPeer {
  explicit RawPeer(std::string answer)
      : peer([answer](Peer& self, int fd) {
          if (!readRequestHead(self, fd).empty()) writeAll(self, fd, answer);
        }) {}
  Peer peer;
};

using Refusals = WithRedis;

TEST_F(Refusals, SayWhyOnStandardErrorAndKeepStandardOutput) {
  const std::string html = "<html><body>502 Bad Gateway</body></html>\r\n\r\n";
  struct Case {
    std::string name, answer, out, err;
  };
  const Case cases[] = {
      {"an HTML page from a gateway",
       withLength("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\n", html),
       "\n", "refused: HTTP 502 Bad Gateway (text/html, 45 bytes)\n"},
      {"an empty 503", withLength("HTTP/1.1 503 Service Unavailable\r\n", ""), "\n",
       "refused: HTTP 503 Service Unavailable (no content type, 0 bytes)\n"},
      {"a known code, in set mode",
       withLength("HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n",
                  R"({"Code":"InvalidArgValue.Malformed"})"),
       "指定的 ArgValue 不合法\n",
       "refused: HTTP 400 Bad Request, Code InvalidArgValue.Malformed "
       "(blocksync --dry-run lists the entries that are not addresses)\n"},
      {"an unknown code",
       withLength("HTTP/1.1 403 Forbidden\r\n", R"({"Code":"Throttling.User","Message":"x"})"),
       "Throttling.User\n", "refused: HTTP 403 Forbidden, Code Throttling.User\n"},
      {"a body with terminal escapes and a NUL",
       withLength("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n",
                  std::string("\x1b[2J\x1b]0;owned\x07\0", 14)),
       "\n", "refused: HTTP 500 Internal Server Error (text/plain, 14 bytes)\n"},
      {"a reason phrase of 300 bytes",
       withLength("HTTP/1.1 500 " + std::string(300, 'r') + "\r\n", ""), "\n",
       "refused: HTTP 500 " + std::string(100, 'r') + "... (no content type, 0 bytes)\n"},
  };
  redis->push(kSmallList);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer raw(c.answer);
    RunResult r = runBlocksync({}, baseEnv(raw.peer.endpoint(), redis->port));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

using Journal = WithRedis;

TEST_F(Journal, GetsPrioritiesAndASummaryOnlyWhenStandardErrorIsTheJournal) {
  redis->push(kSmallList);
  Stub stub({"text", "error:400:InvalidArgValue.Malformed", "text"});
  const Env env = baseEnv(stub, redis->port);
  Env noRedis = baseEnv(stub, freePort());
  const std::string request = "request [0-9,]+ bytes";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    const Env* env;
    int status;
    std::string err;  // a regex
  };
  const Case cases[] = {
      {"a success",
       {},
       &env,
       0,
       "<6>set: 2 addresses for www.example.test, " + request + ", HTTP 200\n"},
      {"a refusal",
       {},
       &env,
       2,
       "<3>refused: HTTP 400 Bad Request, Code InvalidArgValue.Malformed [^\n]+\n"},
      {"a delete that leaves the list",
       {"del"},
       &noRedis,
       0,
       "<4>warning: the list \"block\" was not deleted: redis error Connection refused\n"
       "<6>del: withdrawn for www.example.test, list not deleted\n"},
      {"a list that cannot be read", {}, &noRedis, 3, "<3>redis error Connection refused\n"},
      {"a bad setting",
       {"-c", "/nonexistent"},
       &env,
       5,
       "<3>settings: cannot read settings file /nonexistent: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult journal = runBlocksync(c.args, *c.env, {.journal = true});
    EXPECT_EQ(journal.status, c.status);
    EXPECT_TRUE(std::regex_match(journal.err, std::regex(c.err))) << journal.err;
    if (c.status == 3) {
      EXPECT_EQ(journal.out, "redis error Connection refused\n") << "standard output as ever";
    }
  }
  // Anywhere else: no prefix and no summary.
  RunResult plain = runBlocksync({"del"}, noRedis);
  EXPECT_EQ(plain.err,
            "warning: the list \"block\" was not deleted: redis error Connection "
            "refused\n");
  Env stale = noRedis;
  stale["JOURNAL_STREAM"] = "1:2";  // set by systemd for a stream this is not
  RunResult inherited = runBlocksync({"del"}, stale);
  EXPECT_EQ(inherited.err, plain.err);
}

// The metrics file as name{labels} -> value; HELP and TYPE lines checked.
std::map<std::string, std::string> readMetrics(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream lines(readFile(path));
  std::string line, typed;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) typed = line.substr(7, line.find(' ', 7) - 7);
    if (line.starts_with("#")) continue;
    size_t space = line.rfind(' ');
    std::string key = line.substr(0, space);
    EXPECT_EQ(key.substr(0, key.find('{')), typed) << "no TYPE line before " << line;
    values[key] = line.substr(space + 1);
  }
  return values;
}

using Metrics = WithRedis;

TEST_F(Metrics, RecordEveryOutcomeAndKeepTheLastSuccess) {
  TempDir temp;
  const std::string& dir = temp.path;
  const std::string file = dir + "/blocksync.prom";
  Stub stub({"ok", "error:400:InvalidArgValue.Malformed", "ok"});
  Env env = baseEnv(stub, redis->port);
  env["BLOCKSYNC_METRICS_FILE"] = file;
  Env noRedis = env;
  noRedis["BLOCKSYNC_REDIS_HOST"] = "127.0.0.1:" + std::to_string(freePort());
  const std::string set = "{mode=\"set\"}", del = "{mode=\"del\"}";

  redis->push(kSmallList);
  ASSERT_EQ(runBlocksync({}, env).status, 0);
  auto first = readMetrics(file);
  EXPECT_EQ(first["blocksync_last_exit_status" + set], "0");
  EXPECT_EQ(first["blocksync_last_success_timestamp_seconds" + set],
            first["blocksync_last_run_timestamp_seconds" + set]);
  EXPECT_EQ(first["blocksync_addresses"], "2");
  EXPECT_TRUE(std::regex_match(first["blocksync_request_bytes" + set], std::regex("[1-9][0-9]*")));
  EXPECT_TRUE(std::regex_match(first["blocksync_run_duration_seconds" + set],
                               std::regex("[0-9]+\\.[0-9]{3}")));
  EXPECT_EQ(first.size(), 6u);
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  struct Step {
    const char* name;
    std::vector<std::string> args;
    const Env* env;
    int status;
  };
  const Step steps[] = {{"a refusal", {}, &env, 2},
                        {"a delete", {"del"}, &env, 0},
                        {"a list that cannot be read", {}, &noRedis, 3}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runBlocksync(step.args, *step.env).status, step.status);
  }
  auto later = readMetrics(file);
  EXPECT_EQ(later["blocksync_last_exit_status" + set], "3");
  EXPECT_EQ(later["blocksync_last_exit_status" + del], "0");
  EXPECT_EQ(later["blocksync_last_success_timestamp_seconds" + set],
            first["blocksync_last_success_timestamp_seconds" + set])
      << "kept from the last success";
  EXPECT_GT(std::stod(later["blocksync_last_run_timestamp_seconds" + set]),
            std::stod(first["blocksync_last_run_timestamp_seconds" + set]));
  EXPECT_EQ(later["blocksync_last_success_timestamp_seconds" + del],
            later["blocksync_last_run_timestamp_seconds" + del]);

  // An empty list, then a dry run, which sends nothing and records nothing.
  EXPECT_EQ(runBlocksync({}, env).status, 4);
  EXPECT_EQ(readMetrics(file)["blocksync_last_exit_status" + set], "4");
  const std::string before = readFile(file);
  redis->push(kSmallList);
  EXPECT_EQ(runBlocksync({"--dry-run"}, env).status, 0);
  EXPECT_EQ(readFile(file), before);

  // A file that cannot be written is a warning; the run is what it was.
  Env unwritable = env;
  unwritable["BLOCKSYNC_METRICS_FILE"] = dir + "/missing/blocksync.prom";
  RunResult r = runBlocksync({}, unwritable);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
  EXPECT_EQ(r.err, "warning: the metrics file " + dir +
                       "/missing/blocksync.prom was not written: No such file or directory\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
      << "no temporary file left behind";
}

TEST_F(Metrics, AreReadByNodeExporter) {
  TempDir temp;
  const std::string& dir = temp.path;
  Stub stub;
  Env env = baseEnv(stub, redis->port);
  env["BLOCKSYNC_METRICS_FILE"] = dir + "/blocksync.prom";
  redis->push(kSmallList);
  ASSERT_EQ(runBlocksync({}, env).status, 0);

  const int port = freePort();
  Child exporter(
      {"prometheus-node-exporter", "--web.listen-address=127.0.0.1:" + std::to_string(port),
       "--collector.disable-defaults", "--collector.textfile",
       "--collector.textfile.directory=" + dir},
      {"PATH=/usr/bin:/bin"}, tempDir());
  std::string scraped;
  for (int attempt = 0; attempt < 100 && scraped.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scraped = httpGet(port, "/metrics");
  }
  ASSERT_NE(scraped, "") << "node_exporter did not answer: " << readFile(exporter.errPath);
  EXPECT_NE(scraped.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << scraped;
  for (const char* line :
       {"\nblocksync_last_exit_status{mode=\"set\"} 0\n", "\nblocksync_addresses 2\n",
        "\n# TYPE blocksync_last_success_timestamp_seconds gauge\n"})
    EXPECT_NE(scraped.find(line), std::string::npos) << line;
}

using DryRun = WithRedis;

TEST_F(DryRun, ChecksEveryEntryAndSendsNothing) {
  redis->push({"192.0.2.1", "2001:db8::1", "192.0.2.0/24", "2001:db8::/32", "not-an-ip",
               "10.0.0.1 ", "192.0.2.1,192.0.2.2", "", "192.0.2.1", "192.0.2.0/33", "\x1b[2J"});
  Stub stub;
  RunResult r = runBlocksync({"--dry-run"}, baseEnv(stub, redis->port));
  EXPECT_EQ(r.status, 0);
  const std::string expected =
      "entries: 11 (2 IPv4, 1 IPv6, 1 IPv4 CIDR, 1 IPv6 CIDR)\n"
      "not an address or CIDR block (indexes count from 0, as LINDEX does): 6\n"
      "  index 4: \"not-an-ip\"\n"
      "  index 5: \"10.0.0.1 \"\n"
      "  index 6: \"192.0.2.1,192.0.2.2\"\n"
      "  index 7: \"\"\n"
      "  index 9: \"192.0.2.0/33\"\n"
      "  index 10: \"\\x1b[2J\"\n"
      "duplicates: 1\n"
      "  index 8: \"192.0.2.1\"\n"
      "functions: ";
  EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "warning: 6 of 11 entries are not IP addresses or CIDR blocks; the service may "
            "refuse the whole list\n"
            "warning: 1 entry repeats an earlier one\n");
  RunResult journal = runBlocksync({"--dry-run"}, baseEnv(stub, redis->port), {.journal = true});
  EXPECT_TRUE(journal.err.starts_with("<4>warning: 6 of 11 entries")) << journal.err;

  // Past the service's documented limits, and more examples than are shown.
  redis->command({"DEL", "block"});
  std::vector<std::string> many;
  for (int i = 0; i < 2001; ++i)
    many.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  for (int i = 0; i < 701; ++i) many.push_back("2001:db8::" + std::to_string(i));
  for (int i = 0; i < 12; ++i) many.push_back("x");
  redis->push(many);
  RunResult large = runBlocksync({"-n"}, baseEnv(stub, redis->port));
  EXPECT_EQ(large.status, 0);
  EXPECT_NE(large.out.find("entries: 2,714 (2,001 IPv4, 701 IPv6, 0 IPv4 CIDR, 0 IPv6 CIDR)\n"),
            std::string::npos);
  EXPECT_NE(large.out.find("  index 2711: \"x\"\n  ... and 2 more\nduplicates: 11\n"),
            std::string::npos)
      << large.out.substr(0, 2000);
  EXPECT_NE(large.err.find("warning: 2,001 IPv4 entries, more than the 2,000 the service "
                           "documents as its limit\n"
                           "warning: 701 IPv6 entries, more than the 700 the service documents "
                           "as its limit\n"),
            std::string::npos)
      << large.err;
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_TRUE(redis->blockExists());
}

// A stop by SIGTERM, as systemd's TimeoutStartSec= or cron's timeout sends.
TEST(Stopped, SaysWhatTheRunWasWaitingFor) {
  Redis redis;
  redis.push(kLargeList);
  Redis small;
  small.push(kSmallList);
  auto silent = [](Peer& peer, int fd) { peer.holdOpen(fd, 30); };
  Peer api(silent), silentRedis(silent);
  Stub stub({"text"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  const std::string waitingApi =
      "blocksync: stopped by SIGTERM while waiting for the API at " + api.endpoint() + "\n";
  const Case cases[] = {
      {"the API, short path", {"del"}, baseEnv(api.endpoint(), small.port), waitingApi},
      {"the API, long path", {}, baseEnv(api.endpoint(), redis.port), waitingApi},
      {"Redis, reading the list",
       {},
       baseEnv(stub, silentRedis.port),
       "blocksync: stopped by SIGTERM while waiting for Redis at " + silentRedis.endpoint() + "\n"},
      {"Redis, deleting the list",
       {"del"},
       baseEnv(stub, silentRedis.port),
       "blocksync: stopped by SIGTERM while waiting for Redis at " + silentRedis.endpoint() +
           "; the list \"block\" was not deleted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runBlocksync(c.args, c.env, {.signal = SIGTERM, .signalAfterSeconds = 1});
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
