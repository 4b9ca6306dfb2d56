/*
 * Reads PEM certificates and a private key from text in memory, through a read-only memory BIO,
 * clearing the OpenSSL error queue after each read so that the error from reaching the end does
 * not stay for later calls.
 */
#include "base/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <new>

namespace {

using Bio = std::unique_ptr<BIO, FreeWith<BIO_free>>;

Bio memoryBio(const std::string& pem) {
  // A failed BIO_new_mem_buf returns null, reported as a failed allocation.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) throw std::bad_alloc();
  return bio;
}

}  // namespace

std::vector<Certificate> readCertificates(const std::string& pem) {
  std::vector<Certificate> certs;
  auto bio = memoryBio(pem);
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    certs.emplace_back(cert);
  ERR_clear_error();  // the end of the text reads as an error
  return certs;
}

PrivateKey readPrivateKey(const std::string& pem) {
  auto bio = memoryBio(pem);
  // Returning -1 makes an encrypted key fail to load, so the result is null.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr));
  ERR_clear_error();
  return key;
}
