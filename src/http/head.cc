/*
 * Judges the heads of an HTTP/1.x answer. judgeHead refuses bare CRs, rewrites the head with
 * strictHead, and parses it with a Beast parser that keeps status, reason, Location and
 * Content-Type and refuses transfer codings other than chunked; it then checks version, status
 * range, 101 and the Location count. HeadReader gathers lines as they arrive, checks size limits
 * through partial(), judges each head at its empty line, and skips interim answers until a final
 * one. Callers pass whole lines to line() and the length of an unfinished line to partial().
 */
#include "http/head.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Every line end becomes CRLF, so "HTTP/1.1 204\n\n" turns into "HTTP/1.1 204 \r\n\r\n": a status
// line with no reason phrase gains the space that would come before one.
std::string strictHead(std::string_view head) {
  std::string out;
  out.reserve(head.size() + head.size() / 8 + 1);
  bool firstLine = true;
  int spaces = 0;
  for (char c : head) {
    if (c == '\n') {
      // A CR before the LF is dropped and "\r\n" written in its place, so CRLF and bare LF ends
      // come out alike.
      if (!out.empty() && out.back() == '\r') out.pop_back();
      // spaces counts every space in the first line, so "HTTP/1.1 200 OK" with two is left as it
      // is.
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

namespace {

// Reads one head with Beast and keeps what the judgement needs.
struct HeadParser : http::basic_parser<false> {
  Head& out;
  int version = 0;
  int locations = 0;
  std::string problem;  // a refusal of our own, beyond Beast's

  explicit HeadParser(Head& out) : out(out) {
    // partial() and line() have already held the head within kMaxHeads; twice that leaves room for
    // the CRs strictHead adds, so Beast's limit never decides.
    header_limit(static_cast<std::uint32_t>(kMaxHeads * 2));  // the limits were applied before
    body_limit(std::numeric_limits<std::uint64_t>::max());    // a body is no concern of a head
  }

  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  // v is 10 for HTTP/1.0 and 11 for HTTP/1.1, the form judgeHead's 10 to 19 check reads.
  void on_response_impl(int code, string_view reason, int v, error_code&) override {
    out.status = code;
    out.reason.assign(reason.data(), reason.size());
    version = v;
  }
  void on_field_impl(http::field name, string_view, string_view value, error_code& ec) override {
    if (name == http::field::location) {
      // Every Location is counted and the last one kept; judgeHead refuses more than one only on a
      // followed redirect.
      ++locations;
      out.location.assign(value.data(), value.size());
    } else if (name == http::field::content_type) {
      out.contentType.assign(value.data(), value.size());
    } else if (name == http::field::transfer_encoding &&
               !boost::beast::iequals(value, string_view("chunked"))) {
      // No other coding was asked for, and framing it two ways is unsafe.
      problem = "a transfer coding other than chunked";
      ec = http::error::bad_transfer_encoding;
    } else if (name == http::field::transfer_encoding && version < 11) {
      problem = "chunked framing in an HTTP/1.0 answer";
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view, error_code&) override { return 0; }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view, error_code&) override { return 0; }
  void on_finish_impl(error_code&) override {}
};

}  // namespace

bool judgeHead(std::string_view head, Head* out, std::string* err) {
  // Each CR must be followed by LF, since strictHead drops only a CR before an LF.
  for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1)) {
    if (at + 1 == head.size() || head[at + 1] != '\n') {
      *err = "the answer's head holds a bare CR";
      return false;
    }
  }
  *out = Head{};
  HeadParser parser(*out);
  std::string strict = strictHead(head);
  error_code ec;
  parser.put(boost::asio::buffer(strict), ec);
  if (!parser.problem.empty()) {
    *err = "the answer's head asks for " + parser.problem;
    return false;
  }
  // need_more is accepted once the head is done: Beast reports it when the body it now expects has
  // not arrived.
  if ((ec && ec != http::error::need_more) || !parser.is_header_done()) {
    *err = "the answer is not valid HTTP/1.x: " + (ec ? ec.message() : "incomplete head");
    return false;
  }
  if (parser.version < 10 || parser.version > 19) {
    *err = "the answer is not HTTP/1.x";
    return false;
  }
  if (out->status < 100 || out->status > 599) {
    *err = "the answer's status " + std::to_string(out->status) + " is outside 100 to 599";
    return false;
  }
  if (out->status == 101) {
    *err = "the answer switches to another protocol (101), which was not asked for";
    return false;
  }
  // Only a followed redirect keeps its target, so a 200 that sends a Location is not followed.
  if (!isFollowedRedirect(out->status)) {
    out->location.clear();
  } else if (parser.locations > 1) {
    *err = "the redirect carries more than one Location";
    return false;
  }
  return true;
}

HeadReader::State HeadReader::refuse(std::string why) {
  failure = std::move(why);
  return kRefused;
}

// bytes is the length of the line received so far, and total_ holds the complete lines before it,
// so a line is refused by size before its end arrives.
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
  // A head ends at its empty line; every earlier line is only collected.
  if (text != "\r\n" && text != "\n") return kMore;
  Head judged;
  std::string why;
  if (!judgeHead(current_, &judged, &why)) return refuse(why);
  if (judged.status >= 200) {
    head = std::move(judged);
    return kFinal;
  }
  // An interim head is dropped but total_ is not reset, so kMaxHeads covers every head of the
  // answer; with kMaxInterimAnswers at 10, ten interim answers are skipped and the eleventh is
  // refused.
  current_.clear();
  if (++interim > kMaxInterimAnswers)
    return refuse("more than " + std::to_string(kMaxInterimAnswers) + " interim (1xx) answers");
  return kMore;
}
