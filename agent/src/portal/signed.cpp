/*
 * Signs and sends the two portal requests proved by an agent key instead of a sign-in. Each builds
 * the signed text from the agent id and the current Unix time, taken from the given Clock or else
 * the system clock, signs it with the seed, and posts agent_id, ts and the signature's hex as
 * JSON. send_unlink turns the answer into a Result: a transport failure becomes "portal
 * unreachable", a non-2xx status a refusal. send_heartbeat returns the raw answer for its caller
 * to judge.
 */
#include "agent/src/portal/signed.hpp"

#include <fmt/format.h>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "platform/src/host.hpp"

namespace zodazador::portal {
namespace {

// A null clock means the system's time; callers such as tests pass their own.
uint64_t now(Clock* clock) { return clock ? clock->unix_now() : time::unix_now(); }

Result<std::string> signature_hex(const Seed& key, std::string_view text) {
  ZZ_TRY(auto sig,
         crypto::sign(key, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  return hex::encode(sig);
}

}  // namespace

std::string unlink_text(std::string_view agent_id, uint64_t ts) {
  return fmt::format("zodazador-unlink|{}|{}", agent_id, ts);
}

std::string heartbeat_text(std::string_view agent_id, uint64_t ts,
                           std::optional<std::string_view> relay,
                           std::optional<std::string_view> sessions_json) {
  if (sessions_json) {
    // The sessions are signed as a SHA-256 hash while the full JSON goes in the body; a missing
    // relay becomes empty, so the text keeps five fields.
    return fmt::format("zodazador-hb|{}|{}|{}|{}", agent_id, ts, relay.value_or(""),
                       hex::encode(crypto::sha256(*sessions_json)));
  }
  if (relay) return fmt::format("zodazador-hb|{}|{}|{}", agent_id, ts, *relay);
  return fmt::format("zodazador-hb|{}|{}", agent_id, ts);
}

Result<void> send_unlink(std::string_view base_url, const Seed& key, std::string_view agent_id,
                         Clock* clock) {
  // A fresh client with a 10-second time-out, trusting default_ca_file().
  return send_unlink(make_client(base_url, kUnlinkTimeoutSeconds), key, agent_id, clock);
}

Result<void> send_unlink(const Portal& portal, const Seed& key, std::string_view agent_id,
                         Clock* clock) {
  uint64_t ts = now(clock);
  auto sig = signature_hex(key, unlink_text(agent_id, ts));
  if (!sig) return fail(std::move(sig.error()).context("sign the unlink notice"));
  nlohmann::json body = nlohmann::json::object();
  body["agent_id"] = agent_id;
  body["ts"] = ts;
  body["sig"] = std::move(*sig);
  PortalAnswer answer = post_json(portal, kUnlinkPath, std::move(body));
  if (const Failure* f = answer.failure()) return fail(unreachable_text(f->text));
  if (answer.success()) return {};
  // Whatever its status, a server error among them ("HTTP 502" when it says nothing of its own).
  return fail(fmt::format("the portal refused: {}", error_text(*answer.reply())));
}

PortalAnswer send_heartbeat(const Portal& portal, std::string_view agent_id, const Seed& key,
                            std::optional<std::string_view> relay,
                            std::optional<std::string_view> sessions_json, Clock* clock) {
  uint64_t ts = now(clock);
  auto sig = signature_hex(key, heartbeat_text(agent_id, ts, relay, sessions_json));
  // A signing failure is returned as a Failure without the late flag, just as a transport failure
  // would be.
  if (!sig) return Failure{sig.error().to_string()};
  nlohmann::json body = nlohmann::json::object();
  body["agent_id"] = agent_id;
  body["ts"] = ts;
  body["sig"] = std::move(*sig);
  body["version"] = ZZ_VERSION;
  body["os"] = platform::os_word();
  // The optional members are sent only when present, in step with the text that was signed.
  if (relay) body["relay"] = *relay;
  if (sessions_json) body["sessions_json"] = *sessions_json;
  return post_json(portal, kHeartbeatPath, std::move(body));
}

}  // namespace zodazador::portal
