// PEM text read from memory: certificates and a private key.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "base/owned.h"

using Certificate = std::unique_ptr<X509, FreeWith<X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, FreeWith<EVP_PKEY_free>>;

// Returns the certificates in pem, first to last; none when it holds none.
std::vector<Certificate> readCertificates(const std::string& pem);

// Returns the private key in pem, or null. Never asks for a passphrase, so
// an encrypted key is null too.
PrivateKey readPrivateKey(const std::string& pem);
