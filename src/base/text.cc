/*
 * Helpers for showing bytes from outside and for formatting numbers. utf8Length checks one UTF-8
 * sequence; printable uses it to keep valid characters and write invalid bytes and control
 * characters as \xNN. withoutSecrets and holdsSecret look for each secret both raw and in its
 * printable form, so a secret is still found in text already escaped.
 */
#include "base/text.h"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>

// Needs i < s.size(). Returns the sequence length from 1 to 4, or 0 for a bad or cut-off one:
// "\xC3\xA9" gives 2, "\xE0\x80\x80" gives 0, and a lead byte from 0x80 to 0xC1 gives 0.
size_t utf8Length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = byte(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = utf8Length(text, i);
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
    bool c1 = c == 0xC2 && n == 2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    // A bad byte is escaped alone and the next byte examined afresh, so "\xFFa" becomes "\\xffa";
    // a C1 character escapes both of its bytes.
    if (c < 0x20 || c == 0x7F || n == 0 || c1) {
      for (size_t k = 0; k < (c1 ? 2 : 1); ++k) hex(static_cast<unsigned char>(text[i + k]));
      i += c1 ? 2 : 1;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

std::string cutText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

namespace {

// Calls each with every form of every secret long enough to mask.
template <typename Each>
void forEachSecretForm(const std::vector<std::string>& secrets, Each each) {
  for (const std::string& secret : secrets) {
    // A secret under four bytes is never masked or reported.
    if (secret.size() < 4) continue;
    each(std::string_view(secret));
    if (std::string shown = printable(secret); shown != secret) each(std::string_view(shown));
  }
}

}  // namespace

std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  forEachSecretForm(secrets, [&](std::string_view secret) {
    // The search restarts from the start, and each replacement shortens text by at least one byte,
    // so the loop ends.
    for (size_t at; (at = text.find(secret)) != std::string::npos;)
      text.replace(at, secret.size(), "***");
  });
  return text;
}

bool holdsSecret(std::string_view text, const std::vector<std::string>& secrets) {
  bool found = false;
  forEachSecretForm(secrets, [&](std::string_view secret) {
    found = found || text.find(secret) != std::string_view::npos;
  });
  return found;
}

std::optional<size_t> decimal(std::string_view text, size_t max) {
  size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or space, so "+1", " 1" and "" fail, as does overflow or a value over
  // max: decimal("12", 10) gives nothing.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max)
    return std::nullopt;
  return value;
}

std::string base64(std::string_view bytes) {
  // Four characters for each three bytes, rounded up: 5 bytes give 8 characters ending in "=".
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

std::string durationText(std::chrono::nanoseconds bound) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
  // 2000 ms gives "2 s" and 1500 ms gives "1500 ms"; anything under a millisecond is dropped.
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

std::string grouped(size_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit with a multiple of three digits after it: 1234567 gives
    // "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char keeps a byte above 0x7F from reaching tolower as a negative value.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
