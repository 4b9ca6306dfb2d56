#include "run/answer.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "run/params/code.h"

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

// How much of any one piece of peer text the reason line shows.
constexpr size_t kPeerTextShown = 100;
const char kMalformedArgument[] = "InvalidArgValue.Malformed";

// Returns text cut at kPeerTextShown bytes, escaped.
std::string shown(std::string_view text) { return printable(cutText(text, kPeerTextShown)); }

// The media type of a Content-Type value, without its parameters.
std::string_view mediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (contentType.ends_with(' ') || contentType.ends_with('\t')) contentType.remove_suffix(1);
  return contentType;
}

}  // namespace

std::string answerCode(std::string_view body) {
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

std::string refusalReason(const Refusal& refusal, RefusalHint hint) {
  std::string line = "refused: HTTP " + std::to_string(refusal.status);
  if (!refusal.reason.empty()) line.append(" ").append(shown(refusal.reason));
  // A larger body is not read for a code at all.
  const bool whole = refusal.body.size() <= refusal.bodyLimit;
  std::string code = whole ? answerCode(refusal.body) : "";
  if (!code.empty()) {
    line.append(", Code ").append(shown(code));
    if (hint == RefusalHint::kDryRun && code == kMalformedArgument)
      line += " (blocksync --dry-run lists the entries that are not addresses)";
    return line;
  }
  std::string_view type = mediaType(refusal.contentType);
  line.append(" (").append(type.empty() ? "no content type" : shown(type)).append(", ");
  if (!whole) return line + "more than " + grouped(refusal.bodyLimit) + " bytes)";
  return line + grouped(refusal.body.size()) + (refusal.body.size() == 1 ? " byte)" : " bytes)");
}
