// The time guards at their full length: a dead or stalled peer, on each
// transfer path, through a proxy that never stops talking, and a host that
// never accepts. Minutes long, so every case runs at once, and the test runs
// beside the rest of the suite.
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
  // A proxy that refuses CONNECT with a body that never ends, sent fast.
  auto endless407 = [](Peer& peer, int fd) {
    if (readRequestHead(peer, fd).empty() ||
        !writeAll(peer, fd,
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 1000000000\r\n\r\n"))
      return;
    const std::string filler(65536, 'x');
    while (writeAll(peer, fd, filler)) {
    }
  };
  Peer silentShort(silent), silentLong(silent), silentDelete(silent), slowBody(headOnly);
  Peer proxyShort(endless407), proxyLong(endless407);
  FullListener full;
  struct Case {
    const char* name;
    std::string endpoint;
    Redis* redis;
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err: a regex
    double minSeconds, maxSeconds;
    std::string proxy{};  // https_proxy, if any
    RunResult result{};
  };
  const std::string connecting = "fetch: connecting \\(through any proxy\\) took longer than 30 s";
  const std::string stalled = "fetch: no data sent or received for 120 s";
  Case cases[] = {
      {"silent, short path", silentShort.endpoint(), &redis, {}, 1, "", stalled, 119, 130},
      {"silent, long path", silentLong.endpoint(), &largeRedis, {}, 1, "", stalled, 119, 130},
      {"silent, delete mode", silentDelete.endpoint(), &redis, {"del"}, 1, "", stalled, 119, 130},
      // Past the final head, the stall cuts the body short.
      {"body stalls", slowBody.endpoint(), &redis, {}, 0, "abc\n", "", 119, 130},
      {"no connection",
       full.endpoint(),
       &redis,
       {"del"},
       1,
       "",
       "fetch: [^\n]*after 30[0-9]{3} ms[^\n]*",
       29,
       35},
      // libcurl's own connect bound misses a proxy that keeps talking.
      {"endless 407 from the proxy, short path",
       "https://127.0.0.1:9",
       &redis,
       {"del"},
       1,
       "",
       connecting,
       29,
       40,
       proxyShort.url()},
      {"endless 407 from the proxy, long path",
       "https://127.0.0.1:9",
       &largeRedis,
       {},
       1,
       "",
       connecting,
       29,
       40,
       proxyLong.url()},
  };
  std::vector<std::thread> threads;
  for (Case& c : cases) {
    Env env = baseEnv(c.endpoint, c.redis->port);
    if (!c.proxy.empty()) env["https_proxy"] = c.proxy;
    threads.emplace_back([&c, env] { c.result = runBlocksync(c.args, env, 150); });
  }
  for (auto& t : threads) t.join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result.status, c.status);
    EXPECT_EQ(c.result.out, c.out);
    if (c.err.empty())
      EXPECT_EQ(c.result.err, "");
    else
      expectFetchLine(c.result.err, c.err);
    EXPECT_GE(c.result.seconds, c.minSeconds);
    EXPECT_LE(c.result.seconds, c.maxSeconds);
  }
  EXPECT_TRUE(redis.blockExists());
}

}  // namespace
