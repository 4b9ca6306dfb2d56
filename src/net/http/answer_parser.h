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

  Head head;                 // status, reason, content type and Location, as sent
  int version = 0;           // 10 for HTTP/1.0, 11 for HTTP/1.1
  int locations = 0;         // how many Location fields the head holds
  bool otherCoding = false;  // a Transfer-Encoding other than exactly "chunked"
  bool transferCoded = false;  // a Transfer-Encoding field at all
  Body* body = nullptr;      // where the body goes; none while a head is judged

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;
  void on_request_impl(boost::beast::http::verb, string_view, string_view, int,
                       error_code&) override {}
  void on_response_impl(int code, string_view reason, int v, error_code&) override;
  void on_field_impl(boost::beast::http::field name, string_view, string_view value,
                     error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override {
    return take(data, ec);
  }
  void on_finish_impl(error_code&) override {}
  size_t take(string_view data, error_code& ec);
};
