#pragma once
// Ed25519 keys and signatures, SHA-256 and random bytes, over OpenSSL's libcrypto.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::crypto {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using Digest = std::array<uint8_t, 32>;

// The Ed25519 public key that belongs to `seed`.
Result<PublicKey> public_key(const Seed& seed);

// A fresh Ed25519 private key seed from the operating system's random source.
Result<Seed> generate_seed();

// The Ed25519 (pure, no context) signature of `message`.
Result<Signature> sign(const Seed& seed, std::span<const uint8_t> message);

// True only for a valid 64-byte signature of `message` by `key`; any malformed input is false.
bool verify(const PublicKey& key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature);

Digest sha256(std::span<const uint8_t> data);
Digest sha256(std::string_view data);

// Fills `out` from the operating system's random source.
Result<void> random_bytes(std::span<uint8_t> out);

}  // namespace zodazador::crypto
