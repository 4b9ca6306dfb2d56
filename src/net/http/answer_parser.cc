/*
 * Implements the Beast parser's callbacks. The status line and the Location, Content-Type and
 * Transfer-Encoding fields go into public members for the judge of heads. Body bytes, plain or
 * chunked, all pass through take into the Body.
 */
#include "net/http/answer_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <limits>
#include <new>

namespace http = boost::beast::http;

AnswerParser::AnswerParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeads * 2));  // the judge's limits apply first
  body_limit(std::numeric_limits<std::uint64_t>::max());    // the Body keeps its own
}

void AnswerParser::on_response_impl(int code, StringView reason, int v, ErrorCode&) {
  head.status = code;
  head.reason.assign(reason.data(), reason.size());
  version = v;
}

void AnswerParser::on_field_impl(http::field name, StringView, StringView value, ErrorCode&) {
  // Each Location overwrites the one before, so head.location holds the last one while locations
  // counts them all.
  if (name == http::field::location) {
    ++locations;
    head.location.assign(value.data(), value.size());
  } else if (name == http::field::content_type) {
    head.contentType.assign(value.data(), value.size());
  } else if (name == http::field::transfer_encoding) {
    transferCoded = true;
    // The whole field value is compared, so "gzip, chunked" also sets otherCoding.
    otherCoding = otherCoding || !boost::beast::iequals(value, StringView("chunked"));
  }
}

void AnswerParser::on_chunk_header_impl(std::uint64_t size, StringView, ErrorCode& ec) {
  // A size past the signed 64-bit range is no size any sender means.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    ec = http::error::bad_chunk;
}

size_t AnswerParser::take(StringView data, ErrorCode& ec) {
  if (!body || !body->take(std::string_view(data.data(), data.size())))
    ec = http::error::body_limit;  // no more is wanted
  // All of data is reported as consumed, even when Body kept only part of it.
  return data.size();
}
