// Redis as operators run it: TLS with and without a client certificate, an
// ACL user, a Unix socket, and Sentinel through a failover, each with real
// redis-server processes; and the hostile peers of each.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "harness.h"
#include "peers.h"

namespace {

const std::string kRefusedAuth =
    ": AUTH was refused \\(the server's message is not shown: it may repeat the password\\)";

// Publishes the small list from holder in set mode, then deletes it, with
// env pointing at the stand-in and at holder (however it is reached).
void publishThenDelete(Redis& holder, Stub& stub, const Env& env) {
  holder.command({"DEL", "block"});
  holder.push(kSmallList);
  size_t before = stub.requests().size();
  RunResult set = runBlocksync({}, env);
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_TRUE(isRequestIdLine(set.out)) << set.out;
  RunResult del = runBlocksync({"del"}, env);
  EXPECT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_EQ(del.err, "");
  EXPECT_FALSE(holder.blockExists()) << "the list was not deleted";
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), before + 2);
  EXPECT_EQ(requests[before]["ipList"], join(kSmallList));
}

// The server a line is about, on loopback, as a regex.
const std::string kLoopback = "127\\.0\\.0\\.1:[0-9]+: ";

// Expects a set-mode run to end with status 3 and "redis error " + a line
// matching pattern, within the seconds given.
void expectUnreadable(const Env& env, const std::string& pattern, double minSeconds = 0,
                      double maxSeconds = 3) {
  RunResult r = runBlocksync({}, env, 20);
  expectOutcome(r, 3, "redis error " + pattern + "\n", minSeconds, maxSeconds);
  EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos);
}

std::vector<std::string> tlsServer(const TestPki& pki, const std::string& name, bool clientAuth) {
  return {"--tls-port",         "{TLS_PORT}",
          "--tls-cert-file",    pki.cert(name),
          "--tls-key-file",     pki.key(name),
          "--tls-ca-cert-file", pki.ca(),
          "--tls-auth-clients", clientAuth ? "yes" : "no"};
}

std::string rediss(const Redis& redis) {
  return "rediss://127.0.0.1:" + std::to_string(redis.tlsPort);
}

TEST(ManagedRedis, TlsWithAndWithoutAClientCertificate) {
  TestPki pki;
  Stub stub;
  for (bool clientAuth : {false, true}) {
    SCOPED_TRACE(clientAuth ? "with a client certificate" : "without one");
    Redis redis(RedisOptions{.args = tlsServer(pki, "server", clientAuth)});
    Env env = baseEnv(stub, 0);
    env["BLOCKSYNC_REDIS_HOST"] = rediss(redis);
    env["BLOCKSYNC_REDIS_CA_FILE"] = pki.ca();
    if (clientAuth) {
      env["BLOCKSYNC_REDIS_CERT_FILE"] = pki.cert("client");
      env["BLOCKSYNC_REDIS_KEY_FILE"] = pki.key("client");
    }
    publishThenDelete(redis, stub, env);
    if (clientAuth) {
      // The server asks for a certificate that the tool does not have.
      env.erase("BLOCKSYNC_REDIS_CERT_FILE");
      env.erase("BLOCKSYNC_REDIS_KEY_FILE");
      redis.push(kSmallList);
      expectUnreadable(env, "[^\n]+");
    }
  }
}

// Every certificate of a PEM file counts: a CA bundle whose right CA is not
// first, and a client certificate whose intermediate must go with it.
TEST(ManagedRedis, TlsReadsWholeBundlesAndSendsTheClientsChain) {
  TestPki pki;
  Stub stub;
  // The server trusts the test CA alone: the intermediate must come from the client.
  Redis redis(RedisOptions{.args = tlsServer(pki, "server", true)});
  Env env = baseEnv(stub, 0);
  env["BLOCKSYNC_REDIS_HOST"] = rediss(redis);
  env["BLOCKSYNC_REDIS_CA_FILE"] = pki.bundle();
  env["BLOCKSYNC_REDIS_CERT_FILE"] = pki.cert("chained-bundle");
  env["BLOCKSYNC_REDIS_KEY_FILE"] = pki.key("chained");
  publishThenDelete(redis, stub, env);
}

TEST(ManagedRedis, TlsRefusesWhatItCannotVerify) {
  TestPki pki;
  Redis other(RedisOptions{.args = tlsServer(pki, "other", false)});
  Redis expired(RedisOptions{.args = tlsServer(pki, "expired", false)});
  Redis plain;
  // Takes the connection and the ClientHello, and says nothing.
  Peer stalls([](Peer& peer, int fd) { peer.holdOpen(fd, 10); });
  Stub stub;
  struct Case {
    std::string name, host, pattern;  // pattern: after "redis error "
    std::string serverName{};
    bool trusted = true;  // the test CA is given
    double minSeconds = 0, maxSeconds = 3;
  };
  const std::string handshake = kLoopback + "TLS handshake: ";
  const Case cases[] = {
      {"a certificate for another address", rediss(other),
       handshake + "certificate verify failed \\(IP address mismatch\\)"},
      {"a certificate for another host name", rediss(other),
       handshake + "certificate verify failed \\(hostname mismatch\\)", "another.example"},
      {"a certificate that has expired", rediss(expired),
       handshake + "certificate verify failed \\(certificate has expired\\)"},
      {"a CA the system does not trust", rediss(other),
       handshake + "certificate verify failed \\([^\n]*\\)", "other.example", false},
      // Redis takes the ClientHello for a command still arriving.
      {"a plain server behind rediss://", "rediss://127.0.0.1:" + std::to_string(plain.port),
       handshake + "[^\n]+", "", true, 0, 7},
      {"a peer that stalls in the handshake", "rediss://" + stalls.endpoint(),
       handshake + "no answer within 5 s", "", true, 4.9, 7},
  };
  std::vector<Env> envs;
  for (const Case& c : cases) {
    Env env = baseEnv(stub, 0);
    env["BLOCKSYNC_REDIS_HOST"] = c.host;
    if (c.trusted) env["BLOCKSYNC_REDIS_CA_FILE"] = pki.ca();
    if (!c.serverName.empty()) env["BLOCKSYNC_REDIS_SERVER_NAME"] = c.serverName;
    envs.push_back(env);
  }
  std::vector<std::function<RunResult()>> runs;
  for (const Env& env : envs) runs.push_back([&env] { return runBlocksync({}, env); });
  std::vector<RunResult> results = runTogether(runs);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expectOutcome(results[i], 3, "redis error " + cases[i].pattern + "\n", cases[i].minSeconds,
                  cases[i].maxSeconds);
  }
  // The name to verify can be given where it is not the host's.
  Env named = baseEnv(stub, 0);
  named["BLOCKSYNC_REDIS_HOST"] = rediss(other);
  named["BLOCKSYNC_REDIS_CA_FILE"] = pki.ca();
  named["BLOCKSYNC_REDIS_SERVER_NAME"] = "other.example";
  publishThenDelete(other, stub, named);
  EXPECT_EQ(stub.requests().size(), 2u) << "nothing was sent on a failed handshake";
}

TEST(ManagedRedis, AnAclUserAndALocalSocket) {
  Stub stub;
  Redis acl(RedisOptions{.password = kRedisPassword,
                         .username = "blocksync",
                         .args = {"--user", "blocksync", "on", ">" + kRedisPassword, "~*", "&*",
                                  "+@all", "--user", "default", "off"}});
  Env env = baseEnv(stub, acl.port);
  env["BLOCKSYNC_REDIS_USERNAME"] = "blocksync";
  env["BLOCKSYNC_REDIS_PASSWORD"] = kRedisPassword;
  publishThenDelete(acl, stub, env);
  acl.push(kSmallList);
  env["BLOCKSYNC_REDIS_PASSWORD"] = "notThePassword";
  expectUnreadable(env, kLoopback + "WRONGPASS" + kRefusedAuth);
  env.erase("BLOCKSYNC_REDIS_USERNAME");
  env["BLOCKSYNC_REDIS_PASSWORD"] = kRedisPassword;
  expectUnreadable(env, kLoopback + "WRONGPASS" + kRefusedAuth);  // the default user is off

  Redis local(
      RedisOptions{.args = {"--unixsocket", "{DIR}/redis.sock", "--unixsocketperm", "700"}});
  for (const std::string& form :
       {"unix:" + local.child.dir + "/redis.sock", local.child.dir + "/redis.sock"}) {
    SCOPED_TRACE(form);
    Env socket = baseEnv(stub, 0);
    socket["BLOCKSYNC_REDIS_HOST"] = form;
    publishThenDelete(local, stub, socket);
  }
  // Every way a socket fails names it: missing, nobody listening, and one
  // this user may not use (mode 0700, root's).
  const std::string stale = local.child.dir + "/stale.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  stale.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(fd);
  const std::pair<std::string, std::string> failing[] = {
      {local.child.dir + "/missing.sock", "No such file or directory"},
      {stale, "Connection refused"},
  };
  for (const auto& [path, why] : failing) {
    Env env = baseEnv(stub, 0);
    env["BLOCKSYNC_REDIS_HOST"] = path;
    expectUnreadable(env, path + ": " + why);
  }
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(local.child.dir.c_str(), 0755), 0);
    Env env = baseEnv(stub, 0);
    env["BLOCKSYNC_REDIS_HOST"] = local.child.dir + "/redis.sock";
    RunResult r = runBlocksync({}, env, {.asUser = 65534});
    expectOutcome(r, 3, "redis error " + local.child.dir + "/redis.sock: Permission denied\n", 0,
                  3);
  }
}

// The least an ACL user needs in each mode, as the README lists it, and
// one command or key less: the server's NOPERM is shown as it said it.
TEST(ManagedRedis, TheMinimalAclOfEachMode) {
  Redis redis;  // its default user makes the ACL users
  Stub stub;
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_REDIS_USERNAME"] = "blocksync";
  env["BLOCKSYNC_REDIS_PASSWORD"] = kRedisPassword;
  const std::string noPermission = kLoopback + "NOPERM this user has no permissions to ";
  struct Case {
    std::string mode;  // "set" or "del"
    std::vector<std::string> rules;
    std::string err;  // for set mode the line, for delete mode the warning; "" when all works
  };
  const Case cases[] = {
      {"set", {"~block", "+select", "+lrange"}, ""},
      {"set", {"~block", "+select"}, noPermission + "run the 'lrange' command"},
      {"set", {"~block", "+lrange"}, noPermission + "run the 'select' command"},
      {"set",
       {"~other", "+select", "+lrange"},
       noPermission + "access one of the keys used as arguments"},
      {"del", {"~block", "+select", "+del"}, ""},
      {"del", {"~block", "+select"}, noPermission + "run the 'del' command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " with " + join(c.rules));
    std::vector<std::string> user = {"ACL",   "SETUSER", "blocksync",
                                     "reset", "on",      ">" + kRedisPassword};
    user.insert(user.end(), c.rules.begin(), c.rules.end());
    Reply made = redis.command(user);
    ASSERT_TRUE(made && made->type == REDIS_REPLY_STATUS);
    redis.command({"DEL", "block"});
    redis.push(kSmallList);
    RunResult r = runBlocksync(
        c.mode == "del" ? std::vector<std::string>{"del"} : std::vector<std::string>{}, env);
    if (c.mode == "set" && !c.err.empty()) {
      expectOutcome(r, 3, "redis error " + c.err + "\n", 0, 3);
    } else {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(std::regex_match(
          r.err, std::regex(c.err.empty() ? "" : kNotDeleted + "redis error " + c.err + "\n")))
          << r.err;
      if (c.mode == "del") {
        EXPECT_EQ(redis.blockExists(), !c.err.empty());
      }
    }
  }
}

// Answers SENTINEL get-master-addr-by-name with answer, whatever is asked.
Peer rawSentinel(const std::string& answer) {
  return Peer([answer](Peer& self, int fd) {
    CommandReader reader{self, fd, ""};
    std::vector<std::string> command;
    while (reader.next(&command)) {
      if (!writeAll(self, fd, command.at(0) == "AUTH" ? "+OK\r\n" : answer)) return;
    }
  });
}

std::string addressReply(int port) {
  return "*2\r\n$9\r\n127.0.0.1\r\n$" + std::to_string(std::to_string(port).size()) + "\r\n" +
         std::to_string(port) + "\r\n";
}

TEST(ManagedRedis, SentinelNamesTheMasterAndTheToolFollowsAFailover) {
  SentinelGroup group;
  Redis &master = group.master, &replica = group.replica, &sentinel = group.sentinel;
  ASSERT_TRUE(group.foundReplica()) << "the sentinel did not find the replica";
  master.push(kSmallList);
  ASSERT_TRUE(waitFor([&] { return replica.blockExists(); }, 10)) << "not replicated";

  Stub stub;
  Env env = baseEnv(stub, 0);
  env.erase("BLOCKSYNC_REDIS_HOST");
  // The first sentinel is down; the second answers.
  env["BLOCKSYNC_REDIS_SENTINELS"] =
      "127.0.0.1:" + std::to_string(freePort()) + ",127.0.0.1:" + std::to_string(sentinel.port);
  env["BLOCKSYNC_REDIS_MASTER"] = "main";
  RunResult set = runBlocksync({}, env);
  EXPECT_EQ(set.status, 0) << set.out;

  Reply failover = sentinel.command({"SENTINEL", "FAILOVER", "main"});
  ASSERT_TRUE(failover && failover->type == REDIS_REPLY_STATUS);
  ASSERT_TRUE(waitFor([&] { return namedPort(sentinel) == replica.port; }, 30)) << "no failover";
  ASSERT_TRUE(waitFor([&] { return role(replica) == "master"; }, 10));
  RunResult del = runBlocksync({"del"}, env);
  EXPECT_EQ(del.status, 0) << del.out << del.err;
  EXPECT_EQ(del.err, "");
  EXPECT_FALSE(replica.blockExists()) << "the new master still holds the list";
  EXPECT_EQ(stub.requests().size(), 2u);

  // A sentinel that still names the demoted master is not believed.
  ASSERT_TRUE(waitFor([&] { return role(master) == "slave"; }, 30)) << "never demoted";
  Peer stale = rawSentinel(addressReply(master.port));
  Env staleEnv = env;
  staleEnv["BLOCKSYNC_REDIS_SENTINELS"] = stale.endpoint();
  replica.push(kSmallList);
  const std::string demoted = "master 127.0.0.1:" + std::to_string(master.port) +
                              " \\(named by sentinel " + stale.endpoint() + "\\): ";
  expectUnreadable(staleEnv, demoted + "a replica, not the master");
  RunResult keep = runBlocksync({"del"}, staleEnv);
  EXPECT_EQ(keep.status, 0);
  EXPECT_TRUE(keep.err.starts_with(kNotDeleted + "redis error master 127.0.0.1:")) << keep.err;
}

// With sentinels, the master must also answer ROLE, and the sentinels'
// user needs one command of theirs: what an ACL lacks is refused by the
// server, and that is what the line says.
TEST(ManagedRedis, TheAclsOfSentinelsAndTheirMaster) {
  Redis master;
  Redis sentinel(RedisOptions{
      .sentinel = true,
      .config = "sentinel monitor main 127.0.0.1 " + std::to_string(master.port) + " 1\n"});
  ASSERT_TRUE(waitFor([&] { return namedPort(sentinel) == master.port; }, 10));
  master.push(kSmallList);
  Stub stub;
  Env env = baseEnv(stub, 0);
  env.erase("BLOCKSYNC_REDIS_HOST");
  env["BLOCKSYNC_REDIS_SENTINELS"] = "127.0.0.1:" + std::to_string(sentinel.port);
  env["BLOCKSYNC_REDIS_MASTER"] = "main";
  env["BLOCKSYNC_REDIS_USERNAME"] = "blocksync";
  env["BLOCKSYNC_REDIS_PASSWORD"] = kRedisPassword;
  env["BLOCKSYNC_REDIS_SENTINEL_USERNAME"] = "watcher";
  env["BLOCKSYNC_REDIS_SENTINEL_PASSWORD"] = kRedisPassword;
  const std::string at = "127\\.0\\.0\\.1:";
  const std::string noPermission = "NOPERM this user has no permissions to run the ";
  struct Case {
    std::string name;
    bool role, ask;    // the master's user may run ROLE; the sentinels' may ask
    std::string line;  // "" when all works
  };
  const Case cases[] = {
      {"the least that works", true, true, ""},
      {"no +role on the master", false, true,
       "redis error master " + at + std::to_string(master.port) + " \\(named by sentinel " + at +
           std::to_string(sentinel.port) + "\\): " + noPermission + "'role' command"},
      {"no question for the sentinels", true, false,
       "redis error sentinel " + at + std::to_string(sentinel.port) + ": " + noPermission +
           "'sentinel\\|get-master-addr-by-name' command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> user = {"ACL",    "SETUSER", "blocksync",
                                     "reset",  "on",      ">" + kRedisPassword,
                                     "~block", "+select", "+lrange"};
    if (c.role) user.push_back("+role");
    master.command(user);
    std::vector<std::string> watcher = {"ACL",   "SETUSER", "watcher",
                                        "reset", "on",      ">" + kRedisPassword};
    if (c.ask) watcher.push_back("+sentinel|get-master-addr-by-name");
    Reply made = sentinel.command(watcher);
    ASSERT_TRUE(made && made->type == REDIS_REPLY_STATUS);
    RunResult r = runBlocksync({}, env);
    if (c.line.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
    } else {
      expectOutcome(r, 3, c.line + "\n", 0, 3);
    }
  }
}

// Sentinels reached over TLS name a master that is reached over TLS too.
TEST(ManagedRedis, TlsSentinelsNameAMasterReachedOverTls) {
  TestPki pki;
  std::vector<std::string> tls = {
      "--tls-cert-file",    pki.cert("server"), "--tls-key-file",     pki.key("server"),
      "--tls-ca-cert-file", pki.ca(),           "--tls-auth-clients", "no"};
  std::vector<std::string> masterArgs = {"--tls-port", "{TLS_PORT}"};
  masterArgs.insert(masterArgs.end(), tls.begin(), tls.end());
  Redis master(RedisOptions{.args = masterArgs});
  std::string config = "sentinel monitor main 127.0.0.1 " + std::to_string(master.tlsPort) +
                       " 1\ntls-replication yes\n";
  std::vector<std::string> sentinelArgs = {"--tls-port", "{TLS_PORT}"};
  sentinelArgs.insert(sentinelArgs.end(), tls.begin(), tls.end());
  Redis sentinel(RedisOptions{.args = sentinelArgs, .sentinel = true, .config = config});
  ASSERT_TRUE(waitFor([&] { return namedPort(sentinel) == master.tlsPort; }, 10));
  Stub stub;
  Env env = baseEnv(stub, 0);
  env.erase("BLOCKSYNC_REDIS_HOST");
  env["BLOCKSYNC_REDIS_SENTINELS"] = "rediss://127.0.0.1:" + std::to_string(sentinel.tlsPort);
  env["BLOCKSYNC_REDIS_MASTER"] = "main";
  env["BLOCKSYNC_REDIS_CA_FILE"] = pki.ca();
  publishThenDelete(master, stub, env);
}

// A name is looked up within the connect bound, however the resolver
// behaves: BLOCKSYNC_REDIS_HOST's, and that of a master a sentinel names.
// And one sentinel, slow at each step, takes no more than the connect
// bound and one command bound: AUTH and its question share that.
TEST(ManagedRedis, EverySentinelAndNameKeepsItsBound) {
  Stub stub;
  Peer slow([](Peer& self, int fd) {
    CommandReader reader{self, fd, ""};
    std::vector<std::string> command;
    while (reader.next(&command))
      if (!self.hold(2) ||
          !writeAll(self, fd, command.at(0) == "AUTH" ? "+OK\r\n" : addressReply(6379)))
        return;
  });
  Env env = baseEnv(stub, 0);
  env.erase("BLOCKSYNC_REDIS_HOST");
  env["BLOCKSYNC_REDIS_SENTINELS"] = slow.endpoint();
  env["BLOCKSYNC_REDIS_MASTER"] = "main";
  env["BLOCKSYNC_REDIS_SENTINEL_PASSWORD"] = kRedisPassword;

  // A name server that never answers, where this may run one (root only).
  DeadResolver resolver;
  Peer naming = rawSentinel("*2\r\n$22\r\nmaster.unanswered.test\r\n$4\r\n6379\r\n");
  Env direct = baseEnv(stub, 0);
  direct["BLOCKSYNC_REDIS_HOST"] = "redis.unanswered.test";
  Env named = env;
  named.erase("BLOCKSYNC_REDIS_SENTINEL_PASSWORD");
  named["BLOCKSYNC_REDIS_SENTINELS"] = naming.endpoint();
  const std::string late = "resolving (redis|master)\\.unanswered\\.test took longer than 5 s\n";
  struct Case {
    const Env* env;
    bool lookup;       // needs the name server that never answers
    std::string line;  // a regex
    double minSeconds, maxSeconds;
  };
  const Case cases[] = {
      {&env, false, "redis error sentinel " + slow.endpoint() + ": no complete reply within 3 s\n",
       2.9, 4},
      {&direct, true, "redis error redis\\.unanswered\\.test:6379: " + late, 4.9, 6.5},
      {&named, true,
       "redis error master master\\.unanswered\\.test:6379 \\(named by sentinel " +
           naming.endpoint() + "\\): " + late,
       4.9, 6.5},
  };
  std::vector<std::function<RunResult()>> runs;
  for (const Case& c : cases)
    if (!c.lookup || resolver.usable())
      runs.push_back([&c, &resolver] {
        return runBlocksync({}, *c.env, {.resolvConf = c.lookup ? resolver.resolvConf : ""});
      });
  std::vector<RunResult> results = runTogether(runs);
  for (size_t i = 0; i < results.size(); ++i)
    expectOutcome(results[i], 3, cases[i].line, cases[i].minSeconds, cases[i].maxSeconds);
  EXPECT_TRUE(stub.requests().empty());
}

TEST(ManagedRedis, HostileSentinelsEndTheRunWithAReason) {
  const int nowhere = freePort();
  struct Case {
    std::string name, answer, pattern;  // pattern: after "redis error sentinel ADDRESS: "
  };
  const Case cases[] = {
      {"no such master", "$-1\r\n", "no master named \"main\""},
      {"an error", "-ERR unknown command\r\n", "ERR unknown command"},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", "Protocol error[^\n]*"},
      {"a huge bulk string", "$100000000\r\n" + std::string(70000, 'a'),
       "the reply is longer than 64 KiB"},
      {"a port that is not one", "*2\r\n$9\r\n127.0.0.1\r\n$5\r\n99999\r\n",
       "its answer is not an address and a port"},
      {"an address with a space", "*2\r\n$3\r\na b\r\n$4\r\n6379\r\n",
       "its answer is not an address and a port"},
  };
  Stub stub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer sentinel = rawSentinel(c.answer);
    Env env = baseEnv(stub, 0);
    env.erase("BLOCKSYNC_REDIS_HOST");
    env["BLOCKSYNC_REDIS_SENTINELS"] = sentinel.endpoint();
    env["BLOCKSYNC_REDIS_MASTER"] = "main";
    expectUnreadable(env, "sentinel " + sentinel.endpoint() + ": " + c.pattern);
  }
  // A master where nothing listens: the sentinel's answer is taken, and fails.
  Peer pointsNowhere = rawSentinel(addressReply(nowhere));
  Env env = baseEnv(stub, 0);
  env.erase("BLOCKSYNC_REDIS_HOST");
  env["BLOCKSYNC_REDIS_SENTINELS"] = pointsNowhere.endpoint();
  env["BLOCKSYNC_REDIS_MASTER"] = "main";
  env["BLOCKSYNC_REDIS_SENTINEL_PASSWORD"] = kRedisPassword;
  expectUnreadable(env, "master 127.0.0.1:" + std::to_string(nowhere) + " \\(named by sentinel " +
                            pointsNowhere.endpoint() + "\\): Connection refused");
  // A sentinel that echoes its password in an error never shows it.
  Peer echoes = rawSentinel("-ERR no master for " + kRedisPassword + "\r\n");
  env["BLOCKSYNC_REDIS_SENTINELS"] = echoes.endpoint();
  expectUnreadable(env, "sentinel " + echoes.endpoint() + ": ERR no master for \\*\\*\\*");
  EXPECT_TRUE(stub.requests().empty());
}

}  // namespace
