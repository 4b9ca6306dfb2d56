// Every answer row, judged in-process: the reader is fed each answer whole,
// then a byte at a time, and must come to the same outcome either way.
// RFC 9112 decides each row; the end-to-end tests prove the wiring.
#include "net/http/answer_reader.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

std::string withLength(const std::string& head, const std::string& body) {
  return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Row {
  std::string name;
  std::string bytes;
  std::string repeat{};  // then fed again and again, as an endless peer does
  bool ends = true;      // the connection ends after the bytes (false: it stays open)
  int status = 0;        // 0: no answer
  std::string out{};     // the body; for no answer, the failure ("..." at its end: its start)
};

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const std::string kMalformed = "the answer is not valid HTTP/1.x: ...";
const std::string kCutShort = "the connection ended before the answer's head was complete";

const Row kRows[] = {
    // No complete final head: no answer.
    {.name = "nothing", .bytes = "", .out = ""},
    {.name = "status line only", .bytes = "HTTP/1.1 200 OK\r\n", .out = kCutShort},
    {.name = "head cut in a field", .bytes = "HTTP/1.1 200 OK\r\nContent-Le", .out = kCutShort},
    {.name = "interim answer only", .bytes = "HTTP/1.1 100 Continue\r\n\r\n", .out = kCutShort},
    {.name = "not HTTP", .bytes = "SSH-2.0 200 x\r\n\r\n", .out = kMalformed},
    {.name = "four-digit status",
     .bytes = withLength("HTTP/1.1 2000 OK\r\n", "hi"),
     .out = kMalformed},
    {.name = "negative length",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhi",
     .out = kMalformed},
    {.name = "endless head",
     .bytes = "HTTP/1.1 200 OK\r\n",
     .repeat = "X-Filler: " + std::string(1000, 'f') + "\r\n",
     .out = "the answer's heads are longer than 262144 bytes"},
    {.name = "endless interim answers",
     .bytes = "",
     .repeat = "HTTP/1.1 100 Continue\r\n\r\n",
     .out = "more than 10 interim (1xx) answers"},
    {.name = "a status line as a header line",
     .bytes = "HTTP/1.1 500 Oops\r\nHTTP/1.1 200 OK: x\r\nContent-Length: 0\r\n\r\n",
     .out = kMalformed},
    {.name = "length and chunked",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"
              "2\r\nhi\r\n0\r\n\r\n",
     .out = kMalformed},
    {.name = "two different lengths",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nhiX",
     .out = kMalformed},
    {.name = "space before the colon",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length : 2\r\n\r\nhi",
     .out = kMalformed},
    {.name = "two spaces after the version",
     .bytes = withLength("HTTP/1.1  200 OK\r\n", "hi"),
     .out = kMalformed},
    {.name = "lower-case version",
     .bytes = withLength("http/1.1 200 OK\r\n", "hi"),
     .out = kMalformed},
    {.name = "HTTP/2 status line", .bytes = withLength("HTTP/2 200\r\n", "hi"), .out = kMalformed},
    {.name = "HTTP/1.2", .bytes = withLength("HTTP/1.2 200 OK\r\n", "hi"), .out = kMalformed},
    {.name = "status 099",
     .bytes = withLength("HTTP/1.1 099 Low\r\n", "hi"),
     .out = "the answer's status 99 is outside 100 to 599"},
    {.name = "status 600",
     .bytes = withLength("HTTP/1.1 600 High\r\n", "hi"),
     .out = "the answer's status 600 is outside 100 to 599"},
    {.name = "status 999",
     .bytes = withLength("HTTP/1.1 999 High\r\n", "hi"),
     .out = "the answer's status 999 is outside 100 to 599"},
    {.name = "a coding before chunked",
     .bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     .out = "the answer's head asks for a transfer coding other than chunked"},
    {.name = "chunked in HTTP/1.0",
     .bytes = "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     .out = "the answer's head asks for chunked framing in an HTTP/1.0 answer"},
    {.name = "101, then 200",
     .bytes = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: upgrade\r\n\r\n" +
              withLength("HTTP/1.1 200 OK\r\n", "hi"),
     .out = "the answer switches to another protocol (101), which was not asked for"},
    {.name = "eleven interim answers, then 200",
     .bytes =
         [] {
           std::string interim;
           for (int i = 0; i < 11; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
           return interim + withLength("HTTP/1.1 200 OK\r\n", "hi");
         }(),
     .out = "more than 10 interim (1xx) answers"},
    {.name = "a status line ending in CR CR LF",
     .bytes = withLength("HTTP/1.1 200 OK\r\r\n", "hi"),
     .out = "the answer's head holds a bare CR"},
    {.name = "a 200 KB header line",
     .bytes = withLength("HTTP/1.1 200 OK\r\nX-Long: " + std::string(200000, 'a') + "\r\n", "hi"),
     .out = "the answer's head has a line longer than 98304 bytes"},
    {.name = "two Locations",
     .bytes = withLength("HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\n", ""),
     .out = "the redirect carries more than one Location"},
    // A field folded over two lines is refused (RFC 9112 lets a recipient).
    {.name = "a folded length",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nhi",
     .out = "the answer's head folds a field over two lines"},
    {.name = "a folded coding, on an open connection",
     .bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\tchunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
     .ends = false,
     .out = "the answer's head folds a field over two lines"},
    // Liberties RFC 9112 allows a recipient with a head.
    {.name = "bare LF line ends",
     .bytes = "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi",
     .status = 200,
     .out = "hi"},
    {.name = "no reason phrase",
     .bytes = withLength("HTTP/1.1 200\r\n", "hi"),
     .status = 200,
     .out = "hi"},
    {.name = "the same length twice",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nhi",
     .status = 200,
     .out = "hi"},
    {.name = "interim, then final",
     .bytes = "HTTP/1.1 100 Continue\r\n\r\n" + withLength("HTTP/1.1 200 OK\r\n", "hi"),
     .status = 200,
     .out = "hi"},
    // A complete message ends the read, whatever the connection does.
    {.name = "length, kept open",
     .bytes = withLength("HTTP/1.1 200 OK\r\n", "hi"),
     .ends = false,
     .status = 200,
     .out = "hi"},
    {.name = "chunked, kept open",
     .bytes = kChunkedHead + "2\r\nhi\r\n0\r\n\r\n",
     .ends = false,
     .status = 200,
     .out = "hi"},
    {.name = "a body of any bytes",
     .bytes = withLength("HTTP/1.1 200 OK\r\n", "a\0b\xff\n"s),
     .status = 200,
     .out = "a\0b\xff\n"s},
    {.name = "close-delimited",
     .bytes = "HTTP/1.0 200 OK\r\n\r\nhello",
     .status = 200,
     .out = "hello"},
    {.name = "a status line as a trailer",
     .bytes = "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n"
              "HTTP/1.1 200 OK: x\r\n\r\n",
     .status = 500,
     .out = "hi"},
    // Past a complete final head, a failure only cuts the body short.
    {.name = "body cut short",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
     .status = 200,
     .out = "abc"},
    {.name = "length beyond memory",
     .bytes = "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999\r\n\r\nabc",
     .status = 200,
     .out = "abc"},
    {.name = "negative chunk size",
     .bytes = kChunkedHead + "2\r\nab\r\n-2\r\nxyz",
     .status = 200,
     .out = "ab"},
    {.name = "chunk size that wraps",
     .bytes = kChunkedHead + "2\r\nab\r\nfffffffffffffffe\r\nxyz",
     .status = 200,
     .out = "ab"},
    // Chunk framing must end its lines in CRLF: a bare LF there cuts the
    // body at once, though the connection stays open.
    {.name = "bare-LF chunk framing, kept open",
     .bytes = kChunkedHead + "2\nok\n0\n\n",
     .ends = false,
     .status = 200,
     .out = ""},
    {.name = "bare LF after a chunk, kept open",
     .bytes = kChunkedHead + "2\r\nok\n0\r\n\r\n",
     .ends = false,
     .status = 200,
     .out = "ok"},
    // Framing that never ends is cut, as a stall would be: the status stands.
    {.name = "endless chunk extension",
     .bytes = kChunkedHead + "2\r\nhi\r\n5;",
     .repeat = std::string(65536, 'a'),
     .status = 200,
     .out = "hi"},
    {.name = "endless trailer value",
     .bytes = kChunkedHead + "2\r\nhi\r\n0\r\nX-Trailer: ",
     .repeat = std::string(65536, 'a'),
     .status = 200,
     .out = "hi"},
    {.name = "endless trailer lines",
     .bytes = kChunkedHead + "2\r\nhi\r\n0\r\n",
     .repeat = "X-Trailer: " + std::string(1000, 'a') + "\r\n",
     .status = 200,
     .out = "hi"},
    // Of a refusal, no more than a code needs is kept.
    {.name = "an endless refusal",
     .bytes = "HTTP/1.1 503 Busy\r\nContent-Length: 999999999999\r\n\r\n",
     .repeat = std::string(65536, '{'),
     .status = 503,
     .out = std::string((1 << 20) + 1, '{')},
    {.name = "204", .bytes = "HTTP/1.1 204 No Content\r\n\r\n", .status = 204, .out = ""},
    // Only 301, 302, 303, 307 and 308 with a Location are redirects.
    {.name = "305 is final",
     .bytes = withLength("HTTP/1.1 305 Use Proxy\r\nLocation: /x\r\n", "p"),
     .status = 305,
     .out = "p"},
    {.name = "302 without Location",
     .bytes = withLength("HTTP/1.1 302 Found\r\n", "f"),
     .status = 302,
     .out = "f"},
};

// Whether failure is what expected says: the same, or starting with what
// precedes expected's "...".
bool matches(const std::string& failure, const std::string& expected) {
  if (!expected.ends_with("...")) return failure == expected;
  return failure.starts_with(expected.substr(0, expected.size() - 3));
}

// Feeds row to a reader in pieces of at most piece bytes; returns the reader.
std::unique_ptr<AnswerReader> feed(const Row& row, size_t piece) {
  auto reader = std::make_unique<AnswerReader>();
  AnswerReader::State state = AnswerReader::kMore;
  for (size_t at = 0; state == AnswerReader::kMore && at < row.bytes.size(); at += piece)
    state = reader->feed(std::string_view(row.bytes).substr(at, piece), AnswerReader::kOpen);
  for (int round = 0; state == AnswerReader::kMore && !row.repeat.empty() && round < 10000; ++round)
    state = reader->feed(row.repeat, AnswerReader::kOpen);
  if (state == AnswerReader::kMore && row.ends) state = reader->feed("", AnswerReader::kEnded);
  EXPECT_NE(state, AnswerReader::kMore) << "the reader still waits";
  EXPECT_EQ(state == AnswerReader::kAnswered, row.status != 0);
  return reader;
}

TEST(AnswerReader, JudgesEveryRowAlikeWholeAndByteByByte) {
  for (const Row& row : kRows) {
    for (size_t piece : {row.bytes.size() + 1, size_t{1}}) {
      SCOPED_TRACE(row.name + (piece == 1 ? ", a byte at a time" : ", whole"));
      auto reader = feed(row, piece);
      if (row.status == 0) {
        EXPECT_TRUE(matches(reader->failure, row.out)) << reader->failure;
      } else {
        EXPECT_EQ(reader->heads.head.status, row.status);
        EXPECT_EQ(reader->body.text, row.out);
      }
    }
  }
}

TEST(AnswerReader, StopsAtARedirectsHeadAndKeepsItsTarget) {
  AnswerReader reader;
  std::string answer =
      "HTTP/1.1 307 Temporary\r\nLocation: http://x.test/next\r\n"
      "Content-Length: 999999\r\n\r\nbody that is never read";
  EXPECT_EQ(reader.feed(answer, AnswerReader::kOpen), AnswerReader::kAnswered);
  EXPECT_EQ(reader.heads.head.location, "http://x.test/next");
  EXPECT_EQ(reader.body.text, "");
  // An empty Location is no redirect: the answer is final.
  AnswerReader empty;
  EXPECT_EQ(empty.feed(withLength("HTTP/1.1 302 Found\r\nLocation:\r\n", "b"), AnswerReader::kOpen),
            AnswerReader::kAnswered);
  EXPECT_EQ(empty.heads.head.location, "");
  EXPECT_EQ(empty.body.text, "b");
}

}  // namespace
