// Verifies arbitrary passes against a fixed binding (two signing keys, a fixed agent and device id,
// a fixed clock). The first byte chooses what the rest is: the token text itself, or a claims
// message that is signed here with the binding's second key, so that the claims reader and the
// checks after the signature are reached too. Whatever is accepted must satisfy every rule, and a
// second presentation must be refused unless it is a web or FTP session pass.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/pass.hpp"

using namespace zodazador;

namespace {

constexpr uint64_t kNow = 1'800'000'000;
const std::string kAgentId(64, 'a');
const std::string kDeviceId(64, 'd');

Seed seed_of(uint8_t first) {
  Seed seed;
  for (size_t i = 0; i < 32; ++i) seed.data()[i] = uint8_t(first + i);
  return seed;
}

const Seed& portal_seed() {
  static const Seed seed = seed_of(1);
  return seed;
}

std::vector<crypto::PublicKey> keys() {
  return {crypto::public_key(seed_of(0x41)).value(), crypto::public_key(portal_seed()).value()};
}

using zodazador::text::bytes;

std::string sign(std::string_view message, std::string_view footer) {
  auto signature =
      crypto::sign(portal_seed(), pass::signed_bytes(bytes(message), bytes(footer), kAgentId));
  if (!signature) __builtin_trap();
  std::vector<uint8_t> payload(message.begin(), message.end());
  payload.insert(payload.end(), signature->begin(), signature->end());
  std::string token = std::string(pass::kHeader) + b64url::encode(payload);
  if (!footer.empty()) token += "." + b64url::encode(bytes(footer));
  return token;
}

void check_accepted(const pass::PassClaims& c) {
  if (c.aud != kAgentId || c.node != kDeviceId) __builtin_trap();
  if (c.exp < c.iat || c.exp - c.iat > 300) __builtin_trap();
  if (c.iat > kNow + 60 || c.exp + 60 < kNow) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const std::vector<crypto::PublicKey> binding_keys = keys();
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string token;
  switch (data[0] % 3) {
    case 0:
      token = rest;
      break;
    case 1:
      token = sign(rest, "");
      break;
    default:
      token = sign(rest, R"({"kid":"k2"})");
      break;
  }

  pass::PassVerifier verifier{binding_keys, kAgentId, std::make_shared<pass::ReplayCache>()};
  auto first = pass::verify_pass(verifier, token, kDeviceId, kNow);
  if (!first) {
    if (verifier.replay->size() != 0) __builtin_trap();
    if (pass::refusal_text(first.error()).empty()) __builtin_trap();
    return 0;
  }
  check_accepted(*first);
  if (verifier.replay->size() != 1) __builtin_trap();
  auto second = pass::verify_pass(verifier, token, kDeviceId, kNow);
  bool session = first->ses && pass::is_web_or_ftp(first->tgt.proto);
  if (session != bool(second)) __builtin_trap();
  if (!second && second.error() != pass::PassError::Replayed) __builtin_trap();
  return 0;
}
