// The time guards at their full length: a dead or stalled peer, for small
// and large requests, a proxy that never stops talking, a host that never
// accepts, and a resolver that never answers. Minutes long, so every case
// runs at once, and the test runs beside the rest of the suite. (The head
// bound, four minutes, is tested in-process against a clock the test moves.)
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"
#include "peers.h"

namespace {

TEST(TimeGuards, ADeadOrStalledPeerEndsTheRun) {
  Redis redis;
  redis.push(kSmallList);
  Redis largeRedis;
  largeRedis.push(kLargeList);
  auto silent = [](Peer& peer, int fd) {
    if (!readRequestHead(peer, fd).empty()) peer.holdOpen(fd, 600);
  };
  auto headOnly = [](Peer& peer, int fd) {
    if (!readRequestHead(peer, fd).empty() &&
        writeAll(peer, fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"))
      peer.holdOpen(fd, 600);
  };
  // A proxy whose answer to CONNECT never ends its head: a field line
  // every half second.
  auto endlessAnswer = [](Peer& peer, int fd) {
    if (readRequestHead(peer, fd).empty() ||
        !writeAll(peer, fd, "HTTP/1.1 200 Connection established\r\n"))
      return;
    while (peer.hold(0.5) && writeAll(peer, fd, "X-Wait: a little longer\r\n")) {
    }
  };
  Peer silentShort(silent), silentLong(silent), silentDelete(silent), slowBody(headOnly);
  Peer proxy(endlessAnswer);
  FullListener full;
  DeadResolver resolver;
  struct Case {
    const char* name;
    std::string endpoint;
    Redis* redis;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a regex
    double minSeconds, maxSeconds;
    std::string proxy{};  // https_proxy, if any
    std::string resolvConf{};
    RunResult result{};
  };
  const std::string stalled = "fetch: 127\\.0\\.0\\.1:[0-9]+: no data sent or received for 120 s";
  Case cases[] = {
      {"silent, a small request", silentShort.endpoint(), &redis, {}, 1, "", stalled, 119, 130},
      {"silent, a large request", silentLong.endpoint(), &largeRedis, {}, 1, "", stalled, 119, 130},
      {"silent, delete mode", silentDelete.endpoint(), &redis, {"del"}, 1, "", stalled, 119, 130},
      // Past the final head, the stall cuts the body short.
      {"body stalls", slowBody.endpoint(), &redis, {}, 0, "abc\n", "", 119, 130},
      {"no connection",
       full.endpoint(),
       &redis,
       {"del"},
       1,
       "",
       "fetch: connecting to " + full.endpoint() + " took longer than 30 s",
       29,
       35},
      // The proxy's whole answer to CONNECT is inside the connect bound.
      {"a proxy whose answer never ends",
       "https://127.0.0.1:9",
       &redis,
       {"del"},
       1,
       "",
       "fetch: connecting to 127\\.0\\.0\\.1:9 through the proxy " + proxy.endpoint() +
           " took longer than 30 s",
       29,
       35,
       proxy.url()},
      // So is the name lookup, however the resolver behaves.
      {"a resolver that never answers",
       "api.unanswered.test:8080",
       &redis,
       {"del"},
       1,
       "",
       "fetch: resolving api\\.unanswered\\.test took longer than 30 s",
       29,
       35,
       "",
       resolver.resolvConf},
  };
  std::vector<std::thread> threads;
  // A row that needs the dead name server is skipped without it: it must
  // never ask a real one.
  auto skipped = [&](const Case& c) {
    return c.endpoint.starts_with("api.") && !resolver.usable();
  };
  for (Case& c : cases) {
    if (skipped(c)) continue;
    Env env = baseEnv(c.endpoint, c.redis->port);
    if (!c.proxy.empty()) env["https_proxy"] = c.proxy;
    RunOptions options{.timeoutSeconds = 150, .resolvConf = c.resolvConf};
    threads.emplace_back([&c, env, options] { c.result = runBlocksync(c.args, env, options); });
  }
  for (auto& t : threads) t.join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (skipped(c)) continue;
    EXPECT_EQ(c.result.status, c.status);
    EXPECT_EQ(c.result.out, c.out);
    if (c.err.empty())
      EXPECT_EQ(c.result.err, "");
    else
      expectFetchLine(c.result.err, c.err);
    EXPECT_GE(c.result.seconds, c.minSeconds);
    EXPECT_LE(c.result.seconds, c.maxSeconds + kLoadAllowance);
  }
  EXPECT_TRUE(redis.blockExists());
}

}  // namespace
