#pragma once
// The one reading of the status files for everyone who shows them (the command line's `status`
// and the window): the overall `status.json`, every binding folder's, the state.json of a folder
// whose agent has not written its status yet, whether the agent that writes them still runs, and
// when each file was written once it has gone. How they are summed up is each reader's own.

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

// One `status.json` as read.
struct StatusFile {
  enum class Read : uint8_t { Missing, Unreadable, Malformed, Read };
  Read read = Read::Missing;
  Status status;             // when read
  std::string unknown_mode;  // the mode text of a read file that names neither mode
  // Why an unreadable or malformed file could not be taken ("read status.json: ...",
  // "status.json is malformed: ...").
  std::optional<Error> fault;
  // When the file was last written (Unix seconds): told only for a file that was read, once its
  // writer has gone. While the writer runs it rewrites the files every few seconds.
  std::optional<uint64_t> written_at;

  bool was_read() const { return read == Read::Read; }
};

// One binding folder.
struct LinkFiles {
  std::string agent_id;  // the folder's name
  StatusFile status;
  // Just linked: no `status.json` yet, and the folder's `state.json` as it reads. A folder that
  // has neither (or whose state.json cannot be read) is caught half made or half removed.
  std::optional<State> waiting;
};

struct StatusFiles {
  // The agent that writes the files, when it runs now (its record beside them, `agent.pid`):
  // when none does, they hold only the state it last wrote.
  std::optional<RunningAgent> writer;
  bool writer_alive() const { return writer.has_value(); }
  // The service was switched offline (the `offline` marker): it serves no link whatever their
  // files last said.
  bool switched_offline = false;
  StatusFile overall;
  // The binding folders in agent id order; an unreadable `links` folder lists none, and is told
  // from one that holds none.
  std::vector<LinkFiles> links;
  bool links_listed = false;
};

StatusFiles read_status_files(const std::filesystem::path& state_dir, Tolerance tolerance);

// The status that a waiting link is shown with: connecting, described by its state.json.
Status waiting_status(const State& binding);

}  // namespace zodazador::files
