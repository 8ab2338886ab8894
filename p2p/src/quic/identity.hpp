#pragma once
// The endpoint's TLS identity: an Ed25519 key shown as an RFC 7250 raw public key.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "p2p/src/connection.hpp"

struct gnutls_certificate_credentials_st;

namespace zodazador::p2p::quic {

// GnuTLS certificate credentials; with a key they present it, without one they present nothing.
class Credentials {
 public:
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  // Credentials showing the Ed25519 key of `seed`.
  static Result<std::unique_ptr<Credentials>> with_key(const Seed& seed);
  // Credentials that show no key (a client that refuses to identify itself).
  static Result<std::unique_ptr<Credentials>> without_key();

  gnutls_certificate_credentials_st* get() const { return cred_; }
  const EndpointId& id() const { return id_; }

 private:
  Credentials() = default;
  gnutls_certificate_credentials_st* cred_ = nullptr;
  EndpointId id_{};
};

// The 32-byte key of a DER SubjectPublicKeyInfo holding an Ed25519 key; nothing for anything else.
std::optional<EndpointId> ed25519_from_spki(std::span<const uint8_t> der);

}  // namespace zodazador::p2p::quic
