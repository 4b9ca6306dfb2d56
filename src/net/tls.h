// TLS clients as the tool makes them, for the API and for Redis alike: the
// peer always verified, by its name or address, over TLS 1.2 or later.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/owned.h"

using SslContext = std::unique_ptr<SSL_CTX, FreeWith<SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, FreeWith<SSL_free>>;

// What a client trusts and shows: CA certificates in PEM ("" for the
// system's store) and a client certificate chain with its key, or neither.
struct TlsIdentity {
  std::string caPem;
  std::string certPem, keyPem;
};

// Returns a client context for identity. Returns false with err set.
bool makeTlsContext(const TlsIdentity& identity, SslContext* out, std::string* err);

// Makes ssl verify the peer as name (a host name, or an IP address) and
// send the name as SNI where it is one. Returns false with err set.
bool expectPeer(SSL* ssl, const std::string& name, std::string* err);
