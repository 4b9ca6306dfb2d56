// The connection around the exchange: HTTPS with a private CA to a server
// that offers HTTP/2, early answers, and proxies, for small and large
// requests alike.
#include <gtest/gtest.h>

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
TEST(EarlyAnswer, CountsOnTheLongPathWithAndWithoutTls) {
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

// Plain http goes to the proxy in absolute form, https through a CONNECT
// tunnel, whatever the request's size.
TEST(Proxy, CarriesEveryRequestTheWayItsSchemeAsks) {
  TempDir temp;
  const std::string& dir = temp.path;
  std::string pem = makeCertificate(dir);
  Redis redis;
  Proxy proxy;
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
  Proxy tunnel;
  Proxy refusing("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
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
                                    "Proxy Authentication Required");
  EXPECT_TRUE(redis.blockExists());
  EXPECT_EQ(stub.requests().size(), 1u);
}

// Credentials in the proxy's URL go to the proxy alone, and no_proxy's
// forms send a request past it.
TEST(Proxy, TakesCredentialsAndIsPassedByNoProxy) {
  Redis redis;
  Stub stub;
  Proxy proxy;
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
