/*
 * Builds GnuTLS certificate credentials that either show no key, or show an Ed25519 key from a
 * seed as a raw public key. The public half is derived from the seed first. It is imported as a
 * raw-key certificate, the seed is imported as the private key, and both are installed in the
 * credentials. Each failure frees what was allocated so far and returns an error that includes the
 * GnuTLS message. A separate helper pulls the 32-byte key out of a DER SubjectPublicKeyInfo.
 */
#include "p2p/src/quic/identity.hpp"

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <algorithm>

#include "base/src/crypto.hpp"

namespace zodazador::p2p::quic {

namespace {

// SEQUENCE { SEQUENCE { OID 1.3.101.112 } BIT STRING (32 bytes) }
constexpr std::array<uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                        0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

Error tls_error(const char* what, int rv) {
  return Error(fmt::format("{}: {}", what, gnutls_strerror(rv)));
}

}  // namespace

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// The returned object owns the allocated credentials, and its destructor frees them.
Result<std::unique_ptr<Credentials>> Credentials::without_key() {
  std::unique_ptr<Credentials> c(new Credentials());
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv < 0)
    return fail(tls_error("allocate tls credentials", rv));
  return c;
}

// Once gnutls_certificate_set_key succeeds, the credentials own both the certificate and the
// private key, so nothing is freed on the success path.
Result<std::unique_ptr<Credentials>> Credentials::with_key(const Seed& seed) {
  ZZ_TRY(auto c, without_key());
  // GnuTLS 3.7 crashes when given the seed without its public half: derive it first.
  ZZ_TRY_CTX(c->id_, crypto::public_key(seed), "derive the endpoint's public key");

  gnutls_datum_t x{c->id_.data(), static_cast<unsigned>(c->id_.size())};
  gnutls_datum_t k{const_cast<uint8_t*>(seed.data()), static_cast<unsigned>(seed.size())};

  gnutls_pubkey_t pub = nullptr;
  gnutls_privkey_t priv = nullptr;
  int rv = gnutls_pubkey_init(&pub);
  if (rv >= 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  // `pub` is still null if gnutls_pubkey_init itself failed, so it is freed only when it was
  // allocated.
  if (rv < 0) {
    if (pub) gnutls_pubkey_deinit(pub);
    return fail(tls_error("import the endpoint's public key", rv));
  }
  gnutls_pcert_st pcert{};
  rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);  // takes `pub` on success
  if (rv < 0) {
    gnutls_pubkey_deinit(pub);
    return fail(tls_error("make the raw public key certificate", rv));
  }
  rv = gnutls_privkey_init(&priv);
  if (rv >= 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) {
    if (priv) gnutls_privkey_deinit(priv);
    // The certificate already holds `pub` at this point, so freeing the certificate also releases
    // the public key.
    gnutls_pcert_deinit(&pcert);
    return fail(tls_error("import the endpoint's secret key", rv));
  }
  // The credentials take both the certificate and the key.
  rv = gnutls_certificate_set_key(c->cred_, nullptr, 0, &pcert, 1, priv);
  if (rv < 0) {
    gnutls_privkey_deinit(priv);
    gnutls_pcert_deinit(&pcert);
    return fail(tls_error("install the endpoint's key", rv));
  }
  return c;
}

// Only an input of exactly 44 bytes is accepted: the 12-byte prefix followed by the 32-byte key. A
// 43- or 45-byte input, or any mismatched prefix byte, gives nothing.
std::optional<EndpointId> ed25519_from_spki(std::span<const uint8_t> der) {
  if (der.size() != kEd25519SpkiPrefix.size() + 32) return std::nullopt;
  if (!std::equal(kEd25519SpkiPrefix.begin(), kEd25519SpkiPrefix.end(), der.begin()))
    return std::nullopt;
  EndpointId id;
  std::copy(der.begin() + kEd25519SpkiPrefix.size(), der.end(), id.begin());
  return id;
}

}  // namespace zodazador::p2p::quic
