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

// Every line of the run loop and its status writer is logged under this target.
inline constexpr std::string_view kLogTarget = "zodazador_agent::run";

// The readable statuses of these bindings, in the given order; unreadable ones are skipped.
std::vector<files::Status> binding_statuses(const files::BindingPaths& state_dir,
                                            std::span<const std::string> agent_ids);
// Statuses without an agent id first, then by agent id.
bool by_agent_id(const files::Status& a, const files::Status& b);
std::vector<files::ActiveTunnel> active_tunnels_of(std::span<const files::Status> statuses);

// The overall record for the bindings whose supervisors run.
files::Status overall_status(const files::BindingPaths& state_dir,
                             std::span<const std::string> running);
// The overall record of `collected`, the statuses of `served` links in by_agent_id order (fewer
// when some have written none yet), with the service switched offline or not. The command line
// sums up the links it shows by this rule too, so its first line agrees with them.
files::Status condense(std::span<const files::Status> collected, size_t served,
                       bool switched_offline);
// Writes it into the state directory; a failure is logged.
void write_overall_status(const files::BindingPaths& state_dir,
                          std::span<const std::string> running);

// The status of a binding the agent cannot serve, its agent.key or state.json unreadable: offline
// with files::Problem::BindingUnreadable, described by its state.json when that can be read,
// else by the status last written there, whose last heartbeat it keeps.
files::Status unreadable_binding_status(const std::filesystem::path& folder);
// Writes it into the binding's folder, which must still be there; a failure is logged.
void write_unreadable_binding_status(const std::filesystem::path& folder);

}  // namespace zodazador::run
