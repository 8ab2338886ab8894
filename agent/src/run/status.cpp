/*
 * Condenses the status.json files of the running bindings into one record in the state directory,
 * with states as text. Statuses are read per running id, sorted by agent id, and reduced to one
 * state by precedence and rank, the front status's portal, the newest heartbeat, the first problem
 * and all active tunnels. write_overall_status writes the record and logs a failure under this
 * file's own target.
 */
#include "agent/src/run/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent/src/files/atomic.hpp"
#include "agent/src/files/bindings.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/log.hpp"
#include "base/src/sorted.hpp"

namespace zodazador::run {

namespace {

constexpr std::string_view kTarget = "zodazador_agent::run";

}  // namespace

// Higher is healthier: "connected" 3, "connecting" 2, anything else 1. So min_element over
// ["connected", "error"] yields "error".
int state_rank(std::string_view state) {
  if (state == "connected") return 3;
  if (state == "connecting") return 2;
  return 1;
}

// Skips ids binding_paths rejects and bindings with no readable status, keeping the given order.
std::vector<files::Status> binding_statuses(const files::BindingPaths& state_dir,
                                            std::span<const std::string> agent_ids) {
  std::vector<files::Status> out;
  for (const std::string& id : agent_ids) {
    auto paths = files::binding_paths(state_dir, id);
    if (!paths) continue;
    auto status = files::read_status(paths->dir);
    if (status && *status) out.push_back(std::move(**status));
  }
  return out;
}

bool by_agent_id(const files::Status& a, const files::Status& b) {
  // Missing ids sort first; two missing ids compare equal, keeping their order under a stable
  // sort.
  if (!a.agent_id || !b.agent_id) return !a.agent_id && b.agent_id;
  return *a.agent_id < *b.agent_id;
}

std::vector<files::ActiveTunnel> active_tunnels_of(std::span<const files::Status> statuses) {
  std::vector<files::ActiveTunnel> out;
  for (const files::Status& s : statuses) {
    out.insert(out.end(), s.active_tunnels.begin(), s.active_tunnels.end());
  }
  return out;
}

files::Status overall_status(const files::BindingPaths& state_dir,
                             std::span<const std::string> running) {
  // Sorted so the front status and the first problem do not depend on the order of `running`.
  std::vector<files::Status> collected =
      stable_sorted(binding_statuses(state_dir, running), by_agent_id);

  files::Status overall;
  // The offline marker overrides all; then no running bindings; then any running binding without a
  // status yet makes the whole "connecting".
  if (files::marker_present(state_dir.root, files::kOfflineMarker)) {
    overall.state = "offline";
  } else if (running.empty()) {
    overall.state = "not-enrolled";
  } else if (collected.size() < running.size()) {
    overall.state = "connecting";
  } else {
    // collected is not empty here, since it has at least running.size() > 0 entries. Equal ranks
    // keep the first, lowest agent id.
    auto lowest = std::min_element(
        collected.begin(), collected.end(),
        [](const auto& a, const auto& b) { return state_rank(a.state) < state_rank(b.state); });
    overall.state = lowest->state;
  }
  overall.portal =
      collected.empty() ? std::string(portal::kDefaultPortalUrl) : collected.front().portal;
  for (const files::Status& s : collected) {
    if (s.last_heartbeat &&
        (!overall.last_heartbeat || *s.last_heartbeat > *overall.last_heartbeat))
      overall.last_heartbeat = s.last_heartbeat;
    // Only the first problem in agent-id order is reported.
    if (!overall.problem && s.problem) overall.problem = s.problem;
  }
  overall.version = ZZ_VERSION;
  overall.active_tunnels = active_tunnels_of(collected);
  return overall;
}

void write_overall_status(const files::BindingPaths& state_dir,
                          std::span<const std::string> running) {
  // A failed write is logged and otherwise ignored; the next pass writes again.
  if (auto written = files::write_status(state_dir.root, overall_status(state_dir, running));
      !written) {
    log::warn(kTarget, "cannot write status.json: " + written.error().to_string());
  }
}

}  // namespace zodazador::run
