// Set mode from the Redis list and delete mode clearing it, end to end.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "harness.h"
#include "peers.h"

namespace {

// The start of a line about a Redis on loopback, as a regex.
const std::string kRedisAt = "redis error 127\\.0\\.0\\.1:[0-9]+: ";

const std::string kExample =
    R"([{"functionArgs":[{"argName":"ip_list","argValue":"1.2.3.4,5.6.7.8"}],)"
    R"("functionName":"ip_black_list_set"}])";

// Tests here fill the shared `redis` server's list named block with push, then run blocksync with
// no mode argument, which is set mode.
class SetMode : public WithRedis {
 protected:
  // Publishes entries in set mode; returns the one request the stand-in got.
  static nlohmann::json publishOnce(const std::vector<std::string>& entries) {
    // The list is filled before the run because the run reads it while it works; the Stub is new
    // each call, so its requests are only this run's.
    redis->push(entries);
    Stub stub;
    RunResult r = runBlocksync({}, baseEnv(stub, redis->port));
    // EXPECT rather than ASSERT, since gtest's ASSERT macros only work in functions returning
    // void; a failure here is recorded and the helper goes on.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto requests = stub.requests();
    EXPECT_EQ(requests.size(), 1u);
    // An empty object lets callers index the result without crashing when nothing arrived; their
    // own comparisons then fail instead.
    if (requests.empty()) return nlohmann::json::object();
    EXPECT_EQ(requests[0]["signature"], "valid");
    return requests[0];
  }
};

// The whole request in set mode: the action, the exact Functions text and an empty FunctionNames.
TEST_F(SetMode, SendsTheListAsTheExactDocument) {
  auto request = publishOnce({"1.2.3.4", "5.6.7.8"});
  const auto& p = request["params"];
  EXPECT_EQ(p["Action"], "BatchSetDcdnDomainConfigs");
  EXPECT_EQ(p["Functions"], kExample);
  EXPECT_EQ(p["FunctionNames"], "");
  // Eleven parameters, empty ones included: the same count that delete mode sends.
  EXPECT_EQ(p.size(), 11u);
  EXPECT_TRUE(redis->blockExists()) << "set mode must leave the list alone";
}

// Only an exact first argument "del" selects delete mode: other case, a longer word, a trailing
// space and the empty string all publish. The second "del" is ignored, so only the first argument
// counts.
TEST_F(SetMode, AnyFirstArgumentButDelIsSetMode) {
  redis->push({"1.2.3.4", "5.6.7.8"});
  Stub stub;
  Env env = baseEnv(stub, redis->port);
  for (const char* arg : {"foo", "DEL", "delete", "del ", ""}) {
    // The same env and Stub serve all five runs, so the Stub ends up holding five requests.
    RunResult r = runBlocksync({arg, "del"}, env);
    EXPECT_EQ(r.status, 0) << "argument '" << arg << "': " << r.err;
  }
  auto requests = stub.requests();
  // ASSERT, so the loop below checks exactly five requests.
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& q : requests) {
    EXPECT_EQ(q["params"]["Action"], "BatchSetDcdnDomainConfigs");
    EXPECT_EQ(q["params"]["Functions"], kExample);
  }
  // None of the five runs deleted the list.
  EXPECT_TRUE(redis->blockExists());
}

TEST_F(SetMode, EntriesPassUnchangedAndEscaped) {
  auto request = publishOnce({"1.2.3.4", "1.2.3.4", "", "a\"b\\c", "x&y", "<z>", "tab\tnl\n", "é"});
  EXPECT_EQ(request["params"]["Functions"],
            R"([{"functionArgs":[{"argName":"ip_list","argValue":")"
            R"(1.2.3.4,1.2.3.4,,a\"b\\c,x\u0026y,\u003cz\u003e,tab\tnl\n,é"}],)"
            R"("functionName":"ip_black_list_set"}])");
  // ipList is the argument as the Stub reports it, escapes undone: the entries exactly as pushed.
  EXPECT_EQ(request["ipList"], "1.2.3.4,1.2.3.4,,a\"b\\c,x&y,<z>,tab\tnl\n,é");
}

TEST_F(SetMode, BytesThatAreNotUtf8StillGiveValidJson) {
  // Lengths are given explicitly so the NUL survives. Expected size: two stray bytes give two
  // 3-byte U+FFFD (6), a comma (1), "ok\0ok" (5), a comma (1), and the lone lead byte 0xC3 one
  // more U+FFFD (3): 16 in all.
  auto request = publishOnce({std::string("\xff\xfe", 2), std::string("ok\x00ok", 5), "\xC3"});
  // Stray bytes become U+FFFD; everything else, NUL included, arrives intact.
  EXPECT_EQ(request["ipList"], std::string("\xEF\xBF\xBD\xEF\xBF\xBD,ok\0ok,\xEF\xBF\xBD", 16));
}

// An absent list ends with status 4, the notice on standard output and nothing on standard error.
TEST_F(SetMode, NothingToPublishEndsWithStatusFour) {
  Stub stub;
  Env env = baseEnv(stub, redis->port);
  RunResult absent = runBlocksync({}, env);
  EXPECT_EQ(absent.status, 4);
  EXPECT_EQ(absent.out, "block is empty\n");
  EXPECT_EQ(absent.err, "");

  // A list under the same name in another database is not ours.
  redisContext* c = redisConnect("127.0.0.1", redis->port);
  // A fresh hiredis connection without SELECT works in database 0, so the list lands there; the
  // run, reading its own database, still finds nothing.
  freeReplyObject(redisCommand(c, "RPUSH block 1.2.3.4"));
  redisFree(c);
  RunResult other = runBlocksync({}, env);
  EXPECT_EQ(other.status, 4);
  EXPECT_EQ(other.out, "block is empty\n");
  // Neither run contacted the service.
  EXPECT_TRUE(stub.requests().empty());
}

// Each accepted run records in the state file what the service holds. An
// emptied list keeps the last blacklist by default, which the metrics show;
// with BLOCKSYNC_WITHDRAW_WHEN_EMPTY=yes it is withdrawn once, as delete
// mode would, and later runs of the empty list send nothing. A refused
// withdrawal is tried again by the next run.
TEST_F(SetMode, AnEmptiedListKeepsOrWithdrawsTheLastBlacklist) {
  // The Stub answers in order, one per request: the first publish, the withdrawal and the second
  // publish get "ok", the first retry of the withdrawal is refused, and the fifth request, past
  // the script, is accepted.
  Stub stub({"ok", "ok", "ok", "error:400:InvalidArgValue.Malformed"});
  TempDir temp;
  Env env = baseEnv(stub, redis->port);
  env["BLOCKSYNC_STATE_FILE"] = temp.path + "/state";
  env["BLOCKSYNC_METRICS_FILE"] = temp.path + "/blocksync.prom";
  // The match includes the line end, so a series ending in 1 cannot also match one ending in 10.
  auto metric = [&](const std::string& series) {
    return readFile(env["BLOCKSYNC_METRICS_FILE"]).find(series + "\n") != std::string::npos;
  };
  redis->push({"192.0.2.1", "192.0.2.2"});
  ASSERT_EQ(runBlocksync({}, env).status, 0);
  // The state file records "published N", N being the entry count the service holds.
  EXPECT_EQ(readFile(temp.path + "/state"), "published 2\n");
  EXPECT_TRUE(metric("blocksync_list_empty{config=\"none\",mode=\"set\"} 0"));

  // Deleting the key directly is what emptying the list looks like to blocksync.
  redis->command({"DEL", "block"});
  // Without the opt-in, an empty list keeps status 4 and silence on standard error, and
  // published_entries still shows the 2 entries in place.
  RunResult kept = runBlocksync({}, env);
  EXPECT_EQ(kept.status, 4);
  EXPECT_EQ(kept.err, "");
  EXPECT_TRUE(metric("blocksync_list_empty{config=\"none\",mode=\"set\"} 1"));
  EXPECT_TRUE(metric("blocksync_published_entries{config=\"none\",mode=\"set\"} 2"));
  // Still only the first publish: keeping the blacklist sends nothing.
  EXPECT_EQ(stub.requests().size(), 1u);

  env["BLOCKSYNC_WITHDRAW_WHEN_EMPTY"] = "yes";
  // The withdrawal takes the second "ok" and reports like any accepted request: status 0 and a
  // RequestId line, plus an explanation on standard error.
  RunResult withdrawn = runBlocksync({}, env);
  EXPECT_EQ(withdrawn.status, 0) << withdrawn.err;
  EXPECT_TRUE(isRequestIdLine(withdrawn.out)) << withdrawn.out;
  EXPECT_EQ(withdrawn.err,
            "block is empty, and the blacklist published before (2 entries) is in place: the "
            "request withdraws it\n");
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Withdrawal uses the same delete action and FunctionNames as delete mode.
  EXPECT_EQ(requests[1]["params"]["Action"], "BatchDeleteDcdnDomainConfigs");
  EXPECT_EQ(requests[1]["params"]["FunctionNames"], "ip_black_list_set");
  EXPECT_EQ(requests[1]["signature"], "valid");
  // The state drops to 0, so the next empty run has nothing to withdraw.
  EXPECT_EQ(readFile(temp.path + "/state"), "published 0\n");
  EXPECT_TRUE(metric("blocksync_published_entries{config=\"none\",mode=\"set\"} 0"));
  RunResult later = runBlocksync({}, env);
  EXPECT_EQ(later.status, 4);
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(stub.requests().size(), 2u) << "the withdrawal was sent again";

  // A refused withdrawal leaves the state as it was: the next run tries again.
  redis->push({"192.0.2.3"});
  ASSERT_EQ(runBlocksync({}, env).status, 0);
  redis->command({"DEL", "block"});
  // The fourth answer refuses the withdrawal: status 2 and the state still says 1 entry is held.
  RunResult refused = runBlocksync({}, env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(readFile(temp.path + "/state"), "published 1\n");
  // The next run retries; the fifth request is accepted and the state reaches 0.
  EXPECT_EQ(runBlocksync({}, env).status, 0);
  EXPECT_EQ(readFile(temp.path + "/state"), "published 0\n");

  // The opt-in needs the state file; a state file that is none withdraws nothing.
  Env noState = env;
  // Keeping the opt-in without a state file is a settings error, status 5, and no request is made.
  noState.erase("BLOCKSYNC_STATE_FILE");
  RunResult unset = runBlocksync({}, noState);
  EXPECT_EQ(unset.status, 5);
  EXPECT_EQ(unset.err,
            "settings: BLOCKSYNC_WITHDRAW_WHEN_EMPTY needs BLOCKSYNC_STATE_FILE, where runs record "
            "what the service holds\n");
  // An unreadable state file gives a warning and status 4 with no withdrawal, since what the
  // service holds is unknown.
  writeFile(temp.path + "/state", "garbage\n");
  RunResult garbled = runBlocksync({}, env);
  EXPECT_EQ(garbled.status, 4);
  EXPECT_EQ(garbled.err,
            "warning: the state file: " + temp.path + "/state is no state file of blocksync\n");
  // Five requests: publish, withdrawal, publish, refused withdrawal, retried withdrawal.
  EXPECT_EQ(stub.requests().size(), 5u);
}

TEST_F(SetMode, ATenThousandAddressList) {
  std::vector<std::string> entries;
  for (int i = 0; i < 10000; ++i) {
    entries.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                      "." + std::to_string(i % 256));
  }
  auto request = publishOnce(entries);
  // reported() turns the joined list into the form the Stub reports in ipList.
  EXPECT_EQ(request["ipList"], reported(join(entries))) << "the list arrived altered";
}

// Every kind of answer, each mapped to its output and status.
TEST_F(SetMode, AnswersMapToOutputAndStatus) {
  struct Case {
    // The field comments below say how each expectation is matched, not literal values.
    std::string answer, out;  // out "": the stand-in's RequestId line
    int status;
    std::string err{};  // for status 1, a regex
  };
  // Prefix of the standard error line for every HTTP 400 refusal.
  const std::string refused = "refused: HTTP 400 Bad Request, Code ";
  // Accepted answers give status 0; refusals give status 2 with the service's message on standard
  // output and HTTP status and Code on standard error, InvalidArgValue adding a hint to --dry-run;
  // bodies that are not JSON leave a blank output line and describe type and size; a closed
  // connection gives status 1.
  const Case cases[] = {
      {"ok", "", 0},
      {"text", "request accepted\n", 0},
      {"chunked", "", 0},
      {"cut", "{\"RequestId\":\"\n", 0},  // the body read before the cut
      {"error:400:InvalidFunctions.Malformed", "指定的 Functions 不合法\n", 2,
       refused + "InvalidFunctions.Malformed\n"},
      {"error:400:InvalidFunctionName.ValueNotSupported", "不支持的FunctionName\n", 2,
       refused + "InvalidFunctionName.ValueNotSupported\n"},
      {"error:400:InvalidArgName.ValueNotSupported", "不支持的ArgName\n", 2,
       refused + "InvalidArgName.ValueNotSupported\n"},
      {"error:400:InvalidArgValue.Malformed", "指定的 ArgValue 不合法\n", 2,
       refused + "InvalidArgValue.Malformed (blocksync --dry-run lists the entries that are "
                 "not addresses)\n"},
      {"error:403:Forbidden.RAM", "Forbidden.RAM\n", 2,
       "refused: HTTP 403 Forbidden, Code Forbidden.RAM\n"},
      {"html:500", "\n", 2, "refused: HTTP 500 Internal Server Error (text/html, 38 bytes)\n"},
      {"empty:204", "\n", 2, "refused: HTTP 204 No Content (no content type, 0 bytes)\n"},
      {"close", "", 1, "fetch: [^\n]+"},
  };
  // The Stub takes every answer up front and spends one per request, so the loop below must run
  // the cases in this same order.
  std::vector<std::string> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  // Pushed once: set mode leaves the list in place, so every run publishes the same entries.
  redis->push(kSmallList);
  Stub stub(answers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RunResult r = runBlocksync({}, baseEnv(stub, redis->port), 60);
    EXPECT_EQ(r.status, c.status);
    // For status 1 the expected text is a regex checked by expectFetchLine.
    if (c.status == 1)
      expectFetchLine(r.err, c.err);
    else
      EXPECT_EQ(r.err, c.err);
    // An empty expected output with status 0 accepts any RequestId line.
    if (c.out.empty() && c.status == 0)
      EXPECT_TRUE(isRequestIdLine(r.out)) << r.out;
    else
      EXPECT_EQ(r.out, c.out);
  }
  auto requests = stub.requests();
  // One request per case; the "close" case too reached the Stub before it hung up.
  EXPECT_EQ(requests.size(), std::size(cases));
  for (const auto& q : requests) {
    EXPECT_EQ(q["signature"], "valid");
    EXPECT_EQ(q["ipList"], reported(join(kSmallList))) << "the list arrived altered";
  }
}

TEST_F(SetMode, ARedirectThatRepeatsALongRequestIsNotFollowed) {
  // kLargeList makes the request long; the redirect's Location repeats it, so the answer's head
  // carries a line over the 98304-byte bound, reading stops, the run ends with status 1 and the
  // redirect is never followed.
  redis->push(kLargeList);
  Stub stub({"redirect"});
  RunResult r = runBlocksync({}, baseEnv(stub, redis->port), 60);
  EXPECT_EQ(r.status, 1);
  // Its Location is a line longer than any head may hold.
  expectFetchLine(
      r.err, "fetch: 127\\.0\\.0\\.1:[0-9]+: the answer's head has a line longer than 98304 bytes");
  // Only the first request: no second one went out.
  EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(SetMode, ARequestPastTheUrlParsersLimitStillGoesOut) {
  // About 9 MB of URL.
  std::vector<std::string> entries(90, std::string(100000, 'b'));
  // Computed before the push, from the same entries the list receives.
  const std::string joined = reported(join(entries));
  redis->push(entries);
  Stub stub;
  RunResult r = runBlocksync({}, baseEnv(stub, redis->port), 60);
  EXPECT_EQ(r.status, 0) << r.err;
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["signature"], "valid");
  EXPECT_EQ(requests[0]["ipList"], joined) << "the list arrived altered";
}

// Each way of failing to read the list ends with status 3, a Redis error line naming the host and
// port, and no request to the service.
TEST_F(SetMode, AnUnreadableListEndsWithStatusThreeAndSendsNothing) {
  // A string under the key makes LRANGE answer WRONGTYPE.
  redis->command({"SET", "block", "1.2.3.4"});
  Redis locked(kRedisPassword);
  // The list exists on the password-protected server, so a failure there comes from authentication
  // alone.
  locked.push({"1.2.3.4"});
  // Takes the connection and the commands, and never replies.
  Peer silent([](Peer& peer, int fd) { peer.holdOpen(fd, 10); });
  FullListener full;
  struct Case {
    const char* name;
    int port;
    std::string password, out;  // out: a regex for the line
    // Bounds on the run's duration in seconds; the slow cases set a lower bound too, so they must
    // really wait for the deadline.
    double minSeconds = 0, maxSeconds = 3;
  };
  const Case cases[] = {
      {"a key of another type", redis->port, "",
       kRedisAt + "WRONGTYPE Operation against a key holding the wrong kind of value"},
      {"nothing listening", freePort(), "", kRedisAt + "Connection refused"},
      {"no password given", locked.port, "", kRedisAt + "NOAUTH[^\n]*"},
      {"a wrong password", locked.port, "wrongPassword99", kRedisAt + "WRONGPASS[^\n]*"},
      {"a server that never answers", silent.port, "", kRedisAt + "no complete reply within 3 s",
       2.9, 8},
      {"a server that never accepts", full.port, "", kRedisAt + "[^\n]+", 4.9, 8},
  };
  Stub stub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = baseEnv(stub, c.port);
    // An empty password leaves BLOCKSYNC_REDIS_PASSWORD unset.
    if (!c.password.empty()) env["BLOCKSYNC_REDIS_PASSWORD"] = c.password;
    // Checks status 3, the line as a regex with its line end, and that the run's time falls within
    // the case's bounds.
    expectOutcome(runBlocksync({}, env), 3, c.out + "\n", c.minSeconds, c.maxSeconds);
  }
  // No case reached the service.
  EXPECT_TRUE(stub.requests().empty());
}

// The password is used by both a set run and a delete run; the delete clearing the list shows it
// was accepted.
TEST(RedisPassword, IsSentOnlyToRedis) {
  Redis redis(kRedisPassword);
  redis.push({"1.2.3.4", "5.6.7.8"});
  Stub stub;
  Env env = baseEnv(stub, redis.port);
  env["BLOCKSYNC_REDIS_PASSWORD"] = kRedisPassword;
  RunResult set = runBlocksync({}, env);
  EXPECT_EQ(set.status, 0) << set.out;
  RunResult del = runBlocksync({"del"}, env);
  EXPECT_EQ(del.status, 0) << del.out;
  EXPECT_FALSE(redis.blockExists());
  EXPECT_EQ(stub.requests().size(), 2u);  // the harness checked that they hold no secret
}

// A reply script for a raw RESP peer: what it answers to each command.
struct RawReply {
  std::string name;
  std::string password{};  // BLOCKSYNC_REDIS_PASSWORD
  // AUTH and SELECT succeed by default, so a script sets only the reply it is about.
  std::string authReply = "+OK\r\n";
  std::string selectReply = "+OK\r\n";
  // Answered to every command other than AUTH and SELECT.
  std::string reply{};        // to LRANGE or DEL
  std::string endless{};      // then written over and over, as fast as it goes
  double trickleSeconds = 0;  // the pause before each byte of that reply
  double delaySeconds = 0;    // the pause before that reply
  // The rest mirror the Case fields of the tests above: the expected line and the duration bounds.
  std::string out{};          // the expected line, a regex
  double minSeconds = 0;
  double maxSeconds = 2;
};

// Answers a RESP client one command at a time, choosing the reply by command name; a false from
// hold or writeAll ends serving.
void serveResp(Peer& peer, int fd, const RawReply& script) {
  CommandReader reader{peer, fd, ""};
  std::vector<std::string> command;
  while (reader.next(&command)) {
    const std::string& name = command.at(0);
    // The reply is bound as a reference, so the address comparisons below tell the main reply from
    // AUTH's and SELECT's even when their texts are equal.
    const std::string& reply = name == "AUTH"     ? script.authReply
                               : name == "SELECT" ? script.selectReply
                                                  : script.reply;
    // Only the main reply waits out delaySeconds.
    if (&reply == &script.reply && !peer.hold(script.delaySeconds)) return;
    if (script.trickleSeconds == 0 || &reply != &script.reply) {
      if (!writeAll(peer, fd, reply)) return;
      // endless follows the main reply, written until a write fails, such as when the client has
      // closed.
      if (&reply == &script.reply && !script.endless.empty())
        while (writeAll(peer, fd, script.endless)) {
        }
      continue;
    }
    // Trickle mode writes the main reply one byte at a time, pausing before each byte.
    for (char byte : reply)
      if (!peer.hold(script.trickleSeconds) || !writeAll(peer, fd, std::string(1, byte))) return;
  }
}

// Parentheses are escaped because the expected lines are regexes.
const std::string kAuthRefused =
    ": AUTH was refused \\(the server's message is not shown: it may repeat the password\\)";

TEST(RawRedisReplies, EndTheRunWithStatusThreeBeforeAnythingIsSent) {
  // Every case ends with status 3 before any request. A declared count over 4,194,304 is refused
  // at once. An error is cut to 256 bytes: "ERR " plus 252 x's, then "...". A reply trickled at
  // 0.4 s per byte takes 6.8 s for its 17 bytes and at 2 s per byte 34 s, both past the 3 s
  // deadline, which bounds the whole reply rather than each byte. An AUTH error is never shown. A
  // password repeated in another error becomes ***, but a one-letter one is not masked. Control
  // bytes are printed as \x escapes.
  const RawReply replies[] = {
      // What a list could never hold within the memory bound is refused at once.
      {.name = "a count of 2^31-1",
       .reply = "*2147483647\r\n$7\r\n1.2.3.4\r\n",
       .out = kRedisAt + "the reply to LRANGE declares 2,147,483,647 entries, more than the "
                         "4,194,304 a list may hold"},
      // However fast the bytes come, the command's bound holds: the run
      // ends within it, at the deadline or at a cap, whichever comes first.
      {.name = "an endless stream of integers",
       .reply = "*4000000\r\n",
       .endless =
           [] {
             std::string integers;
             // 16,384 copies of the 4-byte ":1\r\n", 65,536 bytes per write; the run ends at the
             // deadline or at the first element, an integer, whichever it meets first.
             for (int i = 0; i < 16384; ++i) integers += ":1\r\n";
             return integers;
           }(),
       .out = kRedisAt + "(no complete reply within 3 s|element 1 of the reply to LRANGE is an "
                         "integer, not a string)",
       .maxSeconds = 4.5},
      {.name = "an endless stream of entries",
       .reply = "*4000000\r\n",
       .endless = "$1000\r\n" + std::string(1000, 'e') + "\r\n",
       .out = kRedisAt + "(no complete reply within 3 s|the reply is longer than 65536 KiB)",
       .maxSeconds = 4.5},
      {.name = "an error element",
       .reply = "*2\r\n$7\r\n1.2.3.4\r\n-ERR injected\r\n",
       .out = kRedisAt + "element 2 of the reply to LRANGE is an error, not a string"},
      {.name = "a status element",
       .reply = "*2\r\n+OK\r\n$7\r\n1.2.3.4\r\n",
       .out = kRedisAt + "element 1 of the reply to LRANGE is a status, not a string"},
      {.name = "an integer element",
       .reply = "*2\r\n$7\r\n1.2.3.4\r\n:7\r\n",
       .out = kRedisAt + "element 2 of the reply to LRANGE is an integer, not a string"},
      {.name = "a nil element",
       .reply = "*2\r\n$7\r\n1.2.3.4\r\n$-1\r\n",
       .out = kRedisAt + "element 2 of the reply to LRANGE is a nil, not a string"},
      {.name = "a nested array",
       .reply = "*2\r\n$7\r\n1.2.3.4\r\n*1\r\n$1\r\na\r\n",
       .out = kRedisAt + "element 2 of the reply to LRANGE is an array, not a string"},
      {.name = "an error without a message",
       .reply = "-\r\n",
       .out = kRedisAt + "an error reply without a message"},
      // A server's words are shown up to 256 bytes, whatever it sends.
      {.name = "an error of 1 MiB",
       .reply = "-ERR " + std::string(1 << 20, 'x') + "\r\n",
       .out = kRedisAt + "ERR " + std::string(252, 'x') + "\\.\\.\\."},
      {.name = "not a list",
       .reply = "+OK\r\n",
       .out = kRedisAt + "the reply to LRANGE is a status, not a list"},
      {.name = "a byte every 0.4 s",
       .reply = "*1\r\n$7\r\n1.2.3.4\r\n",
       .trickleSeconds = 0.4,
       .out = kRedisAt + "no complete reply within 3 s",
       .minSeconds = 2.9,
       .maxSeconds = 4.5},
      {.name = "a byte every 2 s",
       .reply = "*1\r\n$7\r\n1.2.3.4\r\n",
       .trickleSeconds = 2,
       .out = kRedisAt + "no complete reply within 3 s",
       .minSeconds = 2.9,
       .maxSeconds = 4.5},
      {.name = "AUTH renamed, echoing the password cut short",
       .password = kRedisPassword,
       .authReply = "-ERR unknown command 'AUTH', with args beginning with: '" +
                    kRedisPassword.substr(0, 14) + "' \r\n",
       .out = kRedisAt + "ERR" + kAuthRefused},
      {.name = "AUTH echoing the password in upper case",
       .password = kRedisPassword,
       .authReply = "-WRONGPASS invalid password REDISPW0NLYTEST\r\n",
       .out = kRedisAt + "WRONGPASS" + kAuthRefused},
      {.name = "the password *",
       .password = "*",
       .authReply = "-WRONGPASS invalid username-password pair or user is disabled.\r\n",
       .out = kRedisAt + "WRONGPASS" + kAuthRefused},
      {.name = "an error that repeats a password of four characters",
       .password = "abcd",
       .selectReply = "-ERR no database for abcd\r\n",
       .out = kRedisAt + "ERR no database for \\*\\*\\*"},
      {.name = "an error that holds a one-letter password",
       .password = "e",
       .selectReply = "-ERR DB index is out of range\r\n",
       .out = kRedisAt + "ERR DB index is out of range"},
      {.name = "an error that would drive the terminal",
       .selectReply = "-ERR evil\x1b]0;owned\x07\x7f db\r\n",
       .out = kRedisAt + "ERR evil\\\\x1b]0;owned\\\\x07\\\\x7f db"},
      {.name = "an error that repeats the password after AUTH passed",
       .password = kRedisPassword,
       .selectReply = "-ERR no database for " + kRedisPassword + "\r\n",
       .out = kRedisAt + "ERR no database for \\*\\*\\*"},
      {.name = "not RESP",
       .selectReply = "SSH-2.0-OpenSSH_9.2\r\n",
       .out = kRedisAt + "Protocol error[^\n]*"},
  };
  // One Stub for all cases; any request reaching it fails the final check.
  Stub stub;
  for (const RawReply& script : replies) {
    SCOPED_TRACE(script.name);
    // A fresh peer per script, so each run meets only its own replies.
    Peer peer([&](Peer& self, int fd) { serveResp(self, fd, script); });
    Env env = baseEnv(stub, peer.port);
    if (!script.password.empty()) env["BLOCKSYNC_REDIS_PASSWORD"] = script.password;
    RunResult r = runBlocksync({}, env);
    expectOutcome(r, 3, script.out + "\n", script.minSeconds, script.maxSeconds);
    // "Pw0nly" is a piece of kRedisPassword; it must not reach standard output either.
    EXPECT_EQ(r.out.find("Pw0nly"), std::string::npos) << "a piece of the password was printed";
  }
  EXPECT_TRUE(stub.requests().empty());
}

// Parses "YYYY-MM-DDTHH:MM:SSZ" as UTC.
std::chrono::system_clock::time_point parseTimestamp(const std::string& text) {
  std::tm tm{};
  // On a parse failure the epoch is returned, which fails the EXPECT_GE in the caller.
  if (!strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return {};
  // timegm reads the broken-down time as UTC, where mktime would use the local zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(RawRedisReplies, TheTimestampIsTakenBeforeTheListIsRead) {
  const RawReply slow{.name = "an LRANGE answered after 2 s",
                      .reply = "*1\r\n$7\r\n1.2.3.4\r\n",
                      .delaySeconds = 2};
  Peer peer([&](Peer& self, int fd) { serveResp(self, fd, slow); });
  Stub stub;
  // Floored to whole seconds because Timestamp has second resolution; a stamp taken after the 2 s
  // delay would fall past started plus 1 s.
  const auto started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  RunResult r = runBlocksync({}, baseEnv(stub, peer.port));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 1u);
  auto stamped = parseTimestamp(requests[0]["params"]["Timestamp"]);
  EXPECT_GE(stamped, started);
  EXPECT_LE(stamped, started + std::chrono::seconds(1)) << "taken after the list was read";
}

// AUTH and SELECT go out in one write: a server that answers AUTH only once
// SELECT has arrived is not waited on.
TEST(RawRedisReplies, AuthAndSelectGoOutTogether) {
  // The peer reads both AUTH and SELECT before answering either; a client that waited for AUTH's
  // reply before sending SELECT would stall here until its deadline, failing the time check.
  Peer peer([](Peer& self, int fd) {
    CommandReader reader{self, fd, ""};
    std::vector<std::string> auth, select, lrange;
    if (!reader.next(&auth) || auth.at(0) != "AUTH" || !reader.next(&select) ||
        !writeAll(self, fd, "+OK\r\n+OK\r\n") || !reader.next(&lrange))
      return;
    writeAll(self, fd, "*1\r\n$7\r\n1.2.3.4\r\n");
  });
  Stub stub;
  Env env = baseEnv(stub, peer.port);
  env["BLOCKSYNC_REDIS_PASSWORD"] = kRedisPassword;
  RunResult r = runBlocksync({}, env);
  EXPECT_EQ(r.status, 0) << r.out;
  // Well under the 3 s deadline, so no command waited on a reply.
  EXPECT_LT(r.seconds, 2);
}

// In delete mode the service answer comes first: a failed DEL leaves status 0 and the printed
// answer, and only adds kNotDeleted and the Redis reason on standard error.
TEST(RawRedisReplies, ADeleteThatFailedIsSaidOnStandardError) {
  const RawReply replies[] = {
      {.name = "a read-only replica",
       .reply = "-READONLY You can't write against a read only replica.\r\n",
       .out = kRedisAt + "READONLY You can't write against a read only replica."},
      {.name = "no reply",
       .reply = "",
       .out = kRedisAt + "no complete reply within 3 s",
       .minSeconds = 2.9,
       .maxSeconds = 5},
  };
  // Two "text" answers, one for each script's run.
  Stub stub({"text", "text"});
  for (const RawReply& script : replies) {
    SCOPED_TRACE(script.name);
    Peer peer([&](Peer& self, int fd) { serveResp(self, fd, script); });
    RunResult r = runBlocksync({"del"}, baseEnv(stub, peer.port));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "request accepted\n");
    // regex_match must cover all of standard error, the line end included.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(kNotDeleted + script.out + "\n"))) << r.err;
    EXPECT_GE(r.seconds, script.minSeconds);
    // kLoadAllowance gives slack on the upper bound for a busy machine.
    EXPECT_LE(r.seconds, script.maxSeconds + kLoadAllowance);
  }
}

using DeleteMode = WithRedis;

// The first answer refuses, so the list must survive; the second accepts, and only then is it
// deleted.
TEST_F(DeleteMode, ClearsTheListOnlyAfterTheServiceAccepted) {
  redis->push({"1.2.3.4"});
  Stub stub({"error:400:InvalidFunctionName.ValueNotSupported", "ok"});
  Env env = baseEnv(stub, redis->port);

  RunResult refused = runBlocksync({"del"}, env);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(redis->blockExists()) << "kept after a refusal";

  RunResult accepted = runBlocksync({"del"}, env);
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_FALSE(redis->blockExists()) << "deleted after 200";
}

// A connection closed with no answer gives status 1 and keeps the list.
TEST_F(DeleteMode, KeepsTheListWhenNoAnswerCame) {
  redis->push({"1.2.3.4"});
  Stub stub({"close"});
  RunResult r = runBlocksync({"del"}, baseEnv(stub, redis->port));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(redis->blockExists());
}

// With no Redis at all, delete mode still sends its request and prints the answer with status 0;
// the failed deletion only adds a line on standard error.
TEST(DeleteModeWithoutRedis, StillPrintsTheAnswerAndSaysTheListWasKept) {
  Stub stub({"text"});
  const int port = freePort();
  RunResult r = runBlocksync({"del"}, baseEnv(stub, port));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "request accepted\n");
  EXPECT_EQ(r.err, kNotDeleted + "redis error 127.0.0.1:" + std::to_string(port) +
                       ": Connection refused\n");
}

}  // namespace
