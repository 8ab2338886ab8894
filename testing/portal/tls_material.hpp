#pragma once
// A throw-away certificate authority and a server certificate it signed for 127.0.0.1 and
// localhost, made with OpenSSL when a test server starts.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace zodazador::test {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsMaterial {
  std::string ca_pem;  // the authority's certificate: what a client must trust
  X509Ptr server_cert;
  PkeyPtr server_key;
};

// EC P-256 keys, SHA-256 signatures; valid from an hour ago for two days. The server's certificate
// names 127.0.0.1, localhost and `also` (another IP address, for servers in test namespaces).
Result<TlsMaterial> make_tls_material(std::string_view also = {});

}  // namespace zodazador::test
