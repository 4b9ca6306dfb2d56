// Every run explains itself: the reason for a refusal, journal priorities,
// the metrics file (read by a real node_exporter), a dry run that checks the
// list, and a run stopped by a signal. Standard output stays as specified.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "peers.h"

namespace {

using namespace std::string_literals;

// Serves every connection with the same raw answer, after the request head.
struct RawPeer {
  // The answer is captured by value so the connection callback can still use it after the
  // constructor's argument is gone; nothing is written to a connection that closed before sending
  // a whole request head.
  explicit RawPeer(std::string answer)
      : peer([answer](Peer& self, int fd) {
          if (!readRequestHead(self, fd).empty()) writeAll(self, fd, answer);
        }) {}
  Peer peer;
};

using Refusals = WithRedis;

// Every case is refused with status 2. Standard output carries only the code's text, or an empty
// line when there is no code, while standard error carries the reason line: status, reason phrase,
// content type without its parameters, and the body's size, never the body itself. The HTML page
// is 45 bytes: 41 of markup and four of CRLFs.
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
  // Pushed once for all the cases: a refusal in set mode leaves the list alone.
  redis->push(kSmallList);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer per case, so each run is served only that case's answer.
    RawPeer raw(c.answer);
    RunResult r = runBlocksync({}, baseEnv(raw.peer.endpoint(), redis->port));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

using Journal = WithRedis;

// With kStderr, standard error is the journal, so each record carries a priority: <6> for the
// summary, <3> for a failure, <4> for a warning.
TEST_F(Journal, GetsPrioritiesAndASummaryOnlyWhenStandardErrorIsTheJournal) {
  redis->push(kSmallList);
  // The stub answers in case order: the success takes "text", the refusal the error, and the
  // delete the last "text"; the unreadable list and the bad setting never reach the API.
  Stub stub({"text", "error:400:InvalidArgValue.Malformed", "text"});
  const Env env = baseEnv(stub, redis->port);
  const int nowhere = freePort();
  Env noRedis = baseEnv(stub, nowhere);
  const std::string refused =
      "redis error 127.0.0.1:" + std::to_string(nowhere) + ": Connection refused";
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
       "<6>set: 2 addresses from 127.0.0.1:[0-9]+ for www.example.test, " + request +
           ", HTTP 200\n"},
      {"a refusal",
       {},
       &env,
       2,
       "<3>refused: HTTP 400 Bad Request, Code InvalidArgValue.Malformed [^\n]+\n"},
      {"a delete that leaves the list",
       {"del"},
       &noRedis,
       0,
       "<4>warning: the list \"block\" was not deleted: " + refused +
           "\n<6>del: withdrawn for www.example.test, list not deleted\n"},
      {"a list that cannot be read", {}, &noRedis, 3, "<3>" + refused + "\n"},
      {"a bad setting",
       {"-c", "/nonexistent"},
       &env,
       5,
       "<3>settings: cannot read settings file /nonexistent: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult journal = runBlocksync(c.args, *c.env, {.journal = JournalStreams::kStderr});
    EXPECT_EQ(journal.status, c.status);
    EXPECT_TRUE(std::regex_match(journal.err, std::regex(c.err))) << journal.err;
    // A list that cannot be read is also written to standard output, unprefixed, as it is outside
    // the journal.
    if (c.status == 3) {
      EXPECT_EQ(journal.out, refused + "\n") << "standard output as ever";
    }
  }
  // Anywhere else: no prefix and no summary.
  RunResult plain = runBlocksync({"del"}, noRedis);
  EXPECT_EQ(plain.err, "warning: the list \"block\" was not deleted: " + refused + "\n");
  // JOURNAL_STREAM names a stream other than the real standard error, so it must be ignored: the
  // output has to equal the plain run's.
  Env stale = noRedis;
  stale["JOURNAL_STREAM"] = "1:2";  // set by systemd for a stream this is not
  RunResult inherited = runBlocksync({"del"}, stale);
  EXPECT_EQ(inherited.err, plain.err);
}

// Where standard output is the journal too, as in the packaged units, a
// peer's "<N>" is text: every record the tool writes starts with its own
// priority, after each line feed and NUL and in pieces below journald's
// line limit.
TEST_F(Journal, IsTheToolsAloneWhenStandardOutputIsItToo) {
  // With kBoth, both streams go to the journal and everything arrives in r.err, which is why r.out
  // must stay empty. Every record gets the tool's own priority, so a peer's "<0>" is just text
  // after it. The 5,007-byte line splits after 4,096 bytes into two <6> records.
  redis->push(kSmallList);
  const std::string longLine = std::string(5000, 'a') + "<0>late";
  struct Case {
    std::string name, answer, out;  // out: the one stream, exactly
    int status;
  };
  const Case cases[] = {
      {"a refusal whose code is a priority",
       withLength("HTTP/1.1 400 Bad Request\r\n", R"({"Code":"<0>FORGED"})"),
       "<3><0>FORGED\n<3>refused: HTTP 400 Bad Request, Code <0>FORGED\n", 2},
      {"a body of priorities and a forged failure line",
       withLength("HTTP/1.1 200 OK\r\n",
                  "ok\n<0>emergency\n<3>blocksync: stopped\0<1>after a NUL"s),
       "<6>ok\n<6><0>emergency\n<6><3>blocksync: stopped\0<6><1>after a NUL\n"s, 0},
      {"a line longer than a journal record", withLength("HTTP/1.1 200 OK\r\n", longLine),
       "<6>" + longLine.substr(0, 4096) + "\n<6>" + longLine.substr(4096) + "\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer([&](Peer& self, int fd) {
      if (!readRequestHead(self, fd).empty()) writeAll(self, fd, c.answer);
    });
    RunResult r =
        runBlocksync({}, baseEnv(peer.endpoint(), redis->port), {.journal = JournalStreams::kBoth});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    // A success adds its summary, one record.
    if (c.status != 0) {
      EXPECT_EQ(r.err, c.out);
      continue;
    }
    // After the body's records comes the summary, and it must be one record: the first line feed
    // after the body is the stream's last byte.
    const std::string summary = "<6>set: 2 addresses from ";
    EXPECT_EQ(r.err.substr(0, c.out.size()), c.out);
    EXPECT_EQ(r.err.substr(c.out.size(), summary.size()), summary);
    EXPECT_EQ(r.err.find('\n', c.out.size()), r.err.size() - 1) << r.err;
  }
  // A list that cannot be read is one error record, not two.
  const int nowhere = freePort();
  // The API sits at port 9 and Redis at a port with nothing listening; the run stops at reading
  // the list, and although the error goes to both streams, which are the same journal here, it
  // must appear as one record only.
  RunResult unread =
      runBlocksync({}, baseEnv("127.0.0.1:9", nowhere), {.journal = JournalStreams::kBoth});
  EXPECT_EQ(unread.status, 3);
  EXPECT_EQ(unread.err,
            "<3>redis error 127.0.0.1:" + std::to_string(nowhere) + ": Connection refused\n");
}

// The metrics file as name{labels} -> value; HELP and TYPE lines checked.
std::map<std::string, std::string> readMetrics(const std::string& path) {
  // Each sample splits at its last space into key and value. The name in "# TYPE name type" is
  // remembered, so "# TYPE blocksync_addresses gauge" gives "blocksync_addresses", and every
  // following sample's name before '{' must equal it. A repeated key keeps its last value.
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

// The labels of a series of the run with settings "none" in mode.
std::string own(const std::string& mode) { return "{config=\"none\",mode=\"" + mode + "\"}"; }

// One metrics file records a sequence of runs: a failure before any success, a success, a refusal,
// a delete, an unreadable list, an empty list, a dry run, bad settings, and an unwritable path.
TEST_F(Metrics, RecordEveryOutcomeAndKeepTheLastSuccess) {
  TempDir temp;
  const std::string& dir = temp.path;
  const std::string file = dir + "/blocksync.prom";
  Stub stub({"ok", "error:400:InvalidArgValue.Malformed", "ok"});
  Env env = baseEnv(stub, redis->port);
  env["BLOCKSYNC_METRICS_FILE"] = file;
  Env noRedis = env;
  noRedis["BLOCKSYNC_REDIS_HOST"] = "127.0.0.1:" + std::to_string(freePort());
  const std::string set = own("set"), del = own("del");
  auto entries = [](const char* kind) {
    return std::string("blocksync_entries{config=\"none\",kind=\"") + kind + "\"}";
  };

  // Before anything worked, "never" is a value an alert can see.
  ASSERT_EQ(runBlocksync({}, noRedis).status, 3);
  auto never = readMetrics(file);
  EXPECT_EQ(never["blocksync_last_success_timestamp_seconds" + set], "0");
  EXPECT_EQ(never["blocksync_last_good_run_timestamp_seconds" + set], "0");
  EXPECT_EQ(never["blocksync_last_exit_status" + set], "3");

  // Six entries: two IPv4, one IPv6, one CIDR of each family and "x", which is not an address. The
  // addresses series counts all six.
  redis->push({"192.0.2.1", "2001:db8::1", "192.0.2.0/24", "2001:db8::/32", "x", "192.0.2.9"});
  ASSERT_EQ(runBlocksync({}, env).status, 0);
  auto first = readMetrics(file);
  EXPECT_EQ(first["blocksync_last_exit_status" + set], "0");
  EXPECT_EQ(first["blocksync_last_success_timestamp_seconds" + set],
            first["blocksync_last_run_timestamp_seconds" + set]);
  EXPECT_EQ(first["blocksync_last_good_run_timestamp_seconds" + set],
            first["blocksync_last_run_timestamp_seconds" + set]);
  EXPECT_EQ(first["blocksync_addresses{config=\"none\"}"], "6");
  const std::pair<const char*, const char*> kinds[] = {
      {"ipv4", "2"}, {"ipv6", "1"}, {"ipv4_cidr", "1"}, {"ipv6_cidr", "1"}, {"not_address", "1"}};
  for (const auto& [kind, count] : kinds) EXPECT_EQ(first[entries(kind)], count) << kind;
  EXPECT_TRUE(std::regex_match(first["blocksync_request_bytes" + set], std::regex("[1-9][0-9]*")));
  EXPECT_TRUE(std::regex_match(first["blocksync_run_duration_seconds" + set],
                               std::regex("[0-9]+\\.[0-9]{3}")));
  EXPECT_EQ(first["blocksync_list_empty" + set], "0");
  // Thirteen series in all, so no stray or duplicated series slips in unnoticed.
  EXPECT_EQ(first.size(), 13u);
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
    // The pause lets the last run's timestamp rise above the first's, which EXPECT_GT checks
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runBlocksync(step.args, *step.env).status, step.status);
  }
  // The set series ends on the unreadable list (status 3) but keeps both success timestamps from
  // the first run; the delete has its own del series.
  auto later = readMetrics(file);
  EXPECT_EQ(later["blocksync_last_exit_status" + set], "3");
  EXPECT_EQ(later["blocksync_last_exit_status" + del], "0");
  for (const char* kept :
       {"blocksync_last_success_timestamp_seconds", "blocksync_last_good_run_timestamp_seconds"})
    EXPECT_EQ(later[kept + set], first[kept + set]) << kept << " kept from the last success";
  EXPECT_GT(std::stod(later["blocksync_last_run_timestamp_seconds" + set]),
            std::stod(first["blocksync_last_run_timestamp_seconds" + set]));
  EXPECT_EQ(later["blocksync_last_success_timestamp_seconds" + del],
            later["blocksync_last_run_timestamp_seconds" + del]);

  // An empty list ran well, though it sent nothing; then a dry run, which
  // sends nothing and records nothing.
  EXPECT_EQ(runBlocksync({}, env).status, 4);
  auto empty = readMetrics(file);
  EXPECT_EQ(empty["blocksync_last_exit_status" + set], "4");
  EXPECT_EQ(empty["blocksync_last_good_run_timestamp_seconds" + set],
            empty["blocksync_last_run_timestamp_seconds" + set]);
  EXPECT_EQ(empty["blocksync_last_success_timestamp_seconds" + set],
            first["blocksync_last_success_timestamp_seconds" + set]);
  EXPECT_EQ(empty[entries("ipv4")], "0");
  // The file is read whole before the dry run, which must leave it byte for byte the same.
  const std::string before = readFile(file);
  redis->push(kSmallList);
  EXPECT_EQ(runBlocksync({"--dry-run"}, env).status, 0);
  EXPECT_EQ(readFile(file), before);

  // Settings that are wrong are recorded where the environment names the
  // file, under the name of the settings file.
  EXPECT_EQ(runBlocksync({"-c", dir + "/shop.conf"}, env).status, 5);
  EXPECT_EQ(readMetrics(file)["blocksync_last_exit_status{config=\"shop\",mode=\"set\"}"], "5");

  // A file that cannot be written is a warning; the run is what it was.
  Env unwritable = env;
  // The parent directory does not exist, so the write fails; the run still succeeds with its own
  // output and status.
  unwritable["BLOCKSYNC_METRICS_FILE"] = dir + "/missing/blocksync.prom";
  RunResult r = runBlocksync({}, unwritable);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
  EXPECT_EQ(r.err, "warning: the metrics file " + dir +
                       "/missing/blocksync.prom was not written: No such file or directory\n");
  // The only entry in the directory is blocksync.prom, as shop.conf was never made: no temporary
  // file remains from the failed write.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1)
      << "no temporary file left behind";
}

// A path that is not a regular file is never replaced: renamed over, a
// device would become a plain file for the whole host.
TEST_F(Metrics, LeaveAnythingButARegularFileAlone) {
  // A FIFO, a directory and a symbolic link are always made; a character device only when running
  // as root, since only root may create one.
  TempDir temp;
  const std::string& dir = temp.path;
  ASSERT_EQ(mkfifo((dir + "/fifo.prom").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir + "/folder.prom").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/null", (dir + "/link.prom").c_str()), 0);
  const bool root = geteuid() == 0;
  if (root) {
    // Only made when running as root; without root the lstat below fails and the case is skipped.
    ASSERT_EQ(mknod((dir + "/null.prom").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  }
  Stub stub;
  redis->push(kSmallList);
  const std::string link = "it is a symbolic link, which is left as it is";
  const std::string other = "it is not a regular file, and is left as it is";
  const std::pair<std::string, std::string> paths[] = {
      {"null.prom", other}, {"link.prom", link}, {"folder.prom", other}, {"fifo.prom", other}};
  for (const auto& [name, why] : paths) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    // lstat, not stat, so the link itself is checked and not /dev/null behind it.
    struct stat before;
    if (lstat(path.c_str(), &before) != 0) continue;  // the device needs root
    Env env = baseEnv(stub, redis->port);
    env["BLOCKSYNC_METRICS_FILE"] = path;
    RunResult r = runBlocksync({}, env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "warning: the metrics file " + path + " was not written: " + why + "\n");
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // Same mode and same inode afterwards: the path was neither replaced by a rename nor changed
    // in type.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    // The dry run says so too, before a timer runs.
    RunResult dry = runBlocksync({"--dry-run"}, env);
    EXPECT_EQ(dry.err, "warning: the metrics file " + path + " was not written: " + why + "\n");
  }
  // Only the paths made above remain: four with the device, three without.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), root ? 4 : 3)
      << "no temporary file left behind";
}

// A stop while the file is written: the line says so, the old file stays,
// and the temporary file goes.
TEST_F(Metrics, AStopDuringTheWriteLeavesNoTemporaryFile) {
  // The old contents stand in for an earlier run's file; after the stop they must be unchanged.
  TempDir temp;
  const std::string file = temp.path + "/blocksync.prom";
  writeFile(file, "# an earlier run's\n");
  Stub stub;
  Env env = baseEnv(stub, redis->port);
  env["BLOCKSYNC_METRICS_FILE"] = file;
  redis->push(kSmallList);
  // The write's fsync is held for eight seconds and the signal comes after three, so the stop
  // lands during the write of the metrics file.
  RunResult r =
      runBlocksync({}, env, {.signal = SIGTERM, .signalAfterSeconds = 3, .fsyncDelaySeconds = 8});
  // The tool must die of the signal itself, so the parent sees SIGTERM and not an exit status.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.err, "blocksync: stopped by SIGTERM while writing the metrics file " + file + "\n");
  EXPECT_EQ(readFile(file), "# an earlier run's\n");
  // One entry left: the old file and no temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path), {}), 1)
      << "a temporary file was left behind";
}

// node_exporter, as its own user, reads the files of two settings at once:
// the config label keeps their series apart.
TEST_F(Metrics, AreReadByNodeExporterForEverySettingsFile) {
  // Two settings files, shop and sock, each write their own .prom file into one directory that
  // node_exporter's textfile collector reads.
  TempDir temp;
  const std::string& dir = temp.path;
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // node_exporter's user reads it
  Stub stub;
  redis->push(kSmallList);
  for (const char* name : {"shop", "sock"}) {
    Env env = baseEnv(stub, redis->port);
    // Empty settings files: only their names matter, giving each run its config label.
    writeFile(dir + "/" + name + ".conf", "");
    env["BLOCKSYNC_METRICS_FILE"] = dir + "/" + name + ".prom";
    ASSERT_EQ(runBlocksync({"-c", dir + "/" + name + ".conf"}, env).status, 0);
  }

  const int port = freePort();
  std::vector<std::string> argv = {"prometheus-node-exporter",
                                   "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                   "--collector.disable-defaults", "--collector.textfile",
                                   "--collector.textfile.directory=" + dir};
  // As root, node_exporter is started as the prometheus user with no extra groups, to show the
  // files are readable by another user.
  if (geteuid() == 0)
    argv.insert(argv.begin(),
                {"setpriv", "--reuid=prometheus", "--regid=prometheus", "--clear-groups", "--"});
  Child exporter(argv, {"PATH=/usr/bin:/bin"}, tempDir());
  std::string scraped;
  // Up to 100 tries 50 ms apart, about five seconds, for the exporter to start answering.
  for (int attempt = 0; attempt < 100 && scraped.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    scraped = httpGet(port, "/metrics");
  }
  ASSERT_NE(scraped, "") << "node_exporter did not answer: " << readFile(exporter.errPath);
  // A scrape error of 0 means every file in the directory parsed.
  EXPECT_NE(scraped.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << scraped;
  for (const char* name : {"shop", "sock"}) {
    const std::string config = std::string("config=\"") + name + "\"";
    for (const std::string& line : {"\nblocksync_last_exit_status{" + config + ",mode=\"set\"} 0\n",
                                    "\nblocksync_addresses{" + config + "} 2\n",
                                    "\nblocksync_entries{" + config + ",kind=\"ipv4\"} 2\n"})
      EXPECT_NE(scraped.find(line), std::string::npos) << line;
  }
}

using DryRun = WithRedis;

// Eleven entries. Indexes 4, 5, 6, 7, 9 and 10 are not addresses: a word, a trailing space, two
// joined by a comma, an empty string, a prefix past /32, and an escape sequence, which is printed
// escaped. Index 8 repeats index 0. Each gets a warning on standard error, and nothing is sent or
// deleted.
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
  RunResult journal =
      runBlocksync({"--dry-run"}, baseEnv(stub, redis->port), {.journal = JournalStreams::kStderr});
  // Under the journal, the warnings carry priority <4>.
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
  // The twelve "x" sit at indexes 2,702 to 2,713. All twelve are not addresses, but only ten are
  // listed, the tenth at 2,711, so "... and 2 more" follows; the eleven after the first are also
  // duplicates.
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

// A stop by a signal (systemd's TimeoutStartSec= or cron's timeout send
// SIGTERM) says what the run was waiting for, and in delete mode what it
// leaves: the list is kept until DEL went out, and may be gone after.
TEST(Stopped, SaysWhatTheRunWasWaitingForAndDiesOfTheSignal) {
  // A real Redis with the large list, used only by cases that stop before DEL.
  Redis redis;
  redis.push(kLargeList);
  // Accepts the connection and never answers, for up to 30 seconds.
  auto silent = [](Peer& peer, int fd) { peer.holdOpen(fd, 30); };
  // A 200 whose body drips a byte a second.
  auto dripping = [](Peer& peer, int fd) {
    if (readRequestHead(peer, fd).empty() ||
        !writeAll(peer, fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"))
      return;
    // One byte a second of the 100 promised, so the body is still arriving when the signal comes.
    while (peer.hold(1) && writeAll(peer, fd, "x")) {
    }
  };
  // A Redis that takes SELECT and then never answers DEL.
  auto slowDelete = [](Peer& peer, int fd) {
    // Answers +OK to every command but DEL, so the tool has sent DEL and waits for its reply when
    // stopped.
    CommandReader reader{peer, fd, ""};
    std::vector<std::string> command;
    while (reader.next(&command))
      if (command.at(0) != "DEL" && !writeAll(peer, fd, "+OK\r\n")) return;
  };
  // Each peer is its own server with its own port, so all six cases can run at once.
  Peer api(silent), silentRedis(silent), drip(dripping), lateDel(slowDelete);
  Stub stub({"text", "text"});
  struct Case {
    const char* name;
    int signal;
    std::vector<std::string> args;
    Env env;
    std::string err;
  };
  auto stopped = [](const char* signal, const std::string& what) {
    return std::string("blocksync: stopped by ") + signal + " while " + what + "\n";
  };
  const std::string atApi = "waiting for the API at " + api.endpoint();
  const std::string redisAt = "waiting for Redis at " + silentRedis.endpoint();
  const std::string withdrawn = ": the blacklist was withdrawn, and the list \"block\" ";
  const Case cases[] = {
      {"the API, delete mode",
       SIGTERM,
       {"del"},
       baseEnv(api.endpoint(), redis.port),
       stopped("SIGTERM", atApi)},
      {"the API, set mode",
       SIGINT,
       {},
       baseEnv(api.endpoint(), redis.port),
       stopped("SIGINT", atApi)},
      {"Redis, reading the list",
       SIGHUP,
       {},
       baseEnv(stub, silentRedis.port),
       stopped("SIGHUP", redisAt)},
      {"the body of a 200 in delete mode",
       SIGTERM,
       {"del"},
       baseEnv(drip.endpoint(), redis.port),
       stopped("SIGTERM", "reading the answer of the API at " + drip.endpoint() + withdrawn +
                              "was not deleted")},
      {"Redis, before DEL",
       SIGTERM,
       {"del"},
       baseEnv(stub, silentRedis.port),
       stopped("SIGTERM", redisAt + withdrawn + "was not deleted")},
      {"Redis, after DEL",
       SIGTERM,
       {"del"},
       baseEnv(stub, lateDel.port),
       stopped("SIGTERM",
               "waiting for Redis at " + lateDel.endpoint() + withdrawn + "may have been deleted")},
  };
  // Each lambda keeps a reference to its case; cases outlives runTogether, which runs all six
  // together, each signalled after three seconds.
  std::vector<std::function<RunResult()>> runs;
  for (const Case& c : cases)
    runs.push_back([&c] {
      return runBlocksync(c.args, c.env, {.signal = c.signal, .signalAfterSeconds = 3});
    });
  std::vector<RunResult> results = runTogether(runs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const RunResult& r = results[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.signal, c.signal) << "the parent must see the signal";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Against the real Redis only the API waits and the dripping body are stopped, both before DEL,
  // so the list must still be there.
  EXPECT_TRUE(redis.blockExists()) << "a stop before DEL keeps the list";
}

// The dry run opens the connection the real run would, through the proxy
// and its tunnel, TLS and the certificate included, and closes it before
// sending anything; where that fails it ends as the real run would, after
// its report.
TEST_F(DryRun, OpensTheConnectionTheRunWouldAndSendsNothing) {
  // The stub speaks TLS with a certificate made for this test. One proxy opens CONNECT tunnels,
  // the other refuses every tunnel with a 403.
  TempDir temp;
  const std::string pem = makeCertificate(temp.path);
  Stub stub({}, {"--tls", pem});
  ProxyPeer tunnel;
  ProxyPeer refusing("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
  const std::string where = "127\\.0\\.0\\.1:" + std::to_string(stub.port);
  struct Case {
    std::string name;
    Env extra;
    int status;
    std::string api, proxy;  // the report's lines, regexes
    std::string err;         // a regex; "" for nothing
  };
  const Case cases[] = {
      {"a private CA the settings do not name",
       {},
       1,
       "not reached",
       "none",
       "fetch: TLS with " + where + ": certificate verify failed \\([^)]*\\)"},
      {"the CA named",
       {{"BLOCKSYNC_CA_FILE", temp.path + "/cert.pem"}},
       0,
       "connected, its certificate verified, closed before sending",
       "none",
       ""},
      {"through a tunnel",
       {{"BLOCKSYNC_CA_FILE", temp.path + "/cert.pem"}, {"https_proxy", tunnel.url()}},
       0,
       "connected, its certificate verified, closed before sending",
       tunnel.peer.endpoint() + " \\(https_proxy\\), through a CONNECT tunnel",
       ""},
      {"a proxy that refuses the tunnel",
       {{"BLOCKSYNC_CA_FILE", temp.path + "/cert.pem"}, {"BLOCKSYNC_HTTPS_PROXY", refusing.url()}},
       1,
       "not reached",
       refusing.peer.endpoint() + " \\(BLOCKSYNC_HTTPS_PROXY\\), through a CONNECT tunnel",
       "fetch: the proxy " + refusing.peer.endpoint() + " refused the tunnel to " + where +
           ": HTTP 403 Forbidden"},
      {"nothing listening",
       {{"BLOCKSYNC_ENDPOINT", "127.0.0.1:1"}},
       1,
       "not reached",
       "none",
       "fetch: cannot connect to 127\\.0\\.0\\.1:1: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = baseEnv(stub, redis->port);
    for (const auto& [name, value] : c.extra) env[name] = value;
    // A dry run in delete mode, so Redis is not contacted and only the API's connection is tried.
    RunResult r = runBlocksync({"-n", "del"}, env);
    EXPECT_EQ(r.status, c.status);
    // Anchored by "$", these must be the report's last three lines, printed even when the
    // connection fails.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nproxy: " + c.proxy + "\napi: " + c.api +
                                                    "\nsigned request: [0-9,]+ bytes\n$")))
        << r.out;
    if (c.err.empty())
      EXPECT_EQ(r.err, "");
    else
      expectFetchLine(r.err, c.err);
  }
  // Every case, connected or not, must have closed the connection without sending a request.
  EXPECT_TRUE(stub.requests().empty()) << "a dry run sent a request";
}

}  // namespace
