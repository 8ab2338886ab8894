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
#include "base/src/sum.hpp"
#include "platform/src/service/manager.hpp"

namespace zodazador::model {

// The files' own state; its order is the rows of the tray's state texts.
using LinkState = files::LinkState;

struct Tunnel {
  std::string user;
  std::string target;
  std::string since;
  friend bool operator==(const Tunnel&, const Tunnel&) = default;
};

struct StatusSnapshot {
  LinkState state = LinkState::Offline;
  std::string name;
  std::string portal;
  std::vector<Tunnel> active_tunnels;
  std::string agent_id;
  std::optional<files::BindingMode> mode;
  std::string unknown_mode;  // a mode word of the file that is neither mode, shown as it is
  std::string last_heartbeat;
  std::string version;
  std::optional<uint64_t> database_id;
  std::string database_label;
  std::string relay;
  std::string problem;
  // Whether the agent that writes the files runs now, and when the file was last written once it
  // has gone (0 while it runs or when that cannot be told), as the files' reading tells them.
  bool agent_running = false;
  uint64_t written_at = 0;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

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
    // own supervisor, without systemd, which starts it when asked and again after a failure):
    // nothing a repair does changes that.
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
// The summary for the whole computer, from the overall status file and the binding folders.
StatusSnapshot read_status(const std::filesystem::path& state_dir);
// One snapshot per readable binding folder under "links", in the order of compare_links. A
// folder whose agent has not written its status yet (just linked) is connecting, with the name,
// mode and database of its state.json.
std::vector<StatusSnapshot> read_links(const std::filesystem::path& state_dir);
// By lower-cased name, then by agent id.
bool compare_links(const StatusSnapshot& a, const StatusSnapshot& b);

// The local time of day ("%H:%M") of an RFC 3339 text, taken at the computer's present UTC
// offset; a text that does not parse falls back to the five bytes after its first "T" when they
// look like a time, else to the text itself.
std::string time_of_day(std::string_view text);
// The same at a given UTC offset in seconds.
std::string time_of_day(std::string_view text, int64_t utc_offset_seconds);

}  // namespace zodazador::model
