#include "query.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Per byte, the escaped form (up to three characters, padded to four so an
// entry can be copied whole) and its length; built once because the query
// can be megabytes long.
struct EscapeTable {
  std::array<std::array<char, 4>, 256> text{};
  std::array<unsigned char, 256> length{};
  EscapeTable() {
    static const char kHex[] = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
      if (isUnreserved(static_cast<unsigned char>(b))) {
        text[b] = {static_cast<char>(b), 0, 0, 0};
        length[b] = 1;
      } else if (b == ' ') {
        text[b] = {'+', 0, 0, 0};
        length[b] = 1;
      } else {
        text[b] = {'%', kHex[b >> 4], kHex[b & 15], 0};
        length[b] = 3;
      }
    }
  }
};

const EscapeTable kEscape;

// Appends the query escaping of s to out.
void appendEscaped(std::string& out, std::string_view s) {
  size_t extra = 0;
  for (unsigned char c : s) extra += kEscape.length[c];
  size_t at = out.size();
  // Every entry is copied whole and the cursor moves by its length, which
  // needs no branch; three bytes of slack take the last entry's overhang.
  out.resize(at + extra + 3);
  char* dst = out.data() + at;
  for (unsigned char c : s) {
    std::memcpy(dst, kEscape.text[c].data(), 4);
    dst += kEscape.length[c];
  }
  out.resize(at + extra);
}

}  // namespace

std::string escape(std::string_view s) {
  std::string out;
  appendEscaped(out, s);
  return out;
}

std::string canonicalQuery(std::vector<QueryParam> params) {
  // Byte order on the names; stable so equal names would keep their order.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  size_t size = 0;
  for (const auto& [name, value] : params) size += name.size() + value.size() + 2;
  query.reserve(size + size / 4);
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    appendEscaped(query, name);
    query += '=';
    appendEscaped(query, value);
  }
  return query;
}

std::string StructureUrl(const PUBLIC& p) {
  const std::string nonce = std::to_string(p.SignatureNonce);
  return canonicalQuery({
      {"AccessKeyId", p.AccessKeyId},
      {"Action", p.Action},
      {"DomainNames", p.DomainNames},
      {"Format", p.Format},
      {"Functions", p.Functions},
      {"FunctionNames", p.FunctionNames},
      {"SignatureMethod", p.SignatureMethod},
      {"SignatureNonce", nonce},
      {"SignatureVersion", p.SignatureVersion},
      {"Timestamp", p.Timestamp},
      {"Version", p.Version},
  });
}

std::string stringToSign(std::string_view query) {
  std::string text = "GET&" + escape("/") + "&";
  appendEscaped(text, query);
  return text;
}

std::string ShaHmac1(std::string_view message, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
  std::string out(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(length));
  return out;
}

std::string createSign(std::string_view query, std::string_view secret) {
  std::string key(secret);
  key += '&';
  return ShaHmac1(stringToSign(query), key);
}

std::string signedUrl(std::string_view base, std::string_view query, std::string_view signature) {
  std::string url;
  url.reserve(base.size() + query.size() + 64);
  url.append(base).append("/?").append(query).append("&Signature=");
  appendEscaped(url, signature);
  return url;
}
