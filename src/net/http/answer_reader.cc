#include "net/http/answer_reader.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace http = boost::beast::http;

namespace {

// Whether framing holds a line feed without its carriage return. Beast waits
// for CRLF there for ever, so such framing ends the body at once.
bool holdsBareLineFeed(std::string_view framing) {
  for (size_t at = framing.find('\n'); at != std::string_view::npos;
       at = framing.find('\n', at + 1))
    if (at == 0 || framing[at - 1] != '\r') return true;
  return false;
}

}  // namespace

AnswerReader::State AnswerReader::feed(std::string_view bytes, Connection connection) {
  const bool ended = connection == kEnded;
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
    if (headOnly || !heads.head.location.empty()) return kAnswered;
    // The parser that judged the head reads on into the body.
    body.expect(heads.head.status);
    parser_ = heads.takeParser();
    parser_->body = &body;
    parser_->eager(true);
    return parser_->is_done() ? kAnswered : readBody(ended);
  }
}

AnswerReader::State AnswerReader::readBody(bool ended) {
  boost::beast::error_code ec;
  while (taken_ < pending_.size() && !parser_->is_done()) {
    size_t used =
        parser_->put(boost::asio::buffer(pending_.data() + taken_, pending_.size() - taken_), ec);
    taken_ += used;
    if (ec == http::error::need_more || (!ec && used == 0)) break;
    // Past the head, a failure only cuts the body short.
    if (ec) return kAnswered;
  }
  if (parser_->is_done()) return kAnswered;
  const std::string_view waiting = std::string_view(pending_).substr(taken_);
  if (waiting.size() > kMaxFraming || holdsBareLineFeed(waiting)) return kAnswered;
  if (ended) {
    parser_->put_eof(ec);
    return kAnswered;
  }
  return kMore;
}
