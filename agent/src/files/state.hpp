#pragma once
// A binding's two defining files: `agent.key` (the 32-byte Ed25519 seed whose public key, in
// lowercase hex, is the agent id) and `state.json` (the binding's configuration as the portal
// last gave it).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/files/mode.hpp"
#include "base/src/crypto.hpp"
#include "base/src/error.hpp"
#include "base/src/json.hpp"
#include "base/src/secret.hpp"

namespace zodazador::files {

// A portal key that signs the devices' passes.
struct SigningKey {
  std::string kid;
  std::string public_key_hex;
  friend bool operator==(const SigningKey&, const SigningKey&) = default;
};

// `state.json`, members in file order.
struct State {
  std::string agent_id;
  uint64_t database_id = 0;
  std::string name;
  // Read from any text: one that is not "gateway" is Self, which is what the endpoint has always
  // served for it, until a heartbeat brings the portal's mode.
  BindingMode mode = BindingMode::Self;
  std::vector<std::string> allow;
  std::vector<SigningKey> signing_keys;
  std::vector<std::string> relay_urls;
  std::string portal_url;
  std::optional<std::string> database_label;
  bool hp_over_relay = false;
  friend bool operator==(const State&, const State&) = default;
};

// A binding's Ed25519 key, made from the seed in `agent.key`.
struct AgentKey {
  Seed seed;
  crypto::PublicKey public_key{};
  // The lowercase hex of the public key.
  std::string agent_id() const;
};

// The member `database_id` of `o` as a number, or as a text holding one with white space around
// it ignored (older writers, and the portal's enrolment answer, quote it).
Result<uint64_t> database_id_of(const json::Object& o);

std::filesystem::path agent_key_path(const std::filesystem::path& folder);
std::filesystem::path state_path(const std::filesystem::path& folder);

// The key, none when `agent.key` does not exist ("read agent.key", "agent.key is not a 32-byte
// seed").
Result<std::optional<AgentKey>> read_agent_key(const std::filesystem::path& folder);
// The state, none when `state.json` does not exist ("read state.json", "state.json is
// malformed").
Result<std::optional<State>> read_state(const std::filesystem::path& folder);
// Creates the folder when missing, then replaces `state.json` whole ("write state.json").
Result<void> write_state(const std::filesystem::path& folder, const State& state);

// The text of `state.json`: two-space indent, the members in file order, `database_label` only
// when set, `hp_over_relay` only when true, no line feed at the end.
std::string format_state(const State& state);
// Reads the text of a `state.json` (the strict reader's error on failure, no context).
Result<State> parse_state(std::string_view text);

}  // namespace zodazador::files
