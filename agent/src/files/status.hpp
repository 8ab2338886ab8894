#pragma once
// `status.json`: what the agent service is doing, published for processes that do not talk to
// it (the command line's `status`, the tray). One per binding folder, one overall file in the
// state directory; the run loop and the supervisors write them, anyone reads them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/files/link_state.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/files/state.hpp"
#include "base/src/error.hpp"

namespace zodazador::files {

struct ActiveTunnel {
  std::string user;
  std::string target;
  std::string since;  // UTC text, "2026-01-31T23:59:59Z"
  friend bool operator==(const ActiveTunnel&, const ActiveTunnel&) = default;
};

// Members in file order.
struct Status {
  // A state text that is none of the five reads as offline, as a link that cannot be told live.
  LinkState state = LinkState::Offline;
  std::optional<std::string> agent_id;
  std::optional<std::string> name;
  std::optional<BindingMode> mode;  // none also for a text that is not a mode
  std::string portal;
  std::optional<std::string> last_heartbeat;
  std::string version;
  std::vector<ActiveTunnel> active_tunnels;
  std::optional<uint64_t> database_id;
  std::optional<std::string> database_label;
  std::optional<std::string> relay;
  std::optional<std::string> problem;  // "not_in_database" or "allow_unreadable"
  friend bool operator==(const Status&, const Status&) = default;
};

std::filesystem::path status_path(const std::filesystem::path& folder);

// The status in `folder`, none when `status.json` does not exist ("read status.json",
// "status.json is malformed").
Result<std::optional<Status>> read_status(const std::filesystem::path& folder);

// The binding's own members of a status (agent id, name, mode, database and its label) as its
// state.json gives them.
void describe_binding(Status& status, const State& binding);

// The text of `status.json`: two-space indent, members in file order, every member written
// (null when it has no value) except `problem`, which is written only when set; no line feed
// at the end.
std::string format_status(const Status& status);
// Reads the text of a `status.json` (the strict reader's error on failure, no context).
Result<Status> parse_status(std::string_view text);

// How much of a status text must be there. The agent and the command line read the file as the
// agent writes it, every required member present; the window takes whatever a file gives (each
// member may be missing or null, leading byte-order marks are skipped), so that it always has
// something to show.
enum class Tolerance { Strict, Lenient };
struct StatusText {
  Status status;
  // The mode text of a file that names neither mode, kept for a reader that shows it as it is.
  std::string unknown_mode;
};
Result<StatusText> parse_status_text(std::string_view text, Tolerance tolerance);

// The one status writer that the run loop and the supervisors share: creates the folder when
// missing ("create {}"), then replaces its status.json whole ("write status.json").
Result<void> write_status(const std::filesystem::path& folder, const Status& status);

}  // namespace zodazador::files
