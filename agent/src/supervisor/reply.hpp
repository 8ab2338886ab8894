#pragma once
// The portal's answer to a heartbeat: the binding's configuration as the portal sees it, a
// revocation flag and the grants whose access it withdrew; how it is read and applied.

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/files/state.hpp"
#include "agent/src/supervisor/config.hpp"
#include "agent/src/supervisor/relay_watch.hpp"
#include "base/src/error.hpp"
#include "tunnel/src/tunnels.hpp"

namespace zodazador::supervisor {

// Grants of `gone` looked at, at most.
inline constexpr size_t kGoneLimit = 512;

struct HeartbeatReply {
  bool ok = false;
  bool revoked = false;
  // The portal's mode: none when it sent none, or a text that is no mode (then mode_unknown).
  std::optional<files::BindingMode> mode;
  bool mode_unknown = false;
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<files::SigningKey>> signing_keys;
  std::optional<std::vector<std::string>> relay_urls;
  std::optional<std::string> name;
  std::optional<std::string> database_name;
  std::optional<bool> hp_over_relay;
  std::optional<nlohmann::json> gone;
};

// Null members count as absent (not `ok` and `revoked`); other names are skipped. The strict
// reader's description of the problem when the body is not an object or a member has a wrong
// type.
Result<HeartbeatReply> read_heartbeat_reply(const nlohmann::json& body);

using tunnels::WithdrawnGrant;
// The usable grants among the first 512 elements of a `gone` array.
std::vector<WithdrawnGrant> withdrawn_grants(const nlohmann::json& gone);

// Applies a reply that does not revoke: withdrawn grants, new settings (saved to state.json),
// High Performance over relays switched live, the endpoint restarted when its settings changed.
// Every problem is logged; nothing fails.
asio::awaitable<void> apply_reply(const SupervisorConfig& config, SupervisorState& state,
                                  RelayWatch& watch, const HeartbeatReply& reply);

// The portal revoked the agent: closes the endpoint, removes agent.key and state.json and writes
// the status "revoked". Revoked, or the error of the first removal that failed (then no status is
// written and the files are left for the next supervisor).
asio::awaitable<Result<SupervisorEnd>> revoke(const SupervisorConfig& config,
                                              SupervisorState& state);

}  // namespace zodazador::supervisor
