#pragma once
// The frame around every enrolment's first request: the state directory made safe, and the key
// to offer the portal. A database linked already keeps its key when it is linked again (unless
// forced); a computer holds at most 8 bindings.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "agent/src/enroll/facts.hpp"
#include "agent/src/files/files.hpp"
#include "base/src/error.hpp"

namespace zodazador::enroll {

inline constexpr std::string_view kLogTarget = "zodazador_agent::enroll";

// Which key the next enrolment request offers. Key material is zeroed when released.
struct KeyPlan {
  struct Existing {
    uint64_t database_id = 0;
    files::AgentKey key;
  };
  std::vector<Existing> existing;  // bindings on disk in load order; empty when forced
  std::deque<files::AgentKey> candidates;
  files::AgentKey key;
  size_t links_on_disk = 0;
  bool key_is_existing = false;
  bool fresh_allowed = false;
};

// {public_key_hex, hostname, os, version}: the start of every enrolment request.
nlohmann::json enrolment_body(const files::AgentKey& key, const MachineFacts& facts);

// Takes the state directory back, then, under the state lock, moves an older version's single
// link into its binding.
Result<void> prepare_state_dir(const files::BindingPaths& state);

// The plan for the bindings on disk; `TooManyLinks` when no key may be offered.
Result<KeyPlan> start_enrolment(const files::BindingPaths& state, bool force,
                                std::optional<uint64_t> database);
// Plans again for a database chosen later.
Result<void> plan_keys(KeyPlan& plan, std::optional<uint64_t> database);
// The next existing key, else one fresh key, else `TooManyLinks`.
Result<void> next_key(KeyPlan& plan);
// The refusal is "agent_revoked" or "conflict": worth offering another existing key.
bool wants_next_key(const nlohmann::json& body);

// A copy of a key (the seed is copied explicitly).
files::AgentKey clone_key(const files::AgentKey& key);

}  // namespace zodazador::enroll
