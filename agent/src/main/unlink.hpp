#pragma once
// The `unlink` command: takes one link, or every link, off this computer and has the portal
// remove the agent too. While the agent service runs, each removal from the machine's state
// directory is asked of it over the link pipe (so that it stops serving the binding first);
// otherwise the command removes the links itself, which needs root there. A state directory of
// one's own is served by no service: its links are removed here, with the rights it gives.
//
// Exit codes: 0 done, 1 a link stayed, 3 removed but the portal was not told of at least one.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "agent/src/files/files.hpp"
#include "agent/src/system/pipe_client.hpp"
#include "base/src/error.hpp"

namespace zodazador::main {

inline constexpr int kUnlinkPortalNotTold = 3;

// What the command works with; the entry fills it from the running program's context.
struct UnlinkContext {
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  files::BindingPaths state;
  // `state` is the machine's state directory, the one the service serves.
  bool machine_state = true;
  // How people call the installed program, for the messages.
  std::string self;
  // The running service's process id, or the error that says why there is none
  // (system::service_pid). Asked once per command, and only when there is a link to remove: its
  // answer holds for every link.
  std::function<Result<pid_t>()> service_pid;
  // Connects to the link pipe served by the service process `pid`.
  std::function<Result<system::PipeConnection>(pid_t pid)> connect;
  std::function<bool()> is_elevated;
  // How long the service may take to answer one removal.
  std::chrono::milliseconds answer_limit{90'000};
};

// Removes AGENT (or every link with `all`, or with no AGENT) and returns the exit code.
int unlink_command(const std::optional<std::string>& agent, bool all, UnlinkContext& ctx);

}  // namespace zodazador::main
