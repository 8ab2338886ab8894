#pragma once
// The tray's reading of the agent's status files: one snapshot per binding folder and one for the
// whole computer, and what the service manager says about the agent service.
//
// Reading is forgiving: a missing or malformed file still gives a snapshot, so the tray always has
// something to show.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/src/files/link_state.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/files/status.hpp"
#include "base/src/sum.hpp"
#include "base/src/time.hpp"
#include "platform/src/service/manager.hpp"

namespace zodazador::model {

// The files' own state, and their own tunnel record.
using LinkState = files::LinkState;
using Tunnel = files::ActiveTunnel;

// One status as the window shows it: the record as the one reading of the status files gives
// it, read leniently (a text member missing, null or empty is no text), and what that reading
// tells beside it.
struct StatusSnapshot {
  files::Status status;
  std::string unknown_mode;  // a mode word of the file that is neither mode, shown as it is
  // Whether the agent that writes the files runs now, and when the file was last written once it
  // has gone or while it runs but no longer rewrites it (0 otherwise, or when that cannot be
  // told), as the files' reading tells them.
  bool agent_running = false;
  uint64_t written_at = 0;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

// A text member of a status, empty when it has none.
inline std::string_view text_of(const std::optional<std::string>& member) {
  return member ? std::string_view(*member) : std::string_view();
}

// Whether what the files call live is held down: no agent runs that could hold a connection,
// whatever they last said.
bool held_down(const StatusSnapshot& s);

// The alternatives of ServiceFacts. The service's state and start type are the service
// manager's own (platform::service), which the view puts in the page's words.
struct ServiceFactsKinds {
  struct Installed {
    std::string account;
    platform::service::ServiceState run = platform::service::ServiceState::Stopped;
    platform::service::StartType start = platform::service::StartType::Automatic;
    // False where the service manager cannot start the service by itself at boot (the program's
    // own service manager, without systemd, which starts it when asked and again after a
    // failure): nothing a repair does changes that.
    bool can_start_by_itself = true;
    // Why the service cannot start while its manager keeps trying (system::why): the agent that
    // keeps it out, or what it last wrote before it failed; empty when nothing keeps it from
    // serving.
    std::string cannot_start{};
    friend bool operator==(const Installed&, const Installed&) = default;
  };
  struct Missing {
    // ZODAZador itself is gone from its install folder: nothing here can install the service
    // again, and nothing starts with the system.
    bool removed = false;
    friend bool operator==(const Missing&, const Missing&) = default;
  };
  struct QueryFailed {
    std::string text;
    friend bool operator==(const QueryFailed&, const QueryFailed&) = default;
  };
  struct Unsupported {
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  using Variant = std::variant<Installed, Missing, QueryFailed, Unsupported>;
};
struct ServiceFacts : Sum<ServiceFactsKinds> {
  using Sum::Sum;
  ServiceFacts() : Sum(Unsupported{}) {}
  friend bool operator==(const ServiceFacts&, const ServiceFacts&) = default;
};

// State Offline, everything else empty.
StatusSnapshot default_snapshot();
// One status.json text; a malformed text gives the default snapshot.
StatusSnapshot parse_status(std::string_view text);

// What the status files say, from one reading of the state directory: one snapshot per binding
// folder with something to show (as files::LinkFiles::shown tells it), in the order of
// compare_links, and the summary for the whole computer, from them and the overall file.
struct Statuses {
  StatusSnapshot summary;
  std::vector<StatusSnapshot> links;
  // Some file is old because the state directory takes no writes: its file system is read-only,
  // or full.
  bool state_dir_read_only = false;
  bool state_dir_full = false;
};
// `now` (Unix seconds) tells how old the files of a running agent are.
Statuses read_statuses(const std::filesystem::path& state_dir, uint64_t now = time::unix_now());
// The summary alone.
StatusSnapshot read_status(const std::filesystem::path& state_dir, uint64_t now = time::unix_now());
// By lower-cased name, then by agent id.
bool compare_links(const StatusSnapshot& a, const StatusSnapshot& b);

// The local time of day ("%H:%M") of an RFC 3339 text, taken at the computer's present UTC
// offset; a text that does not parse falls back to the five bytes after its first "T" when they
// look like a time, else to the text itself.
std::string time_of_day(std::string_view text);
// The same at a given UTC offset in seconds.
std::string time_of_day(std::string_view text, int64_t utc_offset_seconds);

}  // namespace zodazador::model
