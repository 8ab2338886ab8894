#pragma once
// The overall status.json: the statuses of the running bindings condensed into one record in the
// state directory, for readers that want a single answer.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/state_dir.hpp"
#include "agent/src/files/status.hpp"
#include "base/src/error.hpp"

namespace zodazador::run {

// "connected" 3, "connecting" 2, anything else 1.
int state_rank(std::string_view state);
// The readable statuses of these bindings, in the given order; unreadable ones are skipped.
std::vector<files::Status> binding_statuses(const files::BindingPaths& state_dir,
                                            std::span<const std::string> agent_ids);
// Statuses without an agent id first, then by agent id.
bool by_agent_id(const files::Status& a, const files::Status& b);
std::vector<files::ActiveTunnel> active_tunnels_of(std::span<const files::Status> statuses);

// The overall record for the bindings whose supervisors run.
files::Status overall_status(const files::BindingPaths& state_dir,
                             std::span<const std::string> running);
// Writes it into the state directory; a failure is logged.
void write_overall_status(const files::BindingPaths& state_dir,
                          std::span<const std::string> running);

}  // namespace zodazador::run
