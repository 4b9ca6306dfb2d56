// Beast's parser for one answer: it records what the judge of heads needs
// and reads the body into a Body. It decides nothing itself.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <string>

#include "net/http/body.h"
#include "net/http/limits.h"

// A final head as judged.
struct Head {
  int status = 0;
  std::string reason;       // the reason phrase, as sent
  std::string contentType;  // "" when there is none
  std::string location;     // where a followed redirect points, as sent; "" for any other answer
};

struct AnswerParser : boost::beast::http::basic_parser<false> {
  AnswerParser();

  Head head;                   // status, reason, content type and Location, as sent
  int version = 0;             // 10 for HTTP/1.0, 11 for HTTP/1.1
  int locations = 0;           // how many Location fields the head holds
  bool otherCoding = false;    // a Transfer-Encoding other than exactly "chunked"
  bool transferCoded = false;  // a Transfer-Encoding field at all
  Body* body = nullptr;        // where the body goes; none while a head is judged

 private:
  using ErrorCode = boost::beast::error_code;
  using StringView = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, StringView, StringView, int, ErrorCode&) override {
  }
  void on_response_impl(int code, StringView reason, int v, ErrorCode&) override;
  void on_field_impl(boost::beast::http::field name, StringView, StringView value,
                     ErrorCode&) override;
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  size_t on_body_impl(StringView data, ErrorCode& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t size, StringView, ErrorCode& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, StringView data, ErrorCode& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(ErrorCode&) override {}
  size_t take(StringView data, ErrorCode& ec);
};
