#pragma once
// Passes: the short-lived tokens a portal signs to let one device open tunnels to one target
// through this agent, and their verification.
//
// A pass is a version 4 public PASETO token: "v4.public." + base64url(message || signature)
// [+ "." + base64url(footer)], the Ed25519 signature covering the pre-authentication encoding of
// the header, the message, the footer and an implicit assertion that names this agent. A pass
// signed for another agent therefore never verifies here, whatever its claims say.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/src/crypto.hpp"
#include "base/src/mutex.hpp"
#include "base/src/time.hpp"

namespace zodazador::pass {

// How far the portal's clock, which dates passes, may be from this computer's, in either
// direction: a pass checked farther off is refused as expired or not yet valid.
inline constexpr uint64_t kClockSkewSeconds = 60;

// Where a pass lets a tunnel go, and its connection type ("tcp", "ard", "web", "ftp", ...).
struct Target {
  std::string host;
  uint16_t port = 0;
  std::string proto;

  friend bool operator==(const Target&, const Target&) = default;
};

struct PassClaims {
  std::string sub;   // the subject the portal issued the pass for
  std::string aud;   // the agent id the pass is for
  std::string node;  // the device's endpoint id, 64 lowercase hex characters
  uint64_t db = 0;
  uint64_t cid = 0;  // the portal's connection id
  Target tgt;
  std::string jti;   // unique id, the key of single use
  uint64_t iat = 0;  // issue time, Unix seconds
  uint64_t exp = 0;  // expiry time, Unix seconds
  std::optional<std::string> who;
  bool ses = false;  // a session pass: with "web" or "ftp" it may open several streams

  friend bool operator==(const PassClaims&, const PassClaims&) = default;
};

enum class PassError {
  Malformed,
  BadSignature,
  OtherAgent,
  OtherDevice,
  NotYetValid,
  Expired,
  TooLong,
  Replayed,
};

// The text a refused device is answered with.
std::string_view refusal_text(PassError error);

// True exactly for the connection types "web" and "ftp" (case-sensitive).
bool is_web_or_ftp(std::string_view proto);

// The pass ids a binding has accepted, each kept until its expiry plus the backward clock
// allowance lies in the past.
class ReplayCache {
 public:
  // Purges entries whose expiry is below `now`, then spends `jti` until `expiry`. An id already
  // spent is accepted again only when `reusable` (its expiry is kept). True when accepted.
  bool spend(const std::string& jti, uint64_t expiry, bool reusable, uint64_t now);

  size_t size() const;

 private:
  mutable Mutex mutex_;
  std::unordered_map<std::string, uint64_t> expiries_ ZZ_GUARDED_BY(mutex_);
};

// The replay cache of one agent key for the life of the process, created empty on first use.
// Endpoints of the same binding share it across restarts, so a spent pass stays spent.
std::shared_ptr<ReplayCache> replay_cache_of(const crypto::PublicKey& agent_key);

// What a binding's passes are checked against.
struct PassVerifier {
  std::vector<crypto::PublicKey> keys;  // the portal's signing keys, in the binding's order
  std::string id;                       // the binding's agent id
  std::shared_ptr<ReplayCache> replay;
};

// Checks a pass presented by `device_id` at `now` (Unix seconds): format, signature, audience,
// device, lifetime, clock and single use, in that order; the first failing check decides. Only an
// accepted pass spends its id.
[[nodiscard]] std::expected<PassClaims, PassError> verify_pass(const PassVerifier& verifier,
                                                               std::string_view token,
                                                               std::string_view device_id,
                                                               uint64_t now);
// The same at the clock's current time.
[[nodiscard]] std::expected<PassClaims, PassError> verify_pass(const PassVerifier& verifier,
                                                               std::string_view token,
                                                               std::string_view device_id,
                                                               Clock& clock);

// A portal signing key from its hex text: exactly 32 bytes of hex digits in either case, else none.
std::optional<crypto::PublicKey> decode_signing_key(std::string_view hex_text);

// The header every pass begins with.
inline constexpr std::string_view kHeader = "v4.public.";

// The implicit assertion that binds a pass to one agent.
std::string implicit_assertion(std::string_view agent_id);

// The pre-authentication encoding: the piece count, then each piece's length, as little-endian
// 64-bit numbers with the top bit clear, each length followed by the piece's bytes.
std::vector<uint8_t> pae(std::span<const std::span<const uint8_t>> pieces);

// The bytes a pass's signature covers.
std::vector<uint8_t> signed_bytes(std::span<const uint8_t> message, std::span<const uint8_t> footer,
                                  std::string_view agent_id);

}  // namespace zodazador::pass
