#include "base/src/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace zodazador::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The failure of an OpenSSL call, with OpenSSL's own reason when it queued one. The queue is
// emptied so a stale entry never shows up against a later, unrelated failure.
Error openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string message(what);
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    message += ": ";
    message += reason;
  }
  return Error(std::move(message));
}

Result<Pkey> private_key(const Seed& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail(openssl_error("load the ed25519 private key"));
  return key;
}

}  // namespace

Result<PublicKey> public_key(const Seed& seed) {
  ZZ_TRY(Pkey key, private_key(seed));
  PublicKey out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) {
    return fail(openssl_error("derive the ed25519 public key"));
  }
  return out;
}

Result<Seed> generate_seed() {
  Seed seed;
  ZZ_CHECK_CTX(random_bytes(seed.span()), "generate an ed25519 key");
  return seed;
}

Result<Signature> sign(const Seed& seed, std::span<const uint8_t> message) {
  ZZ_TRY(Pkey key, private_key(seed));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return fail(openssl_error("start an ed25519 signature"));
  }
  Signature out{};
  size_t len = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &len, message.data(), message.size()) != 1 ||
      len != out.size()) {
    return fail(openssl_error("sign with ed25519"));
  }
  return out;
}

bool verify(const PublicKey& key, std::span<const uint8_t> message,
            std::span<const uint8_t> signature) {
  if (signature.size() != Signature{}.size()) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  const bool ok = pkey && ctx &&
                  EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  // A refused signature (or a key that is not a curve point) queues errors we do not report.
  if (!ok) ERR_clear_error();
  return ok;
}

Digest sha256(std::span<const uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  // EVP_Digest fails only when memory runs out; there is no digest to give back then.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::fputs("fatal: sha-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<void> random_bytes(std::span<uint8_t> out) {
  // OpenSSL's generator is seeded from and reseeded by the operating system's source.
  constexpr size_t kChunk = 1 << 20;  // RAND_priv_bytes takes an int length
  while (!out.empty()) {
    const size_t n = std::min(out.size(), kChunk);
    if (RAND_priv_bytes(out.data(), static_cast<int>(n)) != 1) {
      return fail(openssl_error("read random bytes"));
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace zodazador::crypto
