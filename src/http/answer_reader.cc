#include "http/answer_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>
#include <new>

#include "http/transfer.h"

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

// Interim (1xx) answers skipped before giving up.
constexpr int kMaxInterimAnswers = 10;

// Returns the length of the head at the start of in, through its empty line,
// or npos while that has not arrived. Lines may end in CRLF or a bare LF.
// Searching resumes at *scanned.
size_t headLength(std::string_view in, size_t* scanned) {
  for (size_t at = in.find('\n', *scanned); at != std::string_view::npos;
       at = in.find('\n', at + 1)) {
    std::string_view after = in.substr(at + 1);
    if (after.starts_with("\n")) return at + 2;
    if (after.starts_with("\r\n")) return at + 3;
    if (after.empty() || after == "\r") break;
  }
  *scanned = in.size() > 2 ? in.size() - 2 : 0;
  return std::string_view::npos;
}

// Returns head as Beast accepts it: bare LF line ends as CRLF, and a status
// line without a reason phrase given its separating space. libcurl takes
// both as they come.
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

}  // namespace

// One message, parsed into the reader's status, location and body (which has
// no limit, as on libcurl's path).
struct AnswerReader::Parser : http::basic_parser<false> {
  AnswerReader& out;

  explicit Parser(AnswerReader& out) : out(out) {
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(std::numeric_limits<std::uint32_t>::max());  // framed and capped before
    eager(true);
  }

  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override {
    out.status = code;
    out.location.clear();  // an interim answer's does not carry over
  }
  void on_field_impl(http::field name, string_view, string_view value, error_code&) override {
    if (name == http::field::location) out.location.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view data, error_code& ec) override { return append(data, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    // libcurl refuses sizes past its signed 64-bit range; so do we.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      ec = http::error::bad_chunk;
  }
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return append(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t append(string_view data, error_code& ec) {
    try {
      out.body.append(data.data(), data.size());
    } catch (const std::bad_alloc&) {
      ec = http::error::body_limit;  // the body is cut short here
      return 0;
    }
    return data.size();
  }
};

AnswerReader::AnswerReader(size_t headLimit)
    : parser_(std::make_unique<Parser>(*this)), headLimit_(headLimit) {}

AnswerReader::~AnswerReader() = default;

bool AnswerReader::feed(std::string_view bytes, bool ended) {
  pending_.append(bytes);
  // The heads: framed here, parsed by Beast.
  while (!answered) {
    size_t length = headLength(pending_, &scanned_);
    if (length == std::string::npos) {
      if (pending_.size() > headLimit_) {
        failure = "the answer's head is longer than " + std::to_string(headLimit_) + " bytes";
        return false;
      }
      // Bytes arrived if some wait here or an interim head took them.
      if (ended) failure = pending_.empty() && interim_ == 0 ? "" : kHeadCutShort;
      return !ended;
    }
    std::string head = strictHead(std::string_view(pending_).substr(0, length));
    error_code ec;
    parser_->put(boost::asio::buffer(head), ec);
    if ((ec && ec != http::error::need_more) || !parser_->is_header_done()) {
      failure = "the answer is not HTTP/1.x: " + (ec ? ec.message() : "incomplete head");
      return false;
    }
    pending_.erase(0, length);
    scanned_ = 0;
    if (status < 100 || status >= 200) {
      answered = true;
      break;
    }
    if (++interim_ > kMaxInterimAnswers) {
      failure = "more than " + std::to_string(kMaxInterimAnswers) + " interim (1xx) answers";
      return false;
    }
    parser_ = std::make_unique<Parser>(*this);
  }
  // A redirect's body does not matter: its target does.
  if (isFollowedRedirect(status) && !location.empty()) return false;
  // The body, until the message is complete; past the head a failure only
  // cuts it short.
  error_code ec;
  while (!pending_.empty() && !parser_->is_done()) {
    size_t used = parser_->put(boost::asio::buffer(pending_), ec);
    pending_.erase(0, used);
    if (ec == http::error::need_more || (!ec && used == 0)) break;
    if (ec) return false;
  }
  if (parser_->is_done()) return false;
  if (ended) parser_->put_eof(ec);
  return !ended;
}
