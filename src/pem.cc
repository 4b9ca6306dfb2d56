/*
 * Reads PEM certificates and a private key from a string through a read-only memory BIO, which
 * memoryBio wraps in a unique_ptr so it is freed on every return.
 */
#include "pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

std::unique_ptr<BIO, BioFree> memoryBio(const std::string& pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

}  // namespace

std::vector<Certificate> readCertificates(const std::string& pem) {
  std::vector<Certificate> certs;
  auto bio = memoryBio(pem);
  while (X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr)
    certs.emplace_back(cert);
  ERR_clear_error();  // the end of the text reads as an error
  return certs;
}

PrivateKey readPrivateKey(const std::string& pem) {
  auto bio = memoryBio(pem);
  // Returning -1 from the passphrase callback makes an encrypted key fail to load instead of
  // prompting for a passphrase.
  auto noPassphrase = [](char*, int, int, void*) { return -1; };
  PrivateKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                     : nullptr);
  ERR_clear_error();
  return key;
}
