#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <vector>

#include "base/failure.h"
#include "base/pem.h"

bool makeTlsContext(const TlsIdentity& identity, SslContext* out, std::string* err) {
  SslContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    ERR_clear_error();
    return fail(err, "cannot set up TLS");
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  bool ok = true;
  if (identity.caPem.empty()) {
    ok = SSL_CTX_set_default_verify_paths(ctx.get()) == 1;
  } else {
    // Every certificate of the bundle, whichever of them is the right CA.
    X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
    for (const Certificate& cert : readCertificates(identity.caPem))
      ok = X509_STORE_add_cert(store, cert.get()) == 1 && ok;
  }
  if (!ok) {
    ERR_clear_error();
    return fail(err, "cannot load the trusted certificates");
  }
  if (!identity.certPem.empty()) {
    std::vector<Certificate> chain = readCertificates(identity.certPem);
    PrivateKey key = readPrivateKey(identity.keyPem);
    ok = !chain.empty() && key && SSL_CTX_use_certificate(ctx.get(), chain[0].get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 &&
         SSL_CTX_check_private_key(ctx.get()) == 1;
    // The intermediates that follow the client's own certificate go too.
    for (size_t i = 1; ok && i < chain.size(); ++i)
      ok = SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) == 1;
    ERR_clear_error();
    if (!ok) return fail(err, "the client certificate and key do not belong together");
  }
  *out = std::move(ctx);
  return true;
}

bool expectPeer(SSL* ssl, const std::string& name, std::string* err) {
  unsigned char address[16];
  const bool isAddress = inet_pton(AF_INET, name.c_str(), address) == 1 ||
                         inet_pton(AF_INET6, name.c_str(), address) == 1;
  // OpenSSL's own checks: the name as a host name, or as an address.
  // SNI through SSL_ctrl itself: its macro casts in C's way.
  bool ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1
                      : SSL_set1_host(ssl, name.c_str()) == 1 &&
                            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                                     const_cast<char*>(name.c_str())) == 1;
  ERR_clear_error();
  return ok || fail(err, "cannot set up TLS for the name to verify");
}
