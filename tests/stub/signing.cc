/*
 * Rebuilds the service's signature. The pairs are sorted by name and escaped into a canonical
 * query. That query is escaped again behind "GET&%2F&", signed with HMAC-SHA1 under the secret
 * plus "&", and given in Base64.
 */
#include "signing.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <stdexcept>

std::string queryEscaped(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string canonicalOf(std::vector<std::pair<std::string, std::string>> pairs) {
  // The stable sort keeps repeated names in the order they came. Names compare as bytes, so
  // "Version" comes before "action".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += queryEscaped(name) + "=" + queryEscaped(value);
  }
  return out;
}

std::string signatureOf(std::string_view canonical, std::string_view secret) {
  // Escaping the canonical query a second time turns its "=" and "&" into "%3D" and "%26".
  const std::string message = "GET&%2F&" + queryEscaped(canonical);
  const std::string key = std::string(secret) + "&";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
            &length))
    throw std::runtime_error("HMAC-SHA1 failed");
  // This has room for the Base64 of the largest digest plus the NUL that EVP_EncodeBlock writes;
  // SHA-1's 20 bytes give 28 characters.
  unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  EVP_EncodeBlock(text, digest, static_cast<int>(length));
  return reinterpret_cast<const char*>(text);
}
