/*
 * Bridges link-pipe conversations to the service's run loop through a `CommandSender`.
 * `announce_link` queues a `Linked` command without waiting, and `forward_removal` queues `Remove`
 * with a reply channel and blocks up to a limit for the answer. `service_hooks` wraps both as the
 * hooks one session receives. `service_server` builds a pipe server whose handler runs one session
 * per request with freshly built hooks, and `server_thread` marks the state unprotected before
 * serving.
 */
#include "agent/src/session/service.hpp"

#include <optional>
#include <string>
#include <utility>

#include "agent/src/enroll/facts.hpp"
#include "base/src/async/reply.hpp"

namespace zodazador::session {

Result<bool> announce_link(const run::CommandSender& commands, std::string_view agent_id) {
  // A false from `send` means the run loop no longer takes commands; true only means `Linked` was
  // queued, not that the run loop has acted on it.
  if (!commands.send(run::Linked{std::string(agent_id)})) return fail("the service is stopping");
  return true;
}

Result<bool> forward_removal(const run::CommandSender& commands, std::string_view agent_id,
                             std::chrono::milliseconds limit) {
  // The reply end travels inside the `Remove` command to the run loop, while the answer end stays
  // here so this thread can block on it.
  auto [reply, answer] = async::reply_channel<run::RemoveReply>();
  if (!commands.send(run::Remove{std::move(reply), std::string(agent_id)})) {
    return fail("the service is stopping");
  }
  // An empty optional covers both a timeout and a command dropped without a reply, so both give
  // the same error text.
  std::optional<run::RemoveReply> got = answer.wait_for(limit);
  if (!got) return fail("the service did not finish the removal in time");
  // The run loop's reply becomes the result as it stands: the removed or not-found answer, or its
  // failure.
  return std::move(*got);
}

ServiceHooks service_hooks(const run::CommandSender& commands, bool elevated,
                           std::chrono::milliseconds removal_limit) {
  ServiceHooks hooks;
  // `commands` is captured by copy, so each hook keeps its own sender even after the caller's
  // reference is gone.
  hooks.announce = [commands](std::string_view id) { return announce_link(commands, id); };
  hooks.remove = [commands, removal_limit](std::string_view id) {
    return forward_removal(commands, id, removal_limit);
  };
  hooks.elevated = elevated;
  return hooks;
}

std::unique_ptr<link_pipe::Server> service_server(run::CommandSender commands,
                                                  link_pipe::ServerSettings settings,
                                                  files::BindingPaths state, portal::Portal portal,
                                                  std::chrono::milliseconds removal_limit) {
  // `elevated` arrives from the server with each request, so the hooks are rebuilt for every
  // conversation rather than shared.
  return std::make_unique<link_pipe::Server>(
      std::move(settings),
      [commands = std::move(commands), state = std::move(state), portal = std::move(portal),
       removal_limit](link_pipe::LinkRequest request, link_pipe::Conversation& conversation,
                      bool elevated) {
        // Taken for each request, so a renamed computer enrols under its new name.
        const enroll::MachineFacts facts = enroll::machine_facts();
        return session::run(std::move(request), conversation, portal, state, facts,
                            service_hooks(commands, elevated, removal_limit));
      });
}

void server_thread(run::CommandSender commands, files::BindingPaths state, portal::Portal portal) {
  // The service runs under its own account, which cannot take the state directory back (change
  // owners and modes); `install` did that as root. Enrolments here only make a missing folder.
  state.unprotected = true;
  // The returned server is a temporary that lives until the end of this full expression, so it
  // stays alive for as long as `serve` blocks; the settings are the defaults and the removal limit
  // is `kRemovalLimit`.
  service_server(std::move(commands), link_pipe::ServerSettings{}, std::move(state),
                 std::move(portal))
      ->serve();
}

}  // namespace zodazador::session
