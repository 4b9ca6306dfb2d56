// The connection around the exchange: HTTPS with a private CA to a server
// that offers HTTP/2, early answers, and proxies, on both transfer paths.
#include <gtest/gtest.h>

#include "harness.h"
#include "peers.h"

namespace {

// Publishes the small list, then the large one: one request on each path.
void publishSmallThenLarge(Redis& redis, const Env& env) {
  for (const auto* list : {&kSmallList, &kLargeList}) {
    redis.command({"DEL", "block"});
    redis.push(*list);
    RunResult r = runBlocksync({}, env, 30);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
  }
}

TEST(Https, APrivateCaIsTrustedOnBothPathsAndHttp2IsDeclined) {
  TempDir temp;
  const std::string& dir = temp.path;
  std::string pem = makeCertificate(dir);
  Redis redis;
  Stub stub({}, {"--tls", pem});
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_CA_FILE"] = dir + "/cert.pem";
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

TEST(Proxy, BothPathsReachTheServiceThroughAProxy) {
  TempDir temp;
  const std::string& dir = temp.path;
  std::string pem = makeCertificate(dir);
  Redis redis;
  Proxy proxy;
  struct Case {
    std::vector<std::string> stubArgs;
    const char* variable;
    const char* firstLineSmall;  // how the proxy was asked for each list
    const char* firstLineLarge;
  };
  const Case cases[] = {
      {{}, "http_proxy", "GET http://127.0.0.1:", "CONNECT 127.0.0.1:"},
      {{"--tls", pem}, "https_proxy", "CONNECT 127.0.0.1:", "CONNECT 127.0.0.1:"},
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
    EXPECT_TRUE(lines[lines.size() - 2].starts_with(c.firstLineSmall)) << lines[lines.size() - 2];
    EXPECT_TRUE(lines.back().starts_with(c.firstLineLarge)) << lines.back();
  }
}

}  // namespace
