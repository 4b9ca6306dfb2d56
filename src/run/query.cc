#include "run/query.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/owned.h"
#include "base/text.h"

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
    for (size_t b = 0; b < 256; ++b) {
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
  for (char c : s) extra += kEscape.length[static_cast<unsigned char>(c)];
  size_t at = out.size();
  // Every entry is copied whole and the cursor moves by its length, which
  // needs no branch; three bytes of slack take the last entry's overhang.
  out.resize(at + extra + 3);
  char* dst = out.data() + at;
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    std::memcpy(dst, kEscape.text[byte].data(), 4);
    dst += kEscape.length[byte];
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

namespace {

const char kSignedPrefix[] = "GET&%2F&";  // the method, then the escaped path "/"

// Hands the text to sign for query to take, piece by piece, so that a
// query of megabytes is never escaped a second time into one buffer.
template <typename Take>
void forEachPieceToSign(std::string_view query, Take take) {
  take(std::string_view(kSignedPrefix));
  constexpr size_t kPiece = 64 << 10;
  std::string piece;
  for (size_t at = 0; at < query.size(); at += kPiece) {
    piece.clear();
    appendEscaped(piece, query.substr(at, kPiece));
    take(std::string_view(piece));
  }
}

// HMAC-SHA1 fed in pieces; Base64 of the digest at the end. Where OpenSSL
// cannot compute it (it ran out of memory, or offers no HMAC-SHA1), it
// throws: a request never goes out unsigned.
struct Hmac {
  explicit Hmac(std::string_view key) {
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    check(mac_ && ctx_ &&
          EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                       params) == 1);
  }
  void update(std::string_view data) {
    check(EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(data.data()),
                         data.size()) == 1);
  }
  std::string digestInBase64() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    check(EVP_MAC_final(ctx_.get(), digest, &length, sizeof digest) == 1);
    return base64(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  static void check(bool ok) {
    if (!ok) throw std::runtime_error("OpenSSL cannot compute HMAC-SHA1");
  }
  std::unique_ptr<EVP_MAC, FreeWith<EVP_MAC_free>> mac_{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>> ctx_{mac_ ? EVP_MAC_CTX_new(mac_.get())
                                                                     : nullptr};
};

}  // namespace

std::string stringToSign(std::string_view query) {
  std::string text;
  forEachPieceToSign(query, [&](std::string_view piece) { text += piece; });
  return text;
}

std::string ShaHmac1(std::string_view message, std::string_view key) {
  Hmac hmac(key);
  hmac.update(message);
  return hmac.digestInBase64();
}

std::string createSign(std::string_view query, std::string_view secret) {
  std::string key(secret);
  key += '&';
  Hmac hmac(key);
  forEachPieceToSign(query, [&](std::string_view piece) { hmac.update(piece); });
  return hmac.digestInBase64();
}

std::string signedUrl(std::string_view base, std::string_view query, std::string_view signature) {
  std::string url;
  url.reserve(base.size() + query.size() + 64);
  url.append(base).append("/?").append(query).append("&Signature=");
  appendEscaped(url, signature);
  return url;
}
