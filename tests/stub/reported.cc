/*
 * Returns a value whole up to 4096 bytes; a longer one becomes "sha256:", 64 lower-case hex digits
 * of its SHA-256 and its size, e.g. " (5000 bytes)".
 */
#include "reported.h"

#include <openssl/evp.h>

std::string reported(std::string_view value) {
  constexpr size_t kShownWhole = 4096;
  if (value.size() <= kShownWhole) return std::string(value);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(value.data(), value.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out + " (" + std::to_string(value.size()) + " bytes)";
}
