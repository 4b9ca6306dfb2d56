// Raw HTTP answers through the built tool: enough rows to prove that the one
// transfer path hands every answer to the judge (tests/unit holds every
// rule), in set mode and, where it decides the list's fate, in delete mode.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "peers.h"

namespace {

using namespace std::string_literals;

struct RawAnswer {
  std::string name;
  std::string bytes{};     // written once the request head has arrived
  std::string repeat{};    // then written over and over while the client reads
  double holdSeconds = 0;  // then the connection stays open this long
  int status = 0;
  std::string out{};     // standard output; for status 1, a regex for standard error
  bool del = false;      // run in delete mode too: the list goes only after a 200
  std::string second{};  // what a request for /second gets
};

// Serves every connection with answer (or its second answer, for /second);
// "{PORT}" in it becomes a port with nothing behind it.
void serveRaw(Peer& peer, int fd, const RawAnswer& answer, int closedPort) {
  std::string head = readRequestHead(peer, fd);
  if (head.empty()) return;
  std::string bytes = head.starts_with("GET /second") ? answer.second : answer.bytes;
  for (size_t at; (at = bytes.find("{PORT}")) != std::string::npos;)
    bytes.replace(at, 6, std::to_string(closedPort));
  if (!writeAll(peer, fd, bytes)) return;
  if (!answer.repeat.empty())
    while (writeAll(peer, fd, answer.repeat)) {
    }
  peer.holdOpen(fd, answer.holdSeconds);
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kFetchAt = "fetch: 127\\.0\\.0\\.1:[0-9]+: ";
const std::string kNowhere =
    "fetch: redirect 1: cannot connect to 127\\.0\\.0\\.1:[0-9]+: Connection refused";

// Built where it is used: every test in this binary's process would build
// its ten megabytes at start otherwise.
std::vector<RawAnswer> rawAnswers() {
  return {
      {.name = "nothing",
       .status = 1,
       .out = kFetchAt + "closed the connection without answering",
       .del = true},
      {.name = "status line only",
       .bytes = "HTTP/1.1 200 OK\r\n",
       .status = 1,
       .out = kFetchAt + "the connection ended before the answer's head was complete",
       .del = true},
      {.name = "not HTTP",
       .bytes = "SSH-2.0 200 x\r\n\r\n",
       .status = 1,
       .out = kFetchAt + "the answer is not valid HTTP/1\\.x: [^\n]+"},
      {.name = "a folded length",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nhi",
       .status = 1,
       .out = kFetchAt + "the answer's head folds a field over two lines",
       .del = true},
      {.name = "a 200 KB header line",
       .bytes = withLength("HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'a') + "\r\n", "hi"),
       .status = 1,
       .out = kFetchAt + "the answer's head has a line longer than 98304 bytes"},
      {.name = "endless interim answers",
       .repeat = "HTTP/1.1 100 Continue\r\n\r\n",
       .status = 1,
       .out = kFetchAt + "more than 10 interim \\(1xx\\) answers"},
      {.name = "a status of 600",
       .bytes = withLength("HTTP/1.1 600 High\r\n", "hi"),
       .status = 1,
       .out = kFetchAt + "the answer's status 600 is outside 100 to 599"},
      // A complete message ends the read, whatever the connection does.
      {.name = "length, kept open",
       .bytes = withLength("HTTP/1.1 200 OK\r\n", "hi"),
       .holdSeconds = 30,
       .status = 0,
       .out = "hi\n",
       .del = true},
      {.name = "chunked, kept open",
       .bytes = kChunked + "2\r\nhi\r\n0\r\n\r\n",
       .holdSeconds = 30,
       .status = 0,
       .out = "hi\n"},
      {.name = "bare-LF chunk framing, kept open",
       .bytes = kChunked + "2\nok\n0\n\n",
       .holdSeconds = 30,
       .status = 0,
       .out = "\n",
       .del = true},
      {.name = "a body of any bytes, printed as they came",
       .bytes = withLength("HTTP/1.1 200 OK\r\n", "a\0b\xff\n"s),
       .status = 0,
       .out = "a\0b\xff\n\n"s},
      {.name = "body cut short",
       .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       .status = 0,
       .out = "abc\n"},
      {.name = "endless trailer lines",
       .bytes = kChunked + "2\r\nhi\r\n0\r\n",
       .repeat = "X-Trailer: " + std::string(1000, 'a') + "\r\n",
       .status = 0,
       .out = "hi\n"},
      {.name = "rejection with a code",
       .bytes =
           withLength("HTTP/1.1 400 Bad Request\r\n", R"({"Code":"InvalidArgValue.Malformed"})"),
       .status = 2,
       .out = "指定的 ArgValue 不合法\n",
       .del = true},
      {.name = "a code that would drive the terminal",
       .bytes = withLength("HTTP/1.1 403 Forbidden\r\n",
                           R"({"Code":"Evil\u001b]0;owned\u0007\r\nX\u0000\u007f\u0085\u009fé"})"),
       .status = 2,
       .out = "Evil\\x1b]0;owned\\x07\\x0d\\x0aX\\x00\\x7f\\xc2\\x85\\xc2\\x9fé\n"},
      {.name = "a rejection of ten million brackets",
       .bytes =
           "HTTP/1.1 500 Oops\r\nContent-Length: 10000000\r\n\r\n" + std::string(10000000, '['),
       .status = 2,
       .out = "\n"},
      {.name = "an endless rejection",
       .bytes = "HTTP/1.1 503 Busy\r\nContent-Length: 999999999999\r\n\r\n",
       .repeat = std::string(65536, '{'),
       .status = 2,
       .out = "\n"},
      {.name = "204", .bytes = "HTTP/1.1 204 No Content\r\n\r\n", .status = 2, .out = "\n"},
      // Only 301, 302, 303, 307 and 308 with one Location are followed, as
      // soon as the head is in: the body plays no part.
      {.name = "302 with an empty Location",
       .bytes = withLength("HTTP/1.1 302 Found\r\nLocation:\r\n", ""),
       .status = 2,
       .out = "\n"},
      {.name = "a relative Location, followed",
       .bytes = withLength("HTTP/1.1 303 See Other\r\nLocation: ../second?x=1\r\n", ""),
       .status = 0,
       .out = "second\n",
       .del = true,
       .second = withLength("HTTP/1.1 200 OK\r\n", "second")},
      {.name = "redirect to ftp",
       .bytes = withLength("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/\r\n", ""),
       .status = 1,
       .out = "fetch: redirect 1: the target is not http or https"},
      {.name = "redirect to nowhere",
       .bytes = withLength("HTTP/1.1 307 Temporary\r\nLocation: http://127.0.0.1:{PORT}/x\r\n", ""),
       .status = 1,
       .out = kNowhere,
       .del = true},
      {.name = "redirect with an endless body",
       .bytes = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/x\r\n"
                "Content-Length: 999999999999\r\n\r\n",
       .repeat = std::string(65536, 'x'),
       .status = 1,
       .out = kNowhere},
  };
}

const std::regex kReasonLine("refused: HTTP [1-5][0-9]{2}[^\n]*\n");

using RawAnswers = WithRedis;

TEST_F(RawAnswers, AreJudgedOnTheOnePathAndDecideTheListsFate) {
  const int closedPort = freePort();
  for (const RawAnswer& answer : rawAnswers()) {
    Peer peer([&](Peer& self, int fd) { serveRaw(self, fd, answer, closedPort); });
    std::vector<std::vector<std::string>> modes = {{}};
    if (answer.del) modes.push_back({"del"});
    for (const auto& args : modes) {
      SCOPED_TRACE(answer.name + (args.empty() ? ", set mode" : ", delete mode"));
      redis->command({"DEL", "block"});
      redis->push(kSmallList);
      RunResult r = runBlocksync(args, baseEnv(peer.endpoint(), redis->port), 20);
      EXPECT_EQ(r.status, answer.status);
      if (answer.status == 1) {
        EXPECT_EQ(r.out, "");
        expectFetchLine(r.err, answer.out);
      } else {
        EXPECT_EQ(r.out, answer.out);
        // A refusal explains itself on standard error; see Refusals.
        EXPECT_TRUE(answer.status == 2 ? std::regex_match(r.err, kReasonLine) : r.err.empty())
            << r.err;
      }
      EXPECT_LT(r.seconds, 10) << "the answer held the run";
      if (!args.empty()) {
        EXPECT_EQ(redis->blockExists(), answer.status != 0) << "deleted only after a 200";
      }
    }
  }
}

}  // namespace
