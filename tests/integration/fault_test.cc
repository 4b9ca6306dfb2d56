// Faults around the one request: slow or huge answers, refusals, and Redis
// going away mid-run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

TEST(Fault, RedisKilledBetweenTheRequestAndTheDeletion) {
  Redis redis;
  redis.push({"1.2.3.4"});
  Stub stub({"pause:1500"});
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    redis.stop();
  });
  RunResult r = runBlocksync({"del"}, baseEnv(stub, redis.port));
  killer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
  EXPECT_TRUE(r.err.starts_with(kNotDeleted + "redis error ")) << r.err;
}

TEST(Fault, ALongPauseBeforeTheAnswerIsWaitedOut) {
  Stub stub({"pause:4000"});
  RunResult r = runBlocksync({"del"}, baseEnv(stub, freePort()), 30);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GE(r.seconds, 4.0);
}

// A 200 of 64 MiB, under the plain pass's 512 MB address
// space: the withdrawal was accepted, so the list goes and the run ends 0,
// printing what it kept and saying where it cut, its metrics written.
TEST(Fault, AHugeAcceptanceIsCutPrintedAndSaid) {
  Redis redis;
  redis.push({"1.2.3.4"});
  Stub stub({"big:64"});
  TempDir temp;
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_METRICS_FILE"] = temp.path + "/blocksync.prom";
  RunResult r = runBlocksync({"del"}, env, 60);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), (size_t{8} << 20) + 1);
  EXPECT_TRUE(r.out.starts_with("{")) << "the printed body is not the answer's start";
  EXPECT_EQ(r.err,
            "warning: the answer's body was cut at 8,388,608 bytes; the rest was not read\n");
  EXPECT_FALSE(redis.blockExists());
  EXPECT_NE(readFile(env["BLOCKSYNC_METRICS_FILE"])
                .find("blocksync_last_exit_status{config=\"none\",mode=\"del\"} 0"),
            std::string::npos);
}

TEST(Fault, ARequestLineTheServerRefusesKeepsTheList) {
  Redis redis;
  std::vector<std::string> entries(2000, "203.0.113.200");
  redis.push(entries);
  Stub stub({}, {"--max-request-line", "8192"});
  Env env = baseEnv(stub, redis.port);
  RunResult set = runBlocksync({}, env);
  EXPECT_EQ(set.status, 2);
  EXPECT_EQ(set.out, "\n");  // the refusal's HTML body carries no code
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["status"], 414);
  EXPECT_TRUE(redis.blockExists());
}

// A task limit (TasksMax=, a pids cgroup) that leaves no room for the
// thread a name lookup runs on: the lookup fails like any other, in each
// mode as a failure of Redis there is.
TEST(Fault, ATaskLimitIsALookupFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as another user";
  if (toolSanitized()) GTEST_SKIP() << "the sanitizers' own threads need the room the limit takes";
  Redis redis;
  Stub stub;
  TempDir temp;
  ASSERT_EQ(chmod(temp.path.c_str(), 0777), 0);
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_REDIS_HOST"] = "localhost:" + std::to_string(redis.port);
  env["BLOCKSYNC_METRICS_FILE"] = temp.path + "/blocksync.prom";
  const RunOptions limited = {.asUser = 65534, .maxProcesses = 1};
  const std::string cannot = "redis error localhost:" + std::to_string(redis.port) +
                             ": cannot resolve localhost: no thread could be started for the "
                             "lookup (Resource temporarily unavailable)";

  redis.push({"1.2.3.4"});
  RunResult set = runBlocksync({}, env, limited);
  EXPECT_EQ(set.status, 3) << set.err;
  EXPECT_EQ(set.out, cannot + "\n");
  EXPECT_TRUE(stub.requests().empty());

  RunResult del = runBlocksync({"del"}, env, limited);
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(isRequestIdLine(del.out)) << del.out;
  EXPECT_EQ(del.err, "warning: the list \"block\" was not deleted: " + cannot + "\n");
  EXPECT_TRUE(redis.blockExists());
  const std::string metrics = readFile(env["BLOCKSYNC_METRICS_FILE"]);
  EXPECT_NE(metrics.find("blocksync_last_exit_status{config=\"none\",mode=\"set\"} 3"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("blocksync_list_kept{config=\"none\",mode=\"del\"} 1"), std::string::npos)
      << metrics;
}

// Each byte of "<" grows to dozens on its way into the signed URL; a list
// that cannot be built in the memory there is ends cleanly, sending nothing.
TEST(Fault, AListTooLargeForTheMemoryEndsWithAReason) {
  if (toolSanitized())
    GTEST_SKIP() << "needs the address-space limit, under which sanitizers cannot run";
  Redis redis;
  redis.push(std::vector<std::string>(20, std::string(1 << 20, '<')));
  Stub stub;
  RunResult r = runBlocksync({}, baseEnv(stub, redis.port), 60);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fetch: out of memory while building the request\n");
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
