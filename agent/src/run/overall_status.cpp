#include "agent/src/run/overall_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent/src/files/atomic.hpp"
#include "agent/src/files/bindings.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/log.hpp"
#include "base/src/sorted.hpp"

namespace zodazador::run {

// Ids that binding_paths rejects are skipped, as are bindings whose status cannot be read or has
// not been written yet, so the result can be shorter than agent_ids.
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
  // When either id is missing, only "a has none, b has one" orders a first. Two statuses without
  // ids compare equal, so a stable sort keeps their input order.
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
  // Sorting first makes the front status, and so the portal and the first problem chosen in
  // condense, the same on every pass whatever order `running` has.
  return condense(stable_sorted(binding_statuses(state_dir, running), by_agent_id), running.size(),
                  files::marker_present(state_dir.root, files::kOfflineMarker));
}

// The state is picked by precedence: the offline marker beats everything, then no served links,
// then missing statuses. For example, served 3 with 2 collected gives Connecting even when both
// say connected.
files::Status condense(std::span<const files::Status> collected, size_t served,
                       bool switched_offline) {
  files::Status overall;
  if (switched_offline) {
    overall.state = files::LinkState::Offline;
  } else if (served == 0) {
    overall.state = files::LinkState::NotEnrolled;
  } else if (collected.size() < served) {
    overall.state = files::LinkState::Connecting;
  } else {
    // collected is not empty here: this branch needs collected.size() >= served and served > 0.
    // Ties in rank keep the first status, the lowest agent id.
    auto lowest =
        std::min_element(collected.begin(), collected.end(), [](const auto& a, const auto& b) {
          return files::state_rank(a.state) < files::state_rank(b.state);
        });
    overall.state = lowest->state;
  }
  overall.portal =
      collected.empty() ? std::string(portal::kDefaultPortalUrl) : collected.front().portal;
  for (const files::Status& s : collected) {
    if (s.last_heartbeat &&
        (!overall.last_heartbeat || *s.last_heartbeat > *overall.last_heartbeat))
      overall.last_heartbeat = s.last_heartbeat;
    // Only the first problem in agent-id order is kept; later ones are dropped.
    if (!overall.problem && s.problem) overall.problem = s.problem;
  }
  overall.version = ZZ_VERSION;
  overall.active_tunnels = active_tunnels_of(collected);
  return overall;
}

void write_overall_status(const files::BindingPaths& state_dir,
                          std::span<const std::string> running) {
  if (auto written = files::write_status(state_dir.root, overall_status(state_dir, running));
      !written) {
    log::warn(kLogTarget, "cannot write status.json: " + written.error().to_string());
  }
}

files::Status unreadable_binding_status(const std::filesystem::path& folder) {
  files::Status s;
  // The last written status gives a base, and so its last heartbeat; every field set below
  // overrides it.
  if (auto last = files::read_status(folder); last && *last) s = std::move(**last);
  s.state = files::LinkState::Offline;
  s.problem = files::Problem::BindingUnreadable;
  s.agent_id = folder.filename().string();
  // Nothing runs for it.
  s.active_tunnels.clear();
  s.relay.reset();
  // When state.json is readable, its description and portal replace what the old status said.
  if (auto state = files::read_state(folder); state && *state) {
    files::describe_binding(s, **state);
    s.portal = (*state)->portal_url;
  }
  if (s.portal.empty()) s.portal = portal::kDefaultPortalUrl;
  s.version = ZZ_VERSION;
  return s;
}

void write_unreadable_binding_status(const std::filesystem::path& folder) {
  std::error_code ec;
  // A folder removed meanwhile is not made again for its status alone.
  if (!std::filesystem::is_directory(folder, ec)) return;
  if (auto written = files::write_status(folder, unreadable_binding_status(folder)); !written) {
    log::warn(kLogTarget, "cannot write status.json: " + written.error().to_string(),
              {log::field("binding", folder.filename().string())});
  }
}

}  // namespace zodazador::run
