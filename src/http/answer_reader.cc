#include "http/answer_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdint>
#include <limits>

namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

}  // namespace

// The final message's framing, from its head on; the body goes to a Body,
// which says when no more is wanted.
struct AnswerReader::Parser : http::basic_parser<false> {
  Body& body;

  explicit Parser(Body& body) : body(body) {
    body_limit(std::numeric_limits<std::uint64_t>::max());
    header_limit(static_cast<std::uint32_t>(kMaxHeads * 2));  // judged before
    eager(true);
  }

  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    // libcurl refuses sizes past its signed 64-bit range; so do we.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      ec = http::error::bad_chunk;
  }
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(string_view data, error_code& ec) {
    if (!body.take(std::string_view(data.data(), data.size())))
      ec = http::error::body_limit;  // no more is wanted
    return data.size();
  }
};

AnswerReader::AnswerReader() = default;
AnswerReader::~AnswerReader() = default;

AnswerReader::State AnswerReader::feed(std::string_view bytes, bool ended) {
  anyByte_ = anyByte_ || !bytes.empty();
  // Only what is not taken yet stays: at most a partial head line or
  // framing within its cap, and one read.
  pending_.erase(0, taken_);
  taken_ = 0;
  pending_.append(bytes);
  return parser_ ? readBody(ended) : readHeads(ended);
}

AnswerReader::State AnswerReader::readHeads(bool ended) {
  for (;;) {
    size_t end = pending_.find('\n', taken_ + scanned_);
    if (end == std::string::npos) {
      scanned_ = pending_.size() - taken_;
      if (heads.partial(scanned_) == HeadReader::kRefused) {
        failure = heads.failure;
        return kNoAnswer;
      }
      if (!ended) return kMore;
      failure = anyByte_ ? kHeadCutShort : "";
      return kNoAnswer;
    }
    std::string_view line = std::string_view(pending_).substr(taken_, end + 1 - taken_);
    taken_ = end + 1;
    scanned_ = 0;
    switch (heads.line(line)) {
      case HeadReader::kMore: continue;
      case HeadReader::kRefused: failure = heads.failure; return kNoAnswer;
      case HeadReader::kFinal: break;
    }
    // A redirect's body does not matter: its target does.
    if (!heads.head.location.empty()) return kAnswered;
    body.expect(heads.head.status);
    parser_ = std::make_unique<Parser>(body);
    std::string head = strictHead(heads.finalHead());
    error_code ec;
    parser_->put(boost::asio::buffer(head), ec);
    if (!parser_->is_header_done()) {
      failure = "the answer's head could not be read again";  // judged sound, so not expected
      return kNoAnswer;
    }
    return parser_->is_done() ? kAnswered : readBody(ended);
  }
}

AnswerReader::State AnswerReader::readBody(bool ended) {
  error_code ec;
  while (taken_ < pending_.size() && !parser_->is_done()) {
    size_t used =
        parser_->put(boost::asio::buffer(pending_.data() + taken_, pending_.size() - taken_), ec);
    taken_ += used;
    if (ec == http::error::need_more || (!ec && used == 0)) break;
    // Past the head, a failure only cuts the body short.
    if (ec) return kAnswered;
  }
  if (parser_->is_done()) return kAnswered;
  if (pending_.size() - taken_ > kMaxFraming) return kAnswered;
  if (ended) {
    parser_->put_eof(ec);
    return kAnswered;
  }
  return kMore;
}
