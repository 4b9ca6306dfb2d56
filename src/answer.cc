#include "answer.h"

#include <nlohmann/json.hpp>

#include "fetch.h"
#include "params/code.h"

namespace {

// Follows a JSON text without building it, noting the top-level "Code" when
// it is a string. A later "Code" replaces an earlier one, as in a document.
struct CodeFinder : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  bool atCode = false;  // the value being read is the top-level "Code"
  bool isObject = false;
  std::string code;

  bool value() {
    atCode = false;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& text) override {
    if (atCode) code = text;
    return value();
  }
  bool start_object(std::size_t) override {
    if (depth == 0) isObject = true;
    atCode = false;
    ++depth;
    return true;
  }
  bool key(string_t& name) override {
    atCode = depth == 1 && name == "Code";
    if (atCode) code.clear();
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override {
    atCode = false;
    ++depth;
    return isObject;  // a top-level array holds no member, so reading ends here
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

}  // namespace

std::string answerCode(std::string_view body) {
  // A larger body is not read for a code at all.
  if (body.size() > kMaxRefusalBody) return "";
  CodeFinder finder;
  bool whole = nlohmann::json::sax_parse(body.begin(), body.end(), &finder,
                                         nlohmann::json::input_format_t::json, true);
  return whole && finder.isObject ? finder.code : "";
}

std::string rejectionLine(std::string_view body) {
  std::string code = answerCode(body);
  auto known = MsgFlags.find(code);
  return known != MsgFlags.end() ? known->second : code;
}
