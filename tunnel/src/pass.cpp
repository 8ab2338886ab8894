/*
 * Checks the passes a portal signs. verify_pass splits the token and checks the Ed25519 signature
 * over signed_bytes, which pae builds from the header, the message, the footer and
 * implicit_assertion. Only after a key verifies does read_claims parse the JSON, followed by the
 * audience, device, lifetime and clock checks and, last, the spending of the pass id in a
 * ReplayCache. replay_cache_of hands out one cache per agent key for the life of the process, each
 * cache guarding its map with its own mutex. Times are Unix seconds, and sums involving outside
 * times saturate through plus.
 */
#include "tunnel/src/pass.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "base/src/codec.hpp"
#include "base/src/json.hpp"
#include "base/src/text.hpp"

namespace zodazador::pass {
namespace {

// This is the header's allowance, added both to now and to exp in the checks below.
constexpr uint64_t kClockSkew = kClockSkewSeconds;
// The longest lifetime a pass may claim.
constexpr uint64_t kMaxLifetime = 300;

// Times come from outside; saturating keeps a pass with an absurd expiry from wrapping into the
// past or the future.
uint64_t plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

using text::bytes;

// Appends the eight bytes of n least significant first, so 5 becomes 05 followed by seven zero
// bytes.
void put_le64(std::vector<uint8_t>& out, uint64_t n) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(n >> (8 * i)));
}

Result<Target> read_target(const json::Object& claims) {
  ZZ_TRY(auto object, claims.object("tgt"));
  Target target;
  ZZ_TRY(target.host, object.text("host"));
  ZZ_TRY(target.port, object.integer<uint16_t>("port"));
  ZZ_TRY(target.proto, object.text("proto"));
  return target;
}

// Every claim except who and ses is required. verify_pass drops the error detail, so any failure
// here reaches the device as Malformed.
Result<PassClaims> read_claims(std::string_view message) {
  ZZ_TRY(auto object, json::parse_object(message));
  PassClaims claims;
  ZZ_TRY(claims.sub, object.text("sub"));
  ZZ_TRY(claims.aud, object.text("aud"));
  ZZ_TRY(claims.node, object.text("node"));
  ZZ_TRY(claims.db, object.integer<uint64_t>("db"));
  ZZ_TRY(claims.cid, object.integer<uint64_t>("cid"));
  ZZ_TRY(claims.tgt, read_target(object));
  ZZ_TRY(claims.jti, object.text("jti"));
  ZZ_TRY(claims.iat, object.integer<uint64_t>("iat"));
  ZZ_TRY(claims.exp, object.integer<uint64_t>("exp"));
  ZZ_TRY(claims.who, object.opt_text("who"));
  // Absent means an ordinary pass; unlike `who`, null is not a value `ses` may take.
  if (object.raw("ses")) {
    ZZ_TRY(claims.ses, object.boolean("ses"));
  }
  return claims;
}

}  // namespace

// The return after the switch covers a value outside the listed enumerators.
std::string_view refusal_text(PassError error) {
  switch (error) {
    case PassError::Malformed:
      return "pass is malformed";
    case PassError::BadSignature:
      return "pass signature is invalid";
    case PassError::OtherAgent:
      return "pass is for another agent";
    case PassError::OtherDevice:
      return "pass was issued to another device";
    case PassError::NotYetValid:
      return "pass is not valid yet (clock skew?)";
    case PassError::Expired:
      return "pass has expired";
    case PassError::TooLong:
      return "pass lifetime exceeds the limit";
    case PassError::Replayed:
      return "pass was already used";
  }
  return "pass is malformed";
}

bool is_web_or_ftp(std::string_view proto) { return proto == "web" || proto == "ftp"; }

// Purging comes first, so an entry stored with expiry 1060 still blocks at now 1060 and is gone at
// 1061, after which the same id is accepted as new. A reused id keeps its first expiry.
bool ReplayCache::spend(const std::string& jti, uint64_t expiry, bool reusable, uint64_t now) {
  MutexLock lock(mutex_);
  std::erase_if(expiries_, [now](const auto& entry) { return entry.second < now; });
  if (expiries_.contains(jti)) return reusable;
  expiries_.emplace(jti, expiry);
  return true;
}

size_t ReplayCache::size() const {
  MutexLock lock(mutex_);
  return expiries_.size();
}

// The map is reachable only here and is never pruned. operator[] inserts a null pointer for a new
// key, which is replaced by a fresh cache, so every later call with that key returns the same
// cache.
std::shared_ptr<ReplayCache> replay_cache_of(const crypto::PublicKey& agent_key) {
  static Mutex mutex;
  static std::map<crypto::PublicKey, std::shared_ptr<ReplayCache>> caches ZZ_GUARDED_BY(mutex);
  MutexLock lock(mutex);
  auto& cache = caches[agent_key];
  if (!cache) cache = std::make_shared<ReplayCache>();
  return cache;
}

std::string implicit_assertion(std::string_view agent_id) {
  std::string text = "zodazador/v1|";
  text += agent_id;
  return text;
}

// total is the exact output size. For example, four pieces of 10, 20, 0 and 5 bytes give 8 + 18 +
// 28 + 8 + 13 = 75.
std::vector<uint8_t> pae(std::span<const std::span<const uint8_t>> pieces) {
  constexpr uint64_t kTopBitClear = UINT64_MAX >> 1;
  size_t total = 8;
  for (auto piece : pieces) total += 8 + piece.size();
  std::vector<uint8_t> out;
  out.reserve(total);
  put_le64(out, pieces.size() & kTopBitClear);
  for (auto piece : pieces) {
    put_le64(out, piece.size() & kTopBitClear);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

std::vector<uint8_t> signed_bytes(std::span<const uint8_t> message, std::span<const uint8_t> footer,
                                  std::string_view agent_id) {
  std::string assertion = implicit_assertion(agent_id);
  // An absent footer still enters as a piece of length zero.
  const std::span<const uint8_t> pieces[] = {bytes(kHeader), message, footer, bytes(assertion)};
  return pae(pieces);
}

std::expected<PassClaims, PassError> verify_pass(const PassVerifier& verifier,
                                                 std::string_view token, std::string_view device_id,
                                                 uint64_t now) {
  using std::unexpected;
  if (!token.starts_with(kHeader)) return unexpected(PassError::Malformed);

  // Splits at every dot, so "v4.public.AAA" gives three parts. A fourth part is the footer, and
  // any other count is refused.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == token.npos ? token.npos : dot - start));
    if (dot == token.npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 && parts.size() != 4) return unexpected(PassError::Malformed);

  constexpr size_t kSignature = 64;
  if (parts[2].empty()) return unexpected(PassError::Malformed);
  auto payload = b64url::decode(parts[2]);
  // The payload must be longer than the 64-byte signature, which is taken from its last 64 bytes,
  // so the message has at least one byte.
  if (!payload || payload->size() <= kSignature) return unexpected(PassError::Malformed);
  std::vector<uint8_t> footer;
  if (parts.size() == 4) {
    auto decoded = b64url::decode(parts[3]);
    if (!decoded) return unexpected(PassError::Malformed);
    footer = std::move(*decoded);
  }
  std::span<const uint8_t> message(payload->data(), payload->size() - kSignature);
  std::span<const uint8_t> signature(payload->data() + message.size(), kSignature);

  // The keys are tried in order until one verifies, and the claims are parsed only after that.
  std::vector<uint8_t> signed_part = signed_bytes(message, footer, verifier.id);
  bool verified = false;
  for (const auto& key : verifier.keys) {
    if (crypto::verify(key, signed_part, signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return unexpected(PassError::BadSignature);

  auto claims =
      read_claims(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  if (!claims) return unexpected(PassError::Malformed);

  if (claims->aud != verifier.id) return unexpected(PassError::OtherAgent);
  if (claims->node != device_id) return unexpected(PassError::OtherDevice);
  // An exp below iat also counts as too long, which keeps the subtraction from wrapping. With iat
  // 1000, an exp of 1300 passes and 1301 is refused.
  if (claims->exp < claims->iat || claims->exp - claims->iat > kMaxLifetime) {
    return unexpected(PassError::TooLong);
  }
  // With now at 1000, an iat of 1060 is accepted and 1061 is not. An exp of 940 is still valid and
  // 939 is expired.
  if (claims->iat > plus(now, kClockSkew)) return unexpected(PassError::NotYetValid);
  if (plus(claims->exp, kClockSkew) < now) return unexpected(PassError::Expired);

  // Only a session pass to web or ftp may be reused. Without a replay cache, every otherwise valid
  // pass is refused as replayed. The id is kept until exp plus the skew, the last moment the
  // expiry check could still accept it.
  bool reusable = claims->ses && is_web_or_ftp(claims->tgt.proto);
  if (!verifier.replay ||
      !verifier.replay->spend(claims->jti, plus(claims->exp, kClockSkew), reusable, now)) {
    return unexpected(PassError::Replayed);
  }
  return std::move(*claims);
}

std::expected<PassClaims, PassError> verify_pass(const PassVerifier& verifier,
                                                 std::string_view token, std::string_view device_id,
                                                 Clock& clock) {
  return verify_pass(verifier, token, device_id, clock.unix_now());
}

// The decoded length must equal the key size. Any other length, or text hex::decode rejects, gives
// no key.
std::optional<crypto::PublicKey> decode_signing_key(std::string_view hex_text) {
  auto decoded = hex::decode(hex_text);
  if (!decoded || decoded->size() != crypto::PublicKey{}.size()) return std::nullopt;
  crypto::PublicKey key;
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

}  // namespace zodazador::pass
