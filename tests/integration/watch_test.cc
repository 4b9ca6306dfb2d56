// The watcher: a change to the list starts a run that publishes it; bursts
// make one run, a change during a run one more; a server that does not
// announce changes is said, and the watcher ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "harness.h"

namespace {

// A Redis that announces changes to lists, as the watcher needs.
RedisOptions announcing() { return RedisOptions{.args = {"--notify-keyspace-events", "Klg"}}; }

// The entries of the last request that carried a list, "" when none did.
std::string lastList(Stub& stub) {
  auto requests = stub.requests();
  return requests.empty() ? "" : requests.back().value("ipList", "");
}

TEST(Watch, OneChangeGivesOnePublishCarryingIt) {
  Redis redis(announcing());
  Stub stub;
  TempDir temp;
  const std::string metrics = temp.path + "/watch.prom";
  Watcher watcher(baseEnv(stub, redis.port), {"--metrics-file", metrics});
  ASSERT_TRUE(watcher.said("watching __keyspace@6__:block", 20)) << watcher.err();
  redis.push({"192.0.2.7"});
  EXPECT_TRUE(waitFor([&] { return stub.requests().size() == 1; }, 10)) << watcher.err();
  EXPECT_EQ(lastList(stub), reported("192.0.2.7"));
  // Nothing more changed, so nothing more is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(stub.requests().size(), 1u) << watcher.err();
  const std::string text = readFile(metrics);
  for (const char* series : {"blocksync_watch_connected{config=\"none\"} 1\n",
                             "blocksync_watch_runs_total{config=\"none\"} 1\n",
                             "blocksync_watch_losses_total{config=\"none\"} 0\n"})
    EXPECT_NE(text.find(series), std::string::npos) << series << " not in:\n" << text;
}

TEST(Watch, ABurstMakesOneRunAndAChangeDuringARunOneMore) {
  Redis redis(announcing());
  // The first run's answer comes after 2 s, while the list changes again.
  Stub stub({"pause:2000"});
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_WATCH_SETTLE_MS"] = "200";
  env["BLOCKSYNC_WATCH_MIN_INTERVAL_MS"] = "500";
  Watcher watcher(env);
  ASSERT_TRUE(watcher.said("watching", 20)) << watcher.err();
  // A hundred changes in well under the settle time.
  std::vector<std::string> burst;
  for (int i = 0; i < 100; ++i) {
    burst.push_back("198.51.100." + std::to_string(i));
    redis.push({burst.back()});
  }
  ASSERT_TRUE(waitFor([&] { return stub.requests().size() == 1; }, 10)) << watcher.err();
  EXPECT_EQ(lastList(stub), reported(join(burst)));
  // The run is waiting for its answer: this change is the next run's.
  redis.push({"203.0.113.9"});
  burst.push_back("203.0.113.9");
  EXPECT_TRUE(waitFor([&] { return stub.requests().size() == 2; }, 10)) << watcher.err();
  EXPECT_EQ(lastList(stub), reported(join(burst)));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(stub.requests().size(), 2u) << "changes made more runs than they needed";
}

// An emptied list is a change too: with the opt-in, the run it starts
// withdraws the blacklist once, and nothing follows.
TEST(Watch, AnEmptiedListIsWithdrawnOnceWhenAsked) {
  Redis redis(announcing());
  Stub stub;
  TempDir temp;
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_STATE_FILE"] = temp.path + "/state";
  env["BLOCKSYNC_WITHDRAW_WHEN_EMPTY"] = "yes";
  Watcher watcher(env);
  ASSERT_TRUE(watcher.said("watching", 20)) << watcher.err();
  redis.push({"192.0.2.5"});
  ASSERT_TRUE(waitFor([&] { return stub.requests().size() == 1; }, 10)) << watcher.err();
  redis.command({"LPOP", "block"});
  ASSERT_TRUE(waitFor([&] { return stub.requests().size() == 2; }, 10)) << watcher.err();
  EXPECT_EQ(stub.requests().back()["params"]["Action"], "BatchDeleteDcdnDomainConfigs");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(stub.requests().size(), 2u) << watcher.err();
  EXPECT_EQ(readFile(temp.path + "/state"), "published 0\n");
}

// Every way the tool reaches Redis, the watcher does too: TLS here, and
// Sentinel through a failover, after which it follows the new master.
TEST(Watch, FollowsTlsAndASentinelFailover) {
  TestPki pki;
  Redis tls(RedisOptions{.args = {"--notify-keyspace-events", "Klg", "--tls-port", "{TLS_PORT}",
                                  "--tls-cert-file", pki.cert("server"), "--tls-key-file",
                                  pki.key("server"), "--tls-ca-cert-file", pki.ca(),
                                  "--tls-auth-clients", "no"}});
  Stub stub;
  Env env = baseEnv(stub, 0);
  env["BLOCKSYNC_REDIS_HOST"] = "rediss://127.0.0.1:" + std::to_string(tls.tlsPort);
  env["BLOCKSYNC_REDIS_CA_FILE"] = pki.ca();
  {
    Watcher watcher(env);
    ASSERT_TRUE(watcher.said("watching", 20)) << watcher.err();
    tls.push({"192.0.2.1"});
    EXPECT_TRUE(waitFor([&] { return lastList(stub) == "192.0.2.1"; }, 10)) << watcher.err();
  }

  SentinelGroup group(announcing().args);
  Redis &master = group.master, &replica = group.replica, &sentinel = group.sentinel;
  ASSERT_TRUE(group.foundReplica()) << "the sentinel did not find the replica";
  Env named = baseEnv(stub, 0);
  named.erase("BLOCKSYNC_REDIS_HOST");
  named["BLOCKSYNC_REDIS_SENTINELS"] = "127.0.0.1:" + std::to_string(sentinel.port);
  named["BLOCKSYNC_REDIS_MASTER"] = "main";
  Watcher watcher(named);
  ASSERT_TRUE(watcher.said("watching", 20)) << watcher.err();
  master.push({"192.0.2.2"});
  EXPECT_TRUE(waitFor([&] { return lastList(stub) == "192.0.2.2"; }, 10)) << watcher.err();
  ASSERT_TRUE(waitFor([&] { return replica.blockExists(); }, 10)) << "not replicated";
  Reply failover = sentinel.command({"SENTINEL", "FAILOVER", "main"});
  ASSERT_TRUE(failover && failover->type == REDIS_REPLY_STATUS);
  ASSERT_TRUE(
      waitFor([&] { return namedPort(sentinel) == replica.port && role(replica) == "master"; }, 30))
      << "no failover";
  ASSERT_TRUE(watcher.said("at master 127.0.0.1:" + std::to_string(replica.port), 40))
      << watcher.err();
  replica.push({"192.0.2.3"});
  EXPECT_TRUE(waitFor([&] { return lastList(stub) == "192.0.2.2,192.0.2.3"; }, 10))
      << watcher.err();
}

// Without keyspace notifications for lists the watcher would see nothing:
// it says which setting to change and ends, whatever else the server has.
TEST(Watch, AServerThatDoesNotAnnounceChangesIsSaid) {
  // What is set, and how the server shows it back.
  const std::pair<const char*, const char*> cases[] = {{"", ""}, {"Kg", "gK"}, {"El", "lE"}};
  for (const auto& [set, shown] : cases) {
    SCOPED_TRACE(set);
    Redis redis(RedisOptions{.args = {"--notify-keyspace-events", set}});
    Stub stub;
    Watcher watcher(baseEnv(stub, redis.port));
    EXPECT_EQ(watcher.ended(20), 3) << watcher.err();
    EXPECT_NE(watcher.err().find("notify-keyspace-events is \"" + std::string(shown) +
                                 "\", so the server does not announce changes to the list: "
                                 "it needs K and l"),
              std::string::npos)
        << watcher.err();
    EXPECT_TRUE(stub.requests().empty());
  }
}

// A lost server is waited for, and the loss said once, not at every retry.
TEST(Watch, ALostServerIsSaidOnce) {
  Redis redis(announcing());
  Stub stub;
  Watcher watcher(baseEnv(stub, redis.port));
  ASSERT_TRUE(watcher.said("watching", 20)) << watcher.err();
  redis.stop();
  ASSERT_TRUE(watcher.said("watch: lost the list's changes", 40)) << watcher.err();
  // Retries at 1, 2 and 4 s, each failing.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const std::string err = watcher.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << "a loss was said more than once:\n"
                                                         << err;
}

}  // namespace
