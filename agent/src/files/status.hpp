#pragma once
// `status.json`: what the agent service is doing, published for processes that do not talk to
// it (the command line's `status`, the tray). One per binding folder, one overall file in the
// state directory; the run loop and the supervisors write them, anyone reads them.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/link_state.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/files/state.hpp"
#include "base/src/error.hpp"

namespace zodazador::files {

// The problems a status names. The portal's two (a heartbeat's answer, an allow-list), the clock
// and the relay are written by the binding's supervisor; the run loop says when it cannot serve a
// binding at all; a reader says when a status file it was to show cannot be read, or is no longer
// rewritten. Every reader decides what each means to it in a switch of its own, so that one that
// forgets a problem does not build.
enum class Problem : uint8_t {
  NotInDatabase,
  AllowUnreadable,
  // agent.key or state.json cannot be read, or names another agent: the link is not served.
  BindingUnreadable,
  // Never written: what a reader shows for a link whose status.json it cannot read.
  StatusUnreadable,
  // Never written: what a reader shows for a status.json its running writer has not rewritten
  // for longer than files::kStatusStaleAfterSeconds, because that writer hangs or cannot write
  // the folder.
  StatusStale,
  // The portal's replies are dated far from this computer's clock, farther than passes allow:
  // they are refused as expired or not yet valid, and so is the signed heartbeat when the portal
  // checks its time.
  ClockSkew,
  // The portal answers, but no home relay has been connected for longer than a reconnect takes:
  // devices that reach the link through the relay cannot.
  RelayUnreachable,
  // The portal is reached, but its answers to the heartbeats are errors (or cannot be read), or
  // do not come in time: the link is offline, and serves the devices it has admitted meanwhile.
  PortalError,
  PortalSlow,
};

// The problem's word in the files; the only place each is spelt.
inline constexpr std::string_view problem_text(Problem p) {
  switch (p) {
    case Problem::NotInDatabase:
      return "not_in_database";
    case Problem::AllowUnreadable:
      return "allow_unreadable";
    case Problem::BindingUnreadable:
      return "binding_unreadable";
    case Problem::StatusUnreadable:
      return "status_unreadable";
    case Problem::StatusStale:
      return "status_stale";
    case Problem::ClockSkew:
      return "clock_skew";
    case Problem::RelayUnreachable:
      return "relay_unreachable";
    case Problem::PortalError:
      return "portal_error";
    case Problem::PortalSlow:
      break;
  }
  return "portal_slow";
}

// Whether the link's offline state already says the problem (its heartbeats get errors, or
// answers too late): the surfaces that set a problem beside the state word (the window's
// warning look, the summary's one problem) leave these to the state word and its note.
inline constexpr bool offline_says(Problem p) {
  switch (p) {
    case Problem::PortalError:
    case Problem::PortalSlow:
      return true;
    case Problem::NotInDatabase:
    case Problem::AllowUnreadable:
    case Problem::BindingUnreadable:
    case Problem::StatusUnreadable:
    case Problem::StatusStale:
    case Problem::ClockSkew:
    case Problem::RelayUnreachable:
      break;
  }
  return false;
}

inline constexpr Problem kProblems[] = {
    Problem::NotInDatabase,    Problem::AllowUnreadable, Problem::BindingUnreadable,
    Problem::StatusUnreadable, Problem::StatusStale,     Problem::ClockSkew,
    Problem::RelayUnreachable, Problem::PortalError,     Problem::PortalSlow};

// Exactly one of the words; any other text (another version's word, another case) is none.
inline constexpr std::optional<Problem> parse_problem(std::string_view text) {
  for (Problem p : kProblems) {
    if (text == problem_text(p)) return p;
  }
  return std::nullopt;
}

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
  std::optional<Problem> problem;
  friend bool operator==(const Status&, const Status&) = default;
};

std::filesystem::path status_path(const std::filesystem::path& folder);

// The status in `folder`, none when `status.json` does not exist ("read status.json",
// "status.json is malformed").
Result<std::optional<Status>> read_status(const std::filesystem::path& folder);

// The binding's own members of a status (agent id, name, mode, database and its label) as its
// state.json gives them.
void describe_binding(Status& status, const State& binding);

// The record as a JSON object, members in file order, a member without a value as null. The file
// leaves `problem` out while it has none; the command line's document, for scripts, holds every
// member.
enum class Members { AsFile, Every };
nlohmann::ordered_json status_json(const Status& status, Members members = Members::AsFile);
// The text of `status.json`: status_json with a two-space indent, no line feed at the end.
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
  // The mode text of a file that names neither mode, and the problem text of one that names none
  // of files::Problem (another version's), kept for a reader that shows them as they are.
  std::string unknown_mode;
  std::string unknown_problem;
};
Result<StatusText> parse_status_text(std::string_view text, Tolerance tolerance);

// The one status writer that the run loop and the supervisors share: creates the folder when
// missing ("create {}"), then replaces its status.json whole ("write status.json").
Result<void> write_status(const std::filesystem::path& folder, const Status& status);

}  // namespace zodazador::files
