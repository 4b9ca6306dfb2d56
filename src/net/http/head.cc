#include "net/http/head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/failure.h"

namespace {

namespace http = boost::beast::http;

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns head as Beast reads it: bare LF line ends as CRLF, and a status
// line without a reason phrase given its separating space, the two
// liberties RFC 9112 allows a recipient.
std::string strictHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + head.size() / 8 + 1);
  bool firstLine = true;
  int spaces = 0;
  for (char c : head) {
    if (c == '\n') {
      if (!out.empty() && out.back() == '\r') out.pop_back();
      if (firstLine && spaces == 1) out += ' ';
      firstLine = false;
      out += "\r\n";
      continue;
    }
    if (firstLine && c == ' ') ++spaces;
    out += c;
  }
  return out;
}

// Checks head's bytes before any parsing: no bare CR, and no field folded
// over two lines (obs-fold, which RFC 9112 lets a recipient refuse).
bool checkLines(std::string_view head, std::string* err) {
  for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1))
    if (at + 1 == head.size() || head[at + 1] != '\n')
      return fail(err, "the answer's head holds a bare CR");
  for (size_t at = head.find('\n'); at + 1 < head.size(); at = head.find('\n', at + 1))
    if (head[at + 1] == ' ' || head[at + 1] == '\t')
      return fail(err, "the answer's head folds a field over two lines");
  return true;
}

// Judges one complete head, the status line through the empty line, by
// putting it to parser. Returns false with err saying what is wrong.
bool judgeHead(std::string_view head, AnswerParser* parser, std::string* err) {
  if (!checkLines(head, err)) return false;
  std::string strict = strictHead(head);
  boost::beast::error_code ec;
  parser->put(boost::asio::buffer(strict), ec);
  if ((ec && ec != http::error::need_more) || !parser->is_header_done())
    return fail(err,
                "the answer is not valid HTTP/1.x: " + (ec ? ec.message() : "incomplete head"));
  const Head& out = parser->head;
  if (parser->version < 10 || parser->version > 11) return fail(err, "the answer is not HTTP/1.x");
  if (out.status < 100 || out.status > 599)
    return fail(err,
                "the answer's status " + std::to_string(out.status) + " is outside 100 to 599");
  if (out.status == 101)
    return fail(err, "the answer switches to another protocol (101), which was not asked for");
  // No other coding was asked for, and framing a body two ways is unsafe.
  if (parser->otherCoding)
    return fail(err, "the answer's head asks for a transfer coding other than chunked");
  if (parser->transferCoded && parser->version < 11)
    return fail(err, "the answer's head asks for chunked framing in an HTTP/1.0 answer");
  if (isFollowedRedirect(out.status) && parser->locations > 1)
    return fail(err, "the redirect carries more than one Location");
  if (!isFollowedRedirect(out.status)) parser->head.location.clear();
  return true;
}

}  // namespace

const char kHeadCutShort[] = "the connection ended before the answer's head was complete";

HeadReader::State HeadReader::refuse(std::string why) {
  failure = std::move(why);
  return kRefused;
}

HeadReader::State HeadReader::partial(size_t bytes) {
  if (bytes > kMaxHeadLine)
    return refuse("the answer's head has a line longer than " + std::to_string(kMaxHeadLine) +
                  " bytes");
  if (total_ + bytes > kMaxHeads)
    return refuse("the answer's heads are longer than " + std::to_string(kMaxHeads) + " bytes");
  return kMore;
}

HeadReader::State HeadReader::line(std::string_view text) {
  if (partial(text.size()) == kRefused) return kRefused;
  total_ += text.size();
  current_.append(text);
  if (text != "\r\n" && text != "\n") return kMore;
  auto parser = std::make_unique<AnswerParser>();
  std::string why;
  if (!judgeHead(current_, parser.get(), &why)) return refuse(why);
  current_.clear();
  if (parser->head.status >= 200) {
    head = parser->head;
    final_ = std::move(parser);
    return kFinal;
  }
  if (++interim_ > kMaxInterimAnswers)
    return refuse("more than " + std::to_string(kMaxInterimAnswers) + " interim (1xx) answers");
  return kMore;
}
