#include "run/payload.h"

#include "base/text.h"

namespace {

// Bytes written as they are: printable ASCII other than " \ < > &.
struct PlainTable {
  // Indexed by byte value. Every byte outside 0x20 to 0x7F stays false, so control and non-ASCII
  // bytes always take the escaping path.
  bool plain[256] = {};
  PlainTable() {
    for (int c = 0x20; c < 0x80; ++c)
      plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
const PlainTable kPlain;

// The blacklist function's one argument: the addresses, joined by ",".
const char kAddressArgument[] = "ip_list";

// Appends s to out as the contents of a JSON string.
void appendJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < s.size()) {
    // Copy a run of plain bytes at once: addresses are nothing but.
    size_t run = i;
    while (run < s.size() && kPlain.plain[static_cast<unsigned char>(s[run])]) ++run;
    out.append(s.data() + i, run - i);
    if (run == s.size()) break;
    i = run;
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else if (size_t n = utf8Length(s, i); n > 0) {
          // utf8Length gave a positive length for a sequence starting at i. The sequence is copied
          // whole and i skips past it, so the ++i below is bypassed.
          out.append(s.data() + i, n);
          i += n;
          continue;
        } else {
          out += "\\ufffd";
        }
    }
    ++i;
  }
}

}  // namespace

const char kBlacklistFunction[] = "ip_black_list_set";

std::string functionsDocument(const std::vector<std::string_view>& entries) {
  // [{"functionArgs":[{"argName":"ip_list","argValue":"…"}],"functionName":"ip_black_list_set"}]
  static const std::string kHead =
      std::string(R"([{"functionArgs":[{"argName":")") + kAddressArgument + R"(","argValue":")";
  static const std::string kTail =
      std::string(R"("}],"functionName":")") + kBlacklistFunction + R"("}])";
  // One byte per entry covers the commas with one to spare. For example, entries of 7 and 10 bytes
  // add 2 + 17. The extra eighth in reserve leaves room for escapes.
  size_t size = kHead.size() + kTail.size() + entries.size();
  for (std::string_view e : entries) size += e.size();
  std::string out;
  out.reserve(size + size / 8);
  out += kHead;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, entries[i]);
  }
  out += kTail;
  return out;
}
