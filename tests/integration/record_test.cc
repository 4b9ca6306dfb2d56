// blocksync-record as the metrics drop-in runs it after a unit's run:
// systemd's result added, a run the tool could not record recorded, the file
// published for node_exporter, and refused beside another unit's file for the
// same settings file and mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

struct Recorded {
  // -1 unless the child exited normally.
  int status = -1;
  std::string err;
};

// Runs the recorder with the unit, state file and exporter directory as arguments and env as its
// environment, waiting up to 10 s for it to exit.
Recorded record(const std::string& unit, const std::string& stateFile, const std::string& dir,
                const std::vector<std::string>& env) {
  TempDir io;
  Child child({recordBinary(), unit, stateFile, dir}, env, io.path);
  int wstatus = 0;
  EXPECT_TRUE(waitFor([&] { return waitpid(child.pid, &wstatus, WNOHANG) == child.pid; }, 10));
  // Set to -1 once the child has been reaped, so child no longer refers to that process.
  child.pid = -1;
  return {WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, readFile(child.errPath)};
}

bool holds(const std::string& text, const std::string& line) {
  // Matches whole lines only. In "a\nb\n", "b" is found but "a", the first line, is not, since no
  // newline precedes it.
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(Record, AddsSystemdsResultAndPublishes) {
  TempDir state, exporter;
  const std::string tool = state.path + "/metrics.prom";
  writeFile(tool,
            "blocksync_last_exit_status{config=\"shop\",mode=\"set\"} 0\n"
            "blocksync_entries{config=\"shop\",kind=\"ipv4\"} 2\n");
  const std::vector<std::string> success = {"SERVICE_RESULT=success", "EXIT_CODE=exited",
                                            "EXIT_STATUS=0"};
  // The unit blocksync@shop carries config shop and mode set, which the published labels below
  // expect.
  Recorded r = record("blocksync@shop", tool, exporter.path, success);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string published = readFile(exporter.path + "/blocksync@shop.prom");
  EXPECT_TRUE(
      holds(published, "blocksync_unit_result{config=\"shop\",mode=\"set\",result=\"success\"} 1"))
      << published;
  EXPECT_TRUE(holds(published, "blocksync_last_exit_status{config=\"shop\",mode=\"set\"} 0"));
  EXPECT_EQ(readFile(tool), published) << "the state file keeps what was published";
  struct stat info;
  ASSERT_EQ(stat((exporter.path + "/blocksync@shop.prom").c_str(), &info), 0);
  // The mask drops the file-type bits so that only the permission bits are compared with 0644.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // The same settings file's withdrawal unit publishes beside it; its
  // check unit records nothing.
  TempDir delState;
  r = record("blocksync-del@shop", delState.path + "/metrics.prom", exporter.path, success);
  EXPECT_EQ(r.status, 0) << r.err;
  r = record("blocksync-check@shop", delState.path + "/none.prom", exporter.path, success);
  EXPECT_EQ(r.status, 0) << r.err;
  // The check unit gives an empty read, meaning nothing was published for it.
  EXPECT_EQ(readFile(exporter.path + "/blocksync-check@shop.prom"), "");
}

TEST(Record, RecordsARunTheToolCouldNot) {
  TempDir state, exporter;
  struct Case {
    std::string name, code, status, result;
    std::string expected;  // the exit status recorded
  };
  // A signal's expected status is 128 plus its number: TERM (15) gives 143 and KILL (9) gives 137,
  // while a plain exit keeps its own code, 243.
  const Case cases[] = {
      {"stopped by the unit's time-out", "killed", "TERM", "timeout", "143"},
      {"a credential missing", "exited", "243", "exit-code", "243"},
      {"killed outright", "killed", "KILL", "signal", "137"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one state file and one published file, so each run must replace the previous
    // result. The success check below confirms that no earlier line survives.
    const std::string file = state.path + "/metrics.prom";
    Recorded r =
        record("blocksync-del@tls", file, exporter.path,
               {"SERVICE_RESULT=" + c.result, "EXIT_CODE=" + c.code, "EXIT_STATUS=" + c.status});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string published = readFile(exporter.path + "/blocksync-del@tls.prom");
    EXPECT_TRUE(
        holds(published, "blocksync_last_exit_status{config=\"tls\",mode=\"del\"} " + c.expected))
        << published;
    EXPECT_TRUE(holds(published, "blocksync_unit_result{config=\"tls\",mode=\"del\",result=\"" +
                                     c.result + "\"} 1"));
    EXPECT_EQ(published.find("result=\"success\""), std::string::npos);
  }
}

// Two files that speak for one settings file in one mode would make
// node_exporter drop both: the second is refused, saying which is first.
TEST(Record, RefusesASecondFileForOneSettingsFile) {
  TempDir state, exporter;
  // This file already carries config blocksync with mode set, the pair that blocksync@blocksync
  // would publish. other.prom has no such labels.
  writeFile(exporter.path + "/blocksync.prom",
            "blocksync_last_exit_status{config=\"blocksync\",mode=\"set\"} 0\n");
  writeFile(exporter.path + "/other.prom", "node_something 1\n");
  Recorded r = record("blocksync@blocksync", state.path + "/metrics.prom", exporter.path,
                      {"SERVICE_RESULT=success", "EXIT_CODE=exited", "EXIT_STATUS=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "blocksync-record: blocksync@blocksync.prom not published: blocksync.prom already "
            "carries config=\"blocksync\" mode=\"set\", so two units run one settings file; keep "
            "one of them\n");
  EXPECT_EQ(readFile(exporter.path + "/blocksync@blocksync.prom"), "");

  // A missing exporter directory also exits with 1, naming the full target path in the message.
  r = record("blocksync@x", state.path + "/metrics.prom", exporter.path + "/missing",
             {"SERVICE_RESULT=success", "EXIT_CODE=exited", "EXIT_STATUS=0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("blocksync-record: " + exporter.path +
                                "/missing/blocksync@x.prom not published: "))
      << r.err;
}

}  // namespace
