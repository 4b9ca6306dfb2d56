// PEM text read from memory: certificates and a private key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, KeyFree>;

// Returns the certificates in pem, first to last; none when it holds none.
std::vector<Certificate> readCertificates(const std::string& pem);

// Returns the private key in pem, or null. Never asks for a passphrase, so
// an encrypted key is null too.
PrivateKey readPrivateKey(const std::string& pem);
