/*
 * Generates a fresh P-256 certificate authority and a server certificate it signs, for TLS in
 * tests. new_cert fills in the fields both certificates share, and add_ext attaches one extension
 * given in OpenSSL's text form. make_tls_material runs them in order, the self-signed authority
 * first, because the server certificate takes its issuer name and its authority key identifier
 * from it. Only the authority's certificate leaves as PEM text; the server certificate and key are
 * handed over as owned OpenSSL objects.
 */
#include "testing/portal/tls_material.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace zodazador::test {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Builds the extension with both the issuer and the subject in the context, so values that refer
// to the issuer, such as keyid:always, can read it; the built extension is freed whether adding it
// succeeds or not.
Result<void> add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return fail("make a certificate extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return fail("add a certificate extension");
  return {};
}

Result<X509Ptr> new_cert(EVP_PKEY* key, const char* common_name) {
  X509Ptr cert(X509_new());
  if (!cert) return fail("allocate a certificate");
  // Version field 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("make a serial number");
  // Clearing the top bit keeps the random 128-bit serial positive as a DER INTEGER; e.g. a first
  // byte 0xC3 becomes 0x43.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // notBefore is set 3600 seconds before the current time and notAfter 2 × 86400 = 172800 seconds
  // after it.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Length -1 reads common_name up to its NUL; loc -1 appends the entry and set 0 gives it its own
  // RDN.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

}  // namespace

Result<TlsMaterial> make_tls_material(std::string_view also) {
  PkeyPtr ca_key(EVP_EC_gen("P-256"));
  PkeyPtr server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return fail("make an EC key");

  ZZ_TRY(X509Ptr ca, new_cert(ca_key.get(), "zodazador test portal authority"));
  // Self-signed: the authority is its own issuer, and the signature below uses its own key.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  ZZ_CHECK(add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE"));
  ZZ_CHECK(add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
  // The server's authority key identifier below points to this identifier, so it is added before
  // the server certificate is built.
  ZZ_CHECK(add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash"));
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) return fail("sign the authority");

  ZZ_TRY(X509Ptr server, new_cert(server_key.get(), "127.0.0.1"));
  // The issuer name is copied from the authority's subject, which ties the chain together by name.
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  ZZ_CHECK(add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE"));
  ZZ_CHECK(add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature"));
  ZZ_CHECK(add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth"));
  std::string names = "IP:127.0.0.1,DNS:localhost";
  if (!also.empty()) names += ",IP:" + std::string(also);
  ZZ_CHECK(add_ext(server.get(), ca.get(), NID_subject_alt_name, names.c_str()));
  ZZ_CHECK(add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always"));
  // Signed with the authority's key, not the server's own.
  if (X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return fail("sign the server certificate");
  }

  // BIO_get_mem_data points into the BIO's buffer, so the PEM is copied into ca_pem before the BIO
  // is freed at scope end.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), ca.get()) != 1) return fail("write the authority");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  TlsMaterial m;
  m.ca_pem.assign(data, static_cast<size_t>(len));
  // ca_key is freed on return, so no further certificate can be signed under this authority.
  m.server_cert = std::move(server);
  m.server_key = std::move(server_key);
  return m;
}

}  // namespace zodazador::test
