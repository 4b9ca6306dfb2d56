// Every bound of a fetch and of Redis, held in process, in real time, with
// the bounds shortened through their seam and a resolver that never
// answers: what dies, stalls, drips or never accepts ends at its bound, and
// says which.
#include <gtest/gtest.h>
#include <netdb.h>

#include <chrono>
#include <regex>
#include <thread>

#include "net/http/fetch.h"
#include "net/redis/store.h"
#include "peers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A resolver that never answers in a bound's time.
int neverAnswers(const std::string&, const std::string&, int, std::vector<ResolvedAddress>*) {
  std::this_thread::sleep_for(5s);
  return EAI_AGAIN;
}

const FetchBounds kShort = {.connect = 300ms, .stall = 200ms, .fetch = 700ms};
// What a bound may take beyond itself on a machine busy with the suite.
constexpr auto kSlack = 400ms;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct FetchRow {
  std::string name;
  std::string url;
  int status;        // of the answer; 0 for none
  std::string said;  // the failure, or the body
  std::chrono::milliseconds endsAt;
  std::string httpProxy{};
};

TEST(Bounds, EveryFetchBoundEndsWhatHangs) {
  auto silent = [](Peer& peer, int fd) {
    if (!readRequestHead(peer, fd).empty()) peer.holdOpen(fd, 10);
  };
  auto headOnly = [](Peer& peer, int fd) {
    if (!readRequestHead(peer, fd).empty() &&
        writeAll(peer, fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"))
      peer.holdOpen(fd, 10);
  };
  // At once, then a byte every 50 ms: never a stall, ever longer.
  auto drip = [](const std::string& atOnce, const std::string& bytes) {
    return [atOnce, bytes](Peer& peer, int fd) {
      if (readRequestHead(peer, fd).empty() || !writeAll(peer, fd, atOnce)) return;
      for (char c : bytes)
        if (!peer.hold(0.05) || !writeAll(peer, fd, std::string(1, c))) return;
      peer.holdOpen(fd, 10);
    };
  };
  // A redirect to itself after 150 ms (no stall), for ever: the hops spend
  // the fetch bound.
  Peer* loopSelf = nullptr;
  Peer redirecting([&loopSelf](Peer& peer, int fd) {
    if (readRequestHead(peer, fd).empty() || !peer.hold(0.15)) return;
    writeAll(peer, fd,
             withLength("HTTP/1.1 302 Found\r\nLocation: " + loopSelf->url() + "/\r\n", ""));
  });
  loopSelf = &redirecting;
  // A proxy whose answer to CONNECT never ends its head.
  Peer endlessProxy([](Peer& peer, int fd) {
    if (readRequestHead(peer, fd).empty() ||
        !writeAll(peer, fd, "HTTP/1.1 200 Connection established\r\n"))
      return;
    while (peer.hold(0.05) && writeAll(peer, fd, "X-Wait: a little longer\r\n")) {
    }
  });
  Peer silentPeer(silent), slowBody(headOnly);
  Peer drippingHead(drip("HTTP/1.1 200 OK\r\n", "X-" + std::string(10000, 'x')));
  Peer drippingBody(
      drip("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::string(1000, 'b')));
  FullListener full;
  const std::string at = "127\\.0\\.0\\.1:[0-9]+: ";
  const FetchRow rows[] = {
      {"silence", silentPeer.url() + "/", 0, at + "no data sent or received for 200 ms", 200ms},
      {"a body that stalls", slowBody.url() + "/", 200, "abc", 200ms},
      {"a head that drips", drippingHead.url() + "/", 0, at + "no complete answer within 700 ms",
       700ms},
      {"a body that drips", drippingBody.url() + "/", 200, "b+", 700ms},
      {"redirects that spend the bound", redirecting.url() + "/", 0,
       "redirect [0-9]: " + at + "no complete answer within 700 ms", 700ms},
      {"no connection", full.endpoint() + "/", 0,
       "connecting to 127\\.0\\.0\\.1:[0-9]+ took longer than 300 ms", 300ms},
      {"a proxy whose answer never ends", "https://127.0.0.1:9/", 0,
       "connecting to 127\\.0\\.0\\.1:9 through the proxy 127\\.0\\.0\\.1:[0-9]+ took longer "
       "than 300 ms",
       300ms, endlessProxy.url()},
      {"a resolver that never answers", "http://api.unanswered.test/", 0,
       "resolving api\\.unanswered\\.test took longer than [0-9]+ ms", 300ms},
  };
  for (const FetchRow& row : rows) {
    SCOPED_TRACE(row.name);
    FetchSettings settings;
    settings.bounds = kShort;
    settings.lookUp = neverAnswers;
    std::string err;
    if (!row.httpProxy.empty()) {
      ASSERT_TRUE(parseProxy("https_proxy", row.httpProxy, &settings.proxies.https, &err)) << err;
    }
    const std::string url = row.url.starts_with("http") ? row.url : "http://" + row.url;
    FetchResult result;
    const auto start = Clock::now();
    const bool answered = fetch(url, settings, &result, &err);
    const double took = secondsSince(start);
    EXPECT_EQ(answered, row.status != 0) << err;
    EXPECT_EQ(result.status, row.status);
    const std::string& said = answered ? result.body : err;
    EXPECT_TRUE(std::regex_match(said, std::regex(row.said))) << said;
    EXPECT_GE(took, std::chrono::duration<double>(row.endsAt).count() - 0.05);
    EXPECT_LE(took, std::chrono::duration<double>(row.endsAt + kSlack).count());
  }
}

TEST(Bounds, EveryRedisBoundEndsWhatHangs) {
  Peer silent([](Peer& peer, int fd) { peer.holdOpen(fd, 10); });
  FullListener full, alsoFull;
  const RedisBounds bounds = {.connect = 300ms, .command = 200ms, .discovery = 500ms};
  // One server, or the master sentinels name.
  auto server = [](const std::string& endpoint) {
    RedisSettings settings;
    std::string err;
    EXPECT_TRUE(parseRedisAddress(endpoint, &settings.address, &err)) << err;
    return settings;
  };
  auto sentinels = [](const std::string& list) {
    RedisSettings settings;
    std::string err;
    EXPECT_TRUE(parseSentinels(list, &settings.sentinels, &err)) << err;
    settings.master = "m";
    return settings;
  };
  struct Row {
    std::string name;
    RedisSettings settings;
    std::string said;
    std::chrono::milliseconds endsAt;
  };
  Row rows[] = {
      {"a server that never replies", server(silent.endpoint()),
       "127\\.0\\.0\\.1:[0-9]+: no complete reply within 200 ms", 200ms},
      {"no connection", server(full.endpoint()),
       "127\\.0\\.0\\.1:[0-9]+: no connection within 300 ms", 300ms},
      {"a resolver that never answers", server("redis.unanswered.test:6379"),
       "redis\\.unanswered\\.test:6379: resolving redis\\.unanswered\\.test took longer than "
       "[0-9]+ ms",
       300ms},
      // Three sentinels that never accept: the first two spend the 500 ms.
      {"sentinels that never accept",
       sentinels(full.endpoint() + "," + alsoFull.endpoint() + "," + full.endpoint()),
       "sentinel 127\\.0\\.0\\.1:[0-9]+: no connection within 300 ms; sentinel "
       "127\\.0\\.0\\.1:[0-9]+: no connection within 300 ms; sentinel 127\\.0\\.0\\.1:[0-9]+: "
       "not asked: finding the master may take 500 ms",
       500ms},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.settings.bounds = bounds;
    row.settings.lookUp = neverAnswers;
    BlockList list;
    std::string err;
    const auto start = Clock::now();
    EXPECT_FALSE(readBlock(row.settings, &list, &err));
    const double took = secondsSince(start);
    EXPECT_TRUE(std::regex_match(err, std::regex(row.said))) << err;
    EXPECT_GE(took, std::chrono::duration<double>(row.endsAt).count() - 0.05);
    EXPECT_LE(took, std::chrono::duration<double>(row.endsAt + kSlack).count());
  }
}

}  // namespace
