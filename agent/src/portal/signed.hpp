#pragma once
// The two portal requests made without a sign-in, proved by the binding's agent key instead: the
// heartbeat and the unlink notice. The agent signs a "|"-separated text of a request word, its
// agent id, the Unix time and (for the heartbeat) what it reports, and sends the signature's
// lowercase hex beside the data.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/portal/client.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"

namespace zodazador::portal {

inline constexpr std::string_view kHeartbeatPath = "/api/link/heartbeat";
inline constexpr std::string_view kUnlinkPath = "/api/link/unlink";
inline constexpr uint64_t kUnlinkTimeoutSeconds = 10;

// "zodazador-unlink|{agent id}|{ts}".
std::string unlink_text(std::string_view agent_id, uint64_t ts);
// "zodazador-hb|{agent id}|{ts}", then "|{relay}" when there is a relay and no sessions, or
// "|{relay or nothing}|{sha-256 hex of sessions_json}" when there are sessions.
std::string heartbeat_text(std::string_view agent_id, uint64_t ts,
                           std::optional<std::string_view> relay,
                           std::optional<std::string_view> sessions_json);

// Tells the portal at `base_url` that the binding was removed here, within 10 s. Errors:
// "portal unreachable: {}" and "the portal refused: {}" (the reply's refusal text, "HTTP {}" for
// an answer that says nothing of its own).
Result<void> send_unlink(std::string_view base_url, const Seed& key, std::string_view agent_id,
                         Clock* clock = nullptr);
// The same through a given client (its own time-out).
Result<void> send_unlink(const Portal& portal, const Seed& key, std::string_view agent_id,
                         Clock* clock = nullptr);

// Sends one heartbeat and returns the answer unchanged; the caller judges it.
PortalAnswer send_heartbeat(const Portal& portal, std::string_view agent_id, const Seed& key,
                            std::optional<std::string_view> relay,
                            std::optional<std::string_view> sessions_json, Clock* clock = nullptr);

}  // namespace zodazador::portal
