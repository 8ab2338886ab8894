#pragma once
// The link pipe inside the agent service: its server thread, and the two ways a conversation
// reaches the run loop (a new binding is announced; a removal is asked for and waited on).

#include <chrono>
#include <memory>
#include <string_view>

#include "agent/src/files/state_dir.hpp"
#include "agent/src/link_pipe/server.hpp"
#include "agent/src/portal/client.hpp"
#include "agent/src/run/command.hpp"
#include "agent/src/session/session.hpp"
#include "base/src/error.hpp"

namespace zodazador::session {

// How long a conversation waits for the run loop to remove a binding.
inline constexpr std::chrono::seconds kRemovalLimit{60};

// Queues Linked without waiting: true once queued, the error "the service is stopping" once the
// run loop is gone.
Result<bool> announce_link(const run::CommandSender& commands, std::string_view agent_id);

// Queues Remove and waits at most `limit` for the run loop's reply: whether it removed the
// binding, or its failure text as the error. A reply that does not come in time, or a command
// dropped unanswered, is "the service did not finish the removal in time"; a later reply is lost
// without harm.
Result<bool> forward_removal(const run::CommandSender& commands, std::string_view agent_id,
                             std::chrono::milliseconds limit = kRemovalLimit);

// The hooks of one conversation.
ServiceHooks service_hooks(const run::CommandSender& commands, bool elevated,
                           std::chrono::milliseconds removal_limit = kRemovalLimit);

// The service's pipe server, not yet serving: every conversation runs the pipe session with
// `portal` and `state` and reaches the run loop through `commands`.
std::unique_ptr<link_pipe::Server> service_server(
    run::CommandSender commands, link_pipe::ServerSettings settings, files::BindingPaths state,
    portal::Portal portal, std::chrono::milliseconds removal_limit = kRemovalLimit);

// The body of the service's pipe thread: serves the socket at its machine path for the life of
// the process, with the service's state directory and the portal its conversations use.
void server_thread(run::CommandSender commands, files::BindingPaths state, portal::Portal portal);

}  // namespace zodazador::session
