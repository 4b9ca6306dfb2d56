// Raw HTTP answers, well-formed and hostile, judged the same on both transfer
// paths: a request libcurl sends itself, and one above its 1 MiB limit.
#include <gtest/gtest.h>

#include <regex>

#include "harness.h"
#include "peers.h"

namespace {

struct RawAnswer {
  std::string name;
  std::string bytes{};     // written once the request head has arrived
  std::string repeat{};    // then written over and over while the client reads
  double holdSeconds = 0;  // then the connection stays open this long
  int status = 0;
  std::string out{};  // standard output; for status 1, a regex for standard error
};

// Serves every connection with answer; "{PORT}" in it becomes a port with
// nothing behind it.
void serveRaw(Peer& peer, int fd, const RawAnswer& answer, int closedPort) {
  if (readRequestHead(peer, fd).empty()) return;
  std::string bytes = answer.bytes;
  for (size_t at; (at = bytes.find("{PORT}")) != std::string::npos;)
    bytes.replace(at, 6, std::to_string(closedPort));
  if (!writeAll(peer, fd, bytes)) return;
  if (!answer.repeat.empty())
    while (writeAll(peer, fd, answer.repeat)) {
    }
  peer.holdOpen(fd, answer.holdSeconds);
}

const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kNowhere = "fetch: redirect 1: Couldn't connect to server[^\n]*";

const std::string kMalformed = "fetch: the answer is not valid HTTP/1.x: [^\n]+";
const std::string kLongLine = "fetch: the answer's head has a line longer than 98304 bytes";

// Hostile framing: how each row behaves on both paths follows RFC 9112, as
// one judge decides it (src/http/head.cc).
const RawAnswer kAnswers[] = {
    // No complete final head: no answer, whatever libcurl thinks.
    {.name = "nothing", .bytes = "", .status = 1, .out = "fetch: [^\n]+"},
    {.name = "status line only",
     .bytes = "HTTP/1.1 200 OK\r\n",
     .status = 1,
     .out = "fetch: the connection ended before the answer's head was complete"},
    {.name = "head cut in a field",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Le",
     .status = 1,
     .out = "fetch: the connection ended before the answer's head was complete"},
    {.name = "interim answer only",
     .bytes = "HTTP/1.1 100 Continue\r\n\r\n",
     .status = 1,
     .out = "fetch: [^\n]+"},
    {.name = "not HTTP", .bytes = "SSH-2.0 200 x\r\n\r\n", .status = 1, .out = "fetch: [^\n]+"},
    {.name = "four-digit status",
     .bytes = withLength("HTTP/1.1 2000 OK\r\n", "hi"),
     .status = 1,
     .out = "fetch: [^\n]+"},
    {.name = "negative length",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhi",
     .status = 1,
     .out = "fetch: [^\n]+"},
    {.name = "endless head",
     .bytes = "HTTP/1.1 200 OK\r\n",
     .repeat = "X-Filler: " + std::string(1000, 'f') + "\r\n",
     .status = 1,
     .out = "fetch: the answer's heads are longer than 262144 bytes"},
    {.name = "endless interim answers",
     .repeat = "HTTP/1.1 100 Continue\r\n\r\n",
     .status = 1,
     .out = "fetch: more than 10 interim \\(1xx\\) answers"},
    // A status line hidden in a head or a trailer is never the status.
    {.name = "a status line as a trailer",
     .bytes = "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"
              "HTTP/1.1 200 OK: x\r\n\r\n",
     .status = 2,
     .out = "\n"},
    {.name = "a status line as a header line",
     .bytes = "HTTP/1.1 500 Oops\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 0\r\n\r\n",
     .status = 1,
     .out = kMalformed},
    // Heads that are not RFC 9112's: refused on both paths alike.
    {.name = "length and chunked",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nhi\r\n0\r\n\r\n",
     .status = 1,
     .out = kMalformed},
    {.name = "two different lengths",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhiX",
     .status = 1,
     .out = kMalformed},
    {.name = "space before the colon",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhi",
     .status = 1,
     .out = kMalformed},
    {.name = "two spaces after the version",
     .bytes = withLength("HTTP/1.1  200 OK\r\n", "hi"),
     .status = 1,
     .out = kMalformed},
    {.name = "lower-case version",
     .bytes = withLength("http/1.1 200 OK\r\n", "hi"),
     .status = 1,
     .out = kMalformed},
    {.name = "HTTP/2 status line",
     .bytes = withLength("HTTP/2 200\r\n", "hi"),
     .status = 1,
     .out = kMalformed},
    {.name = "status 099",
     .bytes = withLength("HTTP/1.1 099 Low\r\n", "hi"),
     .status = 1,
     .out = "fetch: [^\n]+"},
    {.name = "a coding before chunked",
     .bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     .status = 1,
     .out = "fetch: the answer's head asks for a transfer coding other than chunked"},
    {.name = "101, then 200",
     .bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n" +
              withLength("HTTP/1.1 200 OK\r\n", "hi"),
     .status = 1,
     .out = "fetch: [^\n]+"},
    {.name = "eleven interim answers, then 200",
     .bytes =
         [] {
           std::string interim;
           for (int i = 0; i < 11; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
           return interim + withLength("HTTP/1.1 200 OK\r\n", "hi");
         }(),
     .status = 1,
     .out = "fetch: more than 10 interim \\(1xx\\) answers"},
    {.name = "a status line ending in CR CR LF",
     .bytes = withLength("HTTP/1.1 200 OK\r\r\n", "hi"),
     .status = 1,
     .out = "fetch: the answer's head holds a bare CR"},
    {.name = "a 200 KB header line",
     .bytes = withLength("HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'a') + "\r\n", "hi"),
     .status = 1,
     .out = kLongLine},
    {.name = "a 200 KB Location",
     .bytes = withLength("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/" +
                             std::string(200000, 'a') + "\r\n",
                         ""),
     .status = 1,
     .out = kLongLine},
    {.name = "two Locations",
     .bytes = withLength("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/a\r\n"
                         "Location: http://127.0.0.1:{PORT}/b\r\n",
                         ""),
     .status = 1,
     .out = "fetch: the redirect carries more than one Location"},
    // Liberties libcurl takes with a head, taken on both paths.
    {.name = "bare LF line ends",
     .bytes = "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi",
     .status = 0,
     .out = "hi\n"},
    {.name = "no reason phrase",
     .bytes = withLength("HTTP/1.1 200\r\n", "hi"),
     .status = 0,
     .out = "hi\n"},
    {.name = "the same length twice",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
     .status = 0,
     .out = "hi\n"},
    {.name = "interim, then final",
     .bytes = "HTTP/1.1 100 Continue\r\n\r\n" + withLength("HTTP/1.1 200 OK\r\n", "hi"),
     .status = 0,
     .out = "hi\n"},
    // A complete message ends the read, whatever the connection does.
    {.name = "length, kept open",
     .bytes = withLength("HTTP/1.1 200 OK\r\n", "hi"),
     .holdSeconds = 30,
     .status = 0,
     .out = "hi\n"},
    {.name = "chunked, kept open",
     .bytes = kChunked + "2\r\nhi\r\n0\r\n\r\n",
     .holdSeconds = 30,
     .status = 0,
     .out = "hi\n"},
    {.name = "a body of any bytes, printed as they came",
     .bytes = withLength("HTTP/1.1 200 OK\r\n", std::string("a\0b\xff\n", 5)),
     .status = 0,
     .out = std::string("a\0b\xff\n\n", 6)},
    {.name = "close-delimited",
     .bytes = "HTTP/1.0 200 OK\r\n\r\nhello",
     .status = 0,
     .out = "hello\n"},
    // Past a complete final head, a failure only cuts the body short.
    {.name = "body cut short",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     .status = 0,
     .out = "abc\n"},
    {.name = "length beyond memory",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999\r\n\r\nabc",
     .status = 0,
     .out = "abc\n"},
    {.name = "negative chunk size",
     .bytes = kChunked + "2\r\nab\r\n-2\r\nxyz",
     .status = 0,
     .out = "ab\n"},
    {.name = "chunk size that wraps",
     .bytes = kChunked + "2\r\nab\r\nfffffffffffffffe\r\nxyz",
     .status = 0,
     .out = "ab\n"},
    // Framing that never ends is cut, as a stall would be: the status stands.
    {.name = "endless chunk extension",
     .bytes = kChunked + "2\r\nhi\r\n5;",
     .repeat = std::string(65536, 'a'),
     .status = 0,
     .out = "hi\n"},
    {.name = "endless trailer value",
     .bytes = kChunked + "2\r\nhi\r\n0\r\nX-Trailer: ",
     .repeat = std::string(65536, 'a'),
     .status = 0,
     .out = "hi\n"},
    {.name = "endless trailer lines",
     .bytes = kChunked + "2\r\nhi\r\n0\r\n",
     .repeat = "X-Trailer: " + std::string(1000, 'a') + "\r\n",
     .status = 0,
     .out = "hi\n"},
    {.name = "rejection with a code",
     .bytes = withLength("HTTP/1.1 400 Bad Request\r\n", R"({"Code":"InvalidArgValue.Malformed"})"),
     .status = 2,
     .out = "指定的 ArgValue 不合法\n"},
    {.name = "a code that would drive the terminal",
     .bytes = withLength("HTTP/1.1 403 Forbidden\r\n",
                         R"({"Code":"Evil\u001b]0;owned\u0007\r\nX\u0000\u007f\u0085é"})"),
     .status = 2,
     .out = "Evil\\x1b]0;owned\\x07\\x0d\\x0aX\\x00\\x7f\\xc2\\x85é\n"},
    {.name = "a rejection of ten million brackets",
     .bytes = "HTTP/1.1 500 Oops\r\nContent-Length: 10000000\r\n\r\n" + std::string(10000000, '['),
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
    {.name = "305 is final",
     .bytes = withLength("HTTP/1.1 305 Use Proxy\r\nLocation: http://127.0.0.1:{PORT}/\r\n", ""),
     .status = 2,
     .out = "\n"},
    {.name = "300 is final",
     .bytes = withLength("HTTP/1.1 300 Multiple\r\nLocation: http://127.0.0.1:{PORT}/\r\n", ""),
     .status = 2,
     .out = "\n"},
    {.name = "302 without Location",
     .bytes = withLength("HTTP/1.1 302 Found\r\n", ""),
     .status = 2,
     .out = "\n"},
    {.name = "302 with an empty Location",
     .bytes = withLength("HTTP/1.1 302 Found\r\nLocation:\r\n", ""),
     .status = 2,
     .out = "\n"},
    {.name = "redirect to ftp",
     .bytes = withLength("HTTP/1.1 302 Found\r\nLocation: ftp://127.0.0.1/\r\n", ""),
     .status = 1,
     .out = "fetch: redirect 1: the target is not http or https"},
    {.name = "redirect to nowhere",
     .bytes = withLength("HTTP/1.1 307 Temporary\r\nLocation: http://127.0.0.1:{PORT}/x\r\n", ""),
     .status = 1,
     .out = kNowhere},
    {.name = "redirect with its body cut short",
     .bytes = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/x\r\n"
              "Content-Length: 100\r\n\r\nabc",
     .status = 1,
     .out = kNowhere},
    {.name = "redirect with an endless body",
     .bytes = "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:{PORT}/x\r\n"
              "Content-Length: 999999999999\r\n\r\n",
     .repeat = std::string(65536, 'x'),
     .status = 1,
     .out = kNowhere},
};

const std::regex kReasonLine("refused: HTTP [1-5][0-9]{2}[^\n]*\n");

using RawAnswers = WithRedis;

TEST_F(RawAnswers, AreJudgedAlikeOnBothPathsAndInDeleteMode) {
  const int closedPort = freePort();
  for (const RawAnswer& answer : kAnswers) {
    Peer peer([&](Peer& self, int fd) { serveRaw(self, fd, answer, closedPort); });
    struct Run {
      const char* path;
      std::vector<std::string> args;
      const std::vector<std::string>* list;
    };
    for (const Run& run : {Run{"short", {}, &kSmallList}, Run{"long", {}, &kLargeList},
                           Run{"delete", {"del"}, &kSmallList}}) {
      SCOPED_TRACE(answer.name + ", " + run.path);
      redis->command({"DEL", "block"});
      redis->push(*run.list);
      RunResult r = runBlocksync(run.args, baseEnv(peer.endpoint(), redis->port), 20);
      EXPECT_EQ(r.status, answer.status);
      if (answer.status == 1) {
        EXPECT_EQ(r.out, "");
        expectFetchLine(r.err, answer.out);
      } else {
        EXPECT_EQ(r.out, answer.out);
        // A refusal explains itself on standard error; see Refusals below.
        EXPECT_TRUE(answer.status == 2 ? std::regex_match(r.err, kReasonLine) : r.err.empty())
            << r.err;
      }
      EXPECT_LT(r.seconds, 10) << "the answer held the run";
      if (run.args.size() == 1) {
        EXPECT_EQ(redis->blockExists(), answer.status != 0) << "deleted only after a 200";
      }
    }
  }
}

}  // namespace
