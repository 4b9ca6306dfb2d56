// Faults around the one request: slow or huge answers, refusals, and Redis
// going away mid-run.
#include <gtest/gtest.h>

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

TEST(Fault, AnAnswerOfTensOfMegabytesIsPrintedWhole) {
  Stub stub({"big:40"});
  RunResult r = runBlocksync({"del"}, baseEnv(stub, freePort()), 60);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_GT(r.out.size(), 40u << 20);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_TRUE(nlohmann::json::parse(r.out, nullptr, false).is_object())
      << "the printed body is cut or altered";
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

// Each byte of "<" grows to dozens on its way into the signed URL; a list
// that cannot be built in the memory there is ends cleanly, sending nothing.
TEST(Fault, AListTooLargeForTheMemoryEndsWithAReason) {
  if (std::getenv("BLOCKSYNC_TEST_SANITIZED"))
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
