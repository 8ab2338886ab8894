#pragma once
// The one reading of the status files for everyone who shows them (the command line's `status`,
// the window, and the description of a link that `unlink` removes): the overall `status.json`,
// every binding folder's, the state.json beside it, whether the agent that writes them still
// runs, and when each file was written once it has gone. Each link comes out as the one record a
// reader shows; how the links are summed up is each reader's own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/state.hpp"
#include "agent/src/files/status.hpp"
#include "base/src/error.hpp"

namespace zodazador::files {

// A running writer rewrites each status every pass (the run loop and every supervisor pass each
// 5 s): one it has not rewritten for six of them no longer says what it does.
inline constexpr uint64_t kStatusStaleAfterSeconds = 30;

// One `status.json` as read.
struct StatusFile {
  enum class Read : uint8_t { Missing, Unreadable, Malformed, Read };
  Read read = Read::Missing;
  Status status;             // when read
  // The mode text of a read file that names neither mode, and its problem text that names none
  // of ours.
  std::string unknown_mode;
  std::string unknown_problem;
  // Why an unreadable or malformed file could not be taken ("read status.json: ...",
  // "status.json is malformed: ...").
  std::optional<Error> fault;
  // When the file was last written (Unix seconds): told only for a file that was read, once its
  // writer has gone. While the writer runs it rewrites the files every few seconds.
  std::optional<uint64_t> written_at;
  // Read while its writer runs, and not rewritten for kStatusStaleAfterSeconds: its writer hangs
  // or cannot write the folder. Its `written_at` is told.
  bool stale = false;

  bool was_read() const { return read == Read::Read; }
};

// One binding folder.
struct LinkFiles {
  std::string agent_id;  // the folder's name
  StatusFile status;
  // The folder's state.json when it can be read, and whether one is there that cannot.
  std::optional<State> state;
  bool state_unreadable = false;
  // The link as every reader shows it; none for a folder caught half made or half removed (no
  // status.json and no state.json). It is the status as written, the agent id of the folder
  // standing in for a missing one. Without a status yet, the link was just made: connecting,
  // described by its state.json (`waiting`), or, when that cannot be read, not served
  // (offline, Problem::BindingUnreadable), as the agent will find it. A status.json that cannot
  // be read is Problem::StatusUnreadable, described by the state.json: connecting, as the agent
  // counts a served link whose status it cannot read.
  // A status its running writer has not rewritten in time (StatusFile::stale) is shown with
  // Problem::StatusStale in place of its own, unless the link is revoked or the service was
  // switched offline: nothing rewrites those.
  std::optional<Status> shown;
  bool waiting = false;
};

struct StatusFiles {
  // The agent that writes the files, when it runs now (its record beside them, `agent.pid`):
  // when none does, they hold only the state it last wrote.
  std::optional<RunningAgent> writer;
  bool writer_alive() const { return writer.has_value(); }
  // The service was switched offline (the `offline` marker): it serves no link whatever their
  // files last said.
  bool switched_offline = false;
  // The overall file; when stale, its status has Problem::StatusStale.
  StatusFile overall;
  // Whether some file was stale because the state directory takes no writes now: its file system
  // is read-only, or full. Asked only when a file is stale.
  bool state_dir_read_only = false;
  bool state_dir_full = false;
  bool any_stale() const;
  // The binding folders in agent id order; an unreadable `links` folder lists none, and is told
  // from one that holds none.
  std::vector<LinkFiles> links;
  bool links_listed = false;
};

// How much of a status text must be there: Strict as the agent writes it (the command line),
// Lenient for the window (every member optional, leading byte-order marks skipped). `now` (Unix
// seconds, the reader's clock) tells how old the files of a running writer are.
StatusFiles read_status_files(const std::filesystem::path& state_dir, Tolerance tolerance,
                              uint64_t now);
// One binding folder, read the same way; when its status was written is told only when asked
// (read_status_files asks once the writer has gone).
LinkFiles read_link_files(const std::filesystem::path& folder, Tolerance tolerance,
                          bool tell_written_at = false);

}  // namespace zodazador::files
