// The connection around the exchange: HTTPS with a private CA to a server
// that offers HTTP/2, early answers, and proxies, for small and large
// requests alike.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "harness.h"
#include "peers.h"

namespace {

// Publishes the small list, then the large one (about 1.2 MB of request).
void publishSmallThenLarge(Redis& redis, const Env& env) {
  for (const auto* list : {&kSmallList, &kLargeList}) {
    redis.command({"DEL", "block"});
    redis.push(*list);
    RunResult r = runBlocksync({}, env, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
  }
}

TEST(Https, APrivateCaIsTrustedForAnySizeAndHttp2IsDeclined) {
  TempDir temp;
  const std::string& dir = temp.path;
  std::string pem = makeCertificate(dir);
  Redis redis;
  Stub stub({}, {"--tls", pem});
  Env env = baseEnv(stub, redis.port);
  // Every certificate of the file counts, wherever the right one stands.
  std::filesystem::create_directory(dir + "/other");
  makeCertificate(dir + "/other");
  writeFile(dir + "/bundle.pem", readFile(dir + "/other/cert.pem") + readFile(dir + "/cert.pem"));
  env["BLOCKSYNC_CA_FILE"] = dir + "/bundle.pem";
  publishSmallThenLarge(redis, env);
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& q : requests) {
    EXPECT_EQ(q["signature"], "valid");
    EXPECT_EQ(q["alpn"], "http/1.1");
  }
  EXPECT_EQ(requests[1]["ipList"], reported(join(kLargeList))) << "the list arrived altered";

  // The private CA replaces the system's store; without it the server is unknown.
  env.erase("BLOCKSYNC_CA_FILE");
  RunResult untrusted = runBlocksync({"del"}, env);
  EXPECT_EQ(untrusted.status, 1);
  expectFetchLine(untrusted.err, "fetch: [^\n]*certificate[^\n]*");
  EXPECT_EQ(stub.requests().size(), 2u) << "a request reached an untrusted server";
  EXPECT_TRUE(redis.blockExists());
}

// A certificate the CA signed for another name is no certificate for this
// host: nothing is sent.
TEST(Https, ACertificateForAnotherHostIsRefused) {
  TestPki pki;
  TempDir temp;
  writeFile(temp.path + "/other.pem", readFile(pki.cert("other")) + readFile(pki.key("other")));
  Redis redis;
  redis.push(kSmallList);
  Stub stub({}, {"--tls", temp.path + "/other.pem"});
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_CA_FILE"] = pki.ca();
  RunResult r = runBlocksync({"del"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  expectFetchLine(r.err, "fetch: [^\n]*certificate[^\n]*");
  EXPECT_TRUE(stub.requests().empty()) << "a request reached a server named otherwise";
  EXPECT_TRUE(redis.blockExists());
}

TEST(Https, ARedirectToPlainHttpIsNotFollowed) {
  TempDir temp;
  const std::string& dir = temp.path;
  Redis redis;
  redis.push(kSmallList);
  Stub stub({"downgrade"}, {"--tls", makeCertificate(dir)});
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_CA_FILE"] = dir + "/cert.pem";
  RunResult r = runBlocksync({"del"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  expectFetchLine(r.err, "fetch: redirect 1: the target is plain http, and the request was https");
  EXPECT_EQ(stub.requests().size(), 1u);
  EXPECT_TRUE(redis.blockExists());
}

// A server that answers (414) before it took the whole request and hangs up:
// what it said counts, over TLS as over plain HTTP, every time.
TEST(EarlyAnswer, CountsForALongRequestWithAndWithoutTls) {
  TempDir temp;
  const std::string& dir = temp.path;
  std::string pem = makeCertificate(dir);
  Redis redis;
  redis.push(kLargeList);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::vector<std::string> args = {"--stop-reading", "8192"};
    if (tls) args.insert(args.end(), {"--tls", pem});
    Stub stub({}, args);
    Env env = baseEnv(stub, redis.port);
    env["BLOCKSYNC_CA_FILE"] = dir + "/cert.pem";
    for (int run = 0; run < 5; ++run) {
      RunResult r = runBlocksync({}, env);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.out, "RequestTooLong\n");
    }
  }
}

// An acceptance that arrives before the request was all written, or before
// the server's host had it all, accepts nothing the service received: no
// answer, the list kept, nothing recorded as sent. A peer that never reads,
// and one that reads a little and resets.
TEST(EarlyAnswer, AnAcceptanceBeforeTheRequestArrivedIsNoAnswer) {
  const std::string ok =
      withLength("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", "{\"ok\":true}");
  Peer neverReads([&](Peer& peer, int fd) {
    if (writeAll(peer, fd, ok)) peer.hold(10);
  });
  Peer readsAndResets([&](Peer& peer, int fd) {
    char some[10];
    if (recv(fd, some, sizeof some, MSG_WAITALL) <= 0 || !writeAll(peer, fd, ok)) return;
    linger reset = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });
  Redis redis;
  redis.push(kLargeList);
  TempDir temp;
  for (Peer* peer : {&neverReads, &readsAndResets}) {
    SCOPED_TRACE(peer == &neverReads ? "never reads" : "reads 10 bytes and resets");
    Env env = baseEnv(peer->endpoint(), redis.port);
    env["BLOCKSYNC_METRICS_FILE"] = temp.path + "/blocksync.prom";
    RunResult r = runBlocksync({}, env);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    expectFetchLine(r.err,
                    "fetch: 127\\.0\\.0\\.1:[0-9]+: (answered HTTP 200 before it received the "
                    "whole request|Connection reset by peer)");
    const std::string metrics = readFile(env["BLOCKSYNC_METRICS_FILE"]);
    EXPECT_NE(metrics.find("blocksync_last_exit_status{config=\"none\",mode=\"set\"} 1"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("blocksync_addresses"), std::string::npos) << metrics;
  }
}

// Plain http goes to the proxy in absolute form, https through a CONNECT
// tunnel, whatever the request's size.
TEST(Proxy, CarriesEveryRequestTheWayItsSchemeAsks) {
  TempDir temp;
  const std::string& dir = temp.path;
  std::string pem = makeCertificate(dir);
  Redis redis;
  ProxyPeer proxy;
  struct Case {
    std::vector<std::string> stubArgs;
    const char* variable;
    const char* firstLine;  // how the proxy was asked, for either list
  };
  const Case cases[] = {
      {{}, "http_proxy", "GET http://127.0.0.1:"},
      {{"--tls", pem}, "https_proxy", "CONNECT 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    Stub stub({}, c.stubArgs);
    Env env = baseEnv(stub, redis.port);
    env[c.variable] = proxy.url();
    env["BLOCKSYNC_CA_FILE"] = dir + "/cert.pem";
    publishSmallThenLarge(redis, env);
    auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& q : requests) EXPECT_EQ(q["signature"], "valid");
    auto lines = proxy.requestLines();
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = lines.size() - 2; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with(c.firstLine)) << lines[i];
  }
}

// What comes back through a tunnel is the service's answer, never the
// proxy's "200 Connection established": a refusal stays a refusal and the
// list stays. A proxy that refuses the tunnel is no answer at all.
TEST(Proxy, TellsTheProxysAnswerFromTheServices) {
  TempDir temp;
  std::string pem = makeCertificate(temp.path);
  Redis redis;
  Stub stub({"error:400:InvalidArgValue.Malformed"}, {"--tls", pem});
  ProxyPeer tunnel;
  ProxyPeer refusing("HTTP/1.1 407 ProxyPeer Authentication Required\r\nContent-Length: 0\r\n\r\n");
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_CA_FILE"] = temp.path + "/cert.pem";
  redis.push(kSmallList);

  env["https_proxy"] = tunnel.url();
  RunResult refused = runBlocksync({"del"}, env);
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(refused.out, "指定的 ArgValue 不合法\n");
  EXPECT_TRUE(redis.blockExists());

  env["https_proxy"] = refusing.url();
  RunResult noTunnel = runBlocksync({"del"}, env);
  EXPECT_EQ(noTunnel.status, 1);
  expectFetchLine(noTunnel.err, "fetch: the proxy " + refusing.peer.endpoint() +
                                    " refused the tunnel to 127\\.0\\.0\\.1:[0-9]+: HTTP 407 "
                                    "ProxyPeer Authentication Required");
  EXPECT_TRUE(redis.blockExists());
  EXPECT_EQ(stub.requests().size(), 1u);
}

// A proxy's password never shows, whatever the proxy repeats of it, as it
// was written, decoded, or as the Base64 of Basic credentials, on either
// path: a refusal of the request (status 2) or of the tunnel (status 1).
TEST(Proxy, NeverShowsItsPassword) {
  TempDir temp;
  std::string pem = makeCertificate(temp.path);
  const std::string password = "pr0xy!Pass";
  const std::string basic = "YWxpY2U6cHIweHkhUGFzcw==";  // base64("alice:pr0xy!Pass")
  const std::string body = "{\"Code\":\"Basic " + basic + " for alice:" + password + "\"}";
  ProxyPeer echoing(withLength(
      "HTTP/1.1 407 alice:pr0xy%21Pass " + password + "\r\nContent-Type: application/json\r\n",
      body));
  Redis redis;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https, a tunnel refused" : "http, a request refused");
    Stub stub({}, tls ? std::vector<std::string>{"--tls", pem} : std::vector<std::string>{});
    Env env = baseEnv(stub, redis.port);
    env["BLOCKSYNC_CA_FILE"] = temp.path + "/cert.pem";
    env[tls ? "BLOCKSYNC_HTTPS_PROXY" : "BLOCKSYNC_HTTP_PROXY"] =
        "http://alice:pr0xy%21Pass@" + echoing.peer.endpoint();
    RunResult r = runBlocksync({"del"}, env);
    EXPECT_EQ(r.status, tls ? 1 : 2);
    for (const std::string& text : {r.out, r.err}) {
      for (const std::string& secret : {password, basic, std::string("pr0xy%21Pass")})
        EXPECT_EQ(text.find(secret), std::string::npos)
            << "the proxy's password was shown: " << text;
    }
    EXPECT_NE(r.err.find("407 alice:*** ***"), std::string::npos) << r.err;
    if (!tls) {
      EXPECT_EQ(r.out, "Basic *** for alice:***\n");
    }
  }
}

// Proxies are settings, checked with the others: one in the settings file
// (its password percent-encoded, as systemd could not take it) wins over
// the environment's; BLOCKSYNC_NO_PROXY sends past it; a bad one is status
// 5, named, before anything is sent; the dry run says which is used.
TEST(Proxy, SettingsNameItAndWinOverTheEnvironment) {
  Redis redis;
  Stub stub;
  ProxyPeer proxy;
  TempDir temp;
  Env env = baseEnv(stub, redis.port);
  env["http_proxy"] = "http://127.0.0.1:1";  // nothing listens there
  writeFile(temp.path + "/blocksync.conf",
            "BLOCKSYNC_HTTP_PROXY=http://blocksync:p%21ss%40w@" + proxy.peer.endpoint() + "\n");
  RunResult through = runBlocksync({"-c", temp.path + "/blocksync.conf", "del"}, env);
  EXPECT_EQ(through.status, 0) << through.err;
  auto heads = proxy.requestHeads();
  ASSERT_EQ(heads.size(), 1u);
  // base64("blocksync:p!ss@w")
  EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic YmxvY2tzeW5jOnAhc3NAdw==\r\n"),
            std::string::npos)
      << heads[0];

  RunResult dry = runBlocksync({"-c", temp.path + "/blocksync.conf", "-n", "del"}, env);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("\nproxy: " + proxy.peer.endpoint() +
                         " (BLOCKSYNC_HTTP_PROXY, user blocksync)\napi: connected"),
            std::string::npos)
      << dry.out;

  Env direct = env;
  direct["BLOCKSYNC_NO_PROXY"] = "10.0.0.0/8, 127.0.0.0/8";
  EXPECT_EQ(runBlocksync({"-c", temp.path + "/blocksync.conf", "del"}, direct).status, 0);
  EXPECT_EQ(proxy.requestHeads().size(), 1u) << "BLOCKSYNC_NO_PROXY did not send past the proxy";
  EXPECT_EQ(stub.requests().size(), 2u);

  const std::pair<std::string, std::string> bad[] = {
      {"BLOCKSYNC_HTTPS_PROXY", "socks5://127.0.0.1:1080"},
      {"BLOCKSYNC_HTTP_PROXY", "http://u:p%zz@127.0.0.1:1"},
      {"no_proxy", "localhost, 127.0.0.0/x"},
      {"BLOCKSYNC_NO_PROXY", "127.0.0.0/33"},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name + "=" + value);
    Env wrong = env;
    wrong[name] = value;
    RunResult r = runBlocksync({"del"}, wrong);
    EXPECT_EQ(r.status, 5);
    EXPECT_TRUE(r.err.starts_with("settings: " + name + " ")) << r.err;
    EXPECT_EQ(r.err.find(value), std::string::npos) << r.err;
  }
  EXPECT_EQ(stub.requests().size(), 2u) << "a run with a bad proxy setting sent a request";
}

// The service, the proxy and Redis listen on IPv6's loopback alone, named by
// address and by a name that has only an IPv6 address: every one is
// reached. The proxy's credentials stay outside the tunnel.
TEST(Proxy, ReachesEveryPeerOverIpv6AndKeepsItsCredentialsOutOfTheTunnel) {
  TestPki pki;
  TempDir temp;
  writeFile(temp.path + "/server.pem", readFile(pki.cert("server")) + readFile(pki.key("server")));
  writeFile(temp.path + "/hosts",
            "127.0.0.1 localhost\n::1 api.v6.test proxy.v6.test redis.v6.test\n");
  const std::string saved = temp.path + "/request";
  Stub stub({}, {"--tls", temp.path + "/server.pem", "--listen", "::1", "--save-request", saved});
  ProxyPeer proxy("", Loopback::kV6);
  Redis redis(RedisOptions{.args = {"--bind", "127.0.0.1", "::1"}});
  const std::string apiPort = std::to_string(stub.port), redisPort = std::to_string(redis.port),
                    proxyPort = std::to_string(proxy.peer.port);
  for (const std::string host : {"[::1]", "v6.test"}) {
    SCOPED_TRACE(host);
    const bool named = host == "v6.test";
    const std::string api = named ? "api.v6.test" : host;
    Env env = baseEnv("https://" + api + ":" + apiPort, redis.port);
    env["BLOCKSYNC_CA_FILE"] = pki.ca();
    env["BLOCKSYNC_REDIS_HOST"] = (named ? "redis.v6.test" : host) + ":" + redisPort;
    env["BLOCKSYNC_HTTPS_PROXY"] =
        "http://alice:s3cret@" + (named ? "proxy.v6.test" : host) + ":" + proxyPort;
    redis.command({"DEL", "block"});
    redis.push(kSmallList);
    RunResult r = runBlocksync({}, env, RunOptions{.hosts = temp.path + "/hosts"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
    auto heads = proxy.requestHeads();
    ASSERT_FALSE(heads.empty());
    EXPECT_TRUE(heads.back().starts_with("CONNECT " + api + ":" + apiPort + " ")) << heads.back();
    // base64("alice:s3cret")
    EXPECT_NE(heads.back().find("\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"),
              std::string::npos);
    std::string origin = readFile(saved);
    EXPECT_EQ(origin.find("roxy-"), std::string::npos) << "the tunnel carried: " << origin;
    EXPECT_EQ(origin.find("YWxpY2U6czNjcmV0"), std::string::npos) << "credentials in the tunnel";
  }
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& q : requests) EXPECT_EQ(q["signature"], "valid");
}

// Credentials in the proxy's URL go to the proxy alone, and no_proxy's
// forms send a request past it.
TEST(Proxy, TakesCredentialsAndIsPassedByNoProxy) {
  Redis redis;
  Stub stub;
  ProxyPeer proxy;
  Env env = baseEnv(stub, redis.port);
  env["http_proxy"] = "http://blocksync:s%40cret@" + proxy.peer.endpoint();
  RunResult through = runBlocksync({"del"}, env);
  EXPECT_EQ(through.status, 0) << through.err;
  auto heads = proxy.requestHeads();
  ASSERT_EQ(heads.size(), 1u);
  // base64("blocksync:s@cret")
  EXPECT_NE(heads[0].find("\r\nProxy-Authorization: Basic YmxvY2tzeW5jOnNAY3JldA==\r\n"),
            std::string::npos)
      << heads[0];
  EXPECT_EQ(stub.requests().size(), 1u);

  const std::string port = std::to_string(stub.port);
  const std::string bypasses[] = {"*", "127.0.0.1", "127.0.0.0/8",
                                  "example.test, 127.0.0.1:" + port};
  for (const std::string& bypass : bypasses) {
    SCOPED_TRACE(bypass);
    Env direct = env;
    direct["no_proxy"] = bypass;
    RunResult r = runBlocksync({"del"}, direct);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  Env wrongPort = env;
  wrongPort["no_proxy"] = "127.0.0.1:1";
  EXPECT_EQ(runBlocksync({"del"}, wrongPort).status, 0);
  EXPECT_EQ(proxy.requestHeads().size(), 2u) << "no_proxy let past what it does not name";
  EXPECT_EQ(stub.requests().size(), 6u);
}

}  // namespace
