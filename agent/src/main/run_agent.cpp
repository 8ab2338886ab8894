#include "agent/src/main/run_agent.hpp"

#include <exception>
#include <memory>
#include <thread>

#include "agent/src/link_pipe/server.hpp"
#include "agent/src/run/run_loop.hpp"
#include "agent/src/session/service.hpp"
#include "agent/src/supervisor/config.hpp"
#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/stop_signal.hpp"
#include "base/src/async/thread_plane.hpp"
#include "platform/src/local_socket.hpp"

namespace zodazador::main {

Result<AgentRunOutcome> run_agent(const AgentRun& run) {
  std::optional<async::Runtime> runtime;
  try {
    runtime.emplace(std::max<size_t>(1, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("build the asynchronous runtime"));
  }
  auto pool = std::make_shared<async::BlockingPool>();
  auto services = supervisor::SupervisorServices::standard(pool);
  supervisor::ConfigMaker maker;
  if (run.console) {
    maker = [services](const files::LoadedBinding& b) { return main::binding_config(services, b); };
  } else {
    maker = [services](const files::LoadedBinding& b) {
      return zodazador::service::binding_config(services, b);
    };
  }
  auto [queue, sender] = run::command_queue();
  if (run.pipe_portal) {
    // Started before the run loop so that a client never waits on a running service, and never
    // stopped: a conversation that outlives the loop is told "the service is stopping".
    async::start_detached([sender, state = run.state, portal = *run.pipe_portal] {
      session::server_thread(sender, state, portal::default_client(portal));
    });
  }
  async::StopSignal stop;
  // Ctrl+C for the console, the service manager's SIGTERM for the service.
  run::stop_on_signals(runtime->executor(), stop);
  supervisor::SupervisorEnd end = run::run_on(*runtime, std::move(queue), maker, stop, run.state);
  if (run.pipe_portal) {
    // The stopped service takes its sockets away (the server thread ends with the process): a
    // socket file nobody answers on would be left in /run, after an uninstall too, where no
    // service manager clears the service's folder.
    const std::filesystem::path socket = link_pipe::ServerSettings{}.socket_path;
    platform::remove_own_socket(socket);
    platform::remove_own_socket(link_pipe::trusted_socket_path(socket));
  }
  return AgentRunOutcome{std::string(supervisor::end_text(end)),
                         end == supervisor::SupervisorEnd::Revoked};
}

}  // namespace zodazador::main
