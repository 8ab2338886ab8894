#pragma once
// One agent per state directory, and whether the writer of its status files still runs.
//
// The agent that serves a state directory, the service or a foreground `run`, holds a lock on
// `agent.lock` there for as long as it runs; the kernel frees it when the process ends, however
// it ends. Only the accounts that may serve the directory can open that file: anyone who can
// open a file can lock it, and so keep every agent from starting. Who holds it is written beside
// it in `agent.pid`, which everyone may read: the holder's process id with its start time, so a
// reader tells a live holder from an id the kernel has since given to another process, and only
// reads, never standing in the way of an agent that is starting.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/error.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/local_socket.hpp"  // Fd

namespace zodazador::files {

inline constexpr std::string_view kAgentLockFile = "agent.lock";
inline constexpr std::string_view kAgentRecordFile = "agent.pid";

enum class AgentRole { Service, Foreground };

struct RunningAgent {
  pid_t pid = 0;
  AgentRole role = AgentRole::Service;
  friend bool operator==(const RunningAgent&, const RunningAgent&) = default;
};

// The state directory, taken for one agent until this is destroyed or the process ends.
class AgentLock {
 public:
  AgentLock(platform::Fd fd, std::filesystem::path state_dir)
      : fd_(std::move(fd)), state_dir_(std::move(state_dir)) {}
  AgentLock(AgentLock&&) noexcept = default;
  // The lock this held goes with `o`, released as `o` ends.
  AgentLock& operator=(AgentLock&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(state_dir_, o.state_dir_);
    return *this;
  }
  // Takes the record away while the lock still keeps every other agent out.
  ~AgentLock();

 private:
  platform::Fd fd_;
  std::filesystem::path state_dir_;
};

// Takes `state_dir` (which must exist) for this process in `role`. While another agent holds it,
// the refusal names that agent ("another agent already serves {dir}: the service (process
// {pid})").
Result<AgentLock> hold_agent_lock(const std::filesystem::path& state_dir, AgentRole role);

// "the service (process {pid})" or "a foreground `run` (process {pid})".
std::string agent_words(const RunningAgent& agent);

// The agent serving `state_dir` now; none when none does or its record cannot be read.
std::optional<RunningAgent> running_agent(const std::filesystem::path& state_dir);

// Who `agent` is, as told to someone whose agent it keeps out: "a foreground run, process 4242".
std::string holder_text(const RunningAgent& agent);

}  // namespace zodazador::files
