// `run` (the agent in the foreground), `service` (the agent under the service manager) and the
// dispatch of every console command but `unlink`.

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/log.hpp"
#include "agent/src/main/commands.hpp"
#include "agent/src/main/run_agent.hpp"
#include "base/src/log.hpp"
#include "platform/src/autostart.hpp"
#include "platform/src/console.hpp"
#include "platform/src/host.hpp"
#include "platform/src/service/account.hpp"
#include "platform/src/service/own_manager.hpp"
#include "platform/src/service/systemd.hpp"

namespace zodazador::main {
namespace {

// Log target for the foreground `run` and also for the service's starting and stopped lines; only
// the service's failure line uses the service target below.
constexpr std::string_view kRunTarget = "zodazador_agent::run";
constexpr std::string_view kServiceTarget = "zodazador_agent::service";

// Removes the agent's log sink when the command ends.
class Logging {
 public:
  // `echo` is true only for the foreground `run`, so its log lines also reach the terminal, and
  // false for the service.
  Logging(const files::BindingPaths& state, bool echo) {
    log::move_old_logs(state.dir);
    sink_ = log::start_logging(state.dir, log::log_file_path(state.dir), echo);
  }
  ~Logging() { zodazador::log::remove_sink(sink_); }
  // Copying is deleted because each copy's destructor would remove the same sink.
  Logging(const Logging&) = delete;
  Logging& operator=(const Logging&) = delete;

 private:
  std::shared_ptr<zodazador::log::Sink> sink_;
};

}  // namespace

// `logging` and `lock` are locals, so the log sink and the agent lock are both held until the run
// loop has ended and the function returns.
Result<void> run_foreground_command(Context& ctx) {
  files::BindingPaths state = files::state_dir();
  Logging logging(state, true);
  zodazador::log::info(kRunTarget, "zodazador-agent starting",
                       {zodazador::log::field("version", ZZ_VERSION),
                        zodazador::log::field("state_dir", state.dir.string())});
  // Every step sits in one lambda, so the rights remedy below is added to whichever step failed:
  // the check, the folder's creation, the take-back or the lock.
  auto held = [&]() -> Result<files::AgentLock> {
    // The machine's folder is only checked before it is created, never taken back here; a folder
    // of one's own is created first, then taken back.
    if (is_machine_state_dir(ctx, state)) {
      ZZ_CHECK(check_served_state_dir(ctx, state));
      ZZ_CHECK(files::ensure_dir(state.dir));
    } else {
      // A folder of one's own is its owner's to set right, and `run` sets it right as `enroll`
      // does, with the same words: one of another account moved aside (and how to put it back),
      // one open to every account closed.
      ZZ_CHECK(files::ensure_dir(state.dir));
      ZZ_CHECK(take_back_state_dir(ctx, state));
    }
    return files::hold_agent_lock(state.dir, files::AgentRole::Foreground);
  }();
  if (!held) return fail(with_rights_remedy(std::move(held.error()), "run", ctx, state));
  // Moved out of the Result into a local so the lock stays held for the whole run.
  files::AgentLock lock = std::move(*held);
  *ctx.console.err << "zodazador-agent " ZZ_VERSION " running, Ctrl+C to stop" << std::endl;
  log::ensure_log_dir(state.dir);

  // No pipe portal is passed, so this run starts no link-pipe server and removes no sockets
  // afterwards.
  ZZ_TRY(AgentRunOutcome outcome, ctx.run_agent(AgentRun{state, true, std::nullopt}));
  zodazador::log::info(kRunTarget, "zodazador-agent stopped",
                       {zodazador::log::field("exit", outcome.exit)});
  // `revoked` is true only when the run ended as Revoked.
  if (outcome.revoked) {
    *ctx.console.err << "This agent was revoked in the portal; its key and state were removed.\n";
  }
  return {};
}

Result<void> service_command(Context& ctx) {
  // Only whether the variable is set is checked, not its value.
  if (!ctx.getenv(platform::service::kManagerEnv)) {
    return fail(Error("this process was not started by the service manager")
                    .context("start the service dispatcher (this command is for the service "
                             "manager)"));
  }
  // The service always serves the machine's default state directory.
  const files::BindingPaths& state = ctx.default_state;
  Logging logging(state, false);
  zodazador::log::info(kRunTarget, "zodazador-agent service starting",
                       {zodazador::log::field("version", ZZ_VERSION),
                        zodazador::log::field("state_dir", state.dir.string())});
  // Every failure inside, including a refused lock, reaches the one branch below that logs it and
  // adds the "service failed" context.
  auto served = [&]() -> Result<void> {
    ZZ_CHECK(check_served_state_dir(ctx, state));
    auto held = [&]() -> Result<files::AgentLock> {
      ZZ_CHECK(files::ensure_dir(state.dir));
      return files::hold_agent_lock(state.dir, files::AgentRole::Service);
    }();
    // The service remedy adds root's chown and install advice only when access was denied; any
    // other error passes through unchanged.
    if (!held) return fail(with_service_remedy(std::move(held.error()), ctx, state));
    files::AgentLock lock = std::move(*held);
    log::ensure_log_dir(state.dir);
    // `ctx.pipe_portal` is passed on, so when it is set `run_agent` starts the link-pipe server
    // and removes its sockets afterwards.
    ZZ_TRY(AgentRunOutcome outcome, ctx.run_agent(AgentRun{state, false, ctx.pipe_portal}));
    zodazador::log::info(kRunTarget, "zodazador-agent stopped",
                         {zodazador::log::field("exit", outcome.exit)});
    return {};
  }();
  if (!served) {
    // Written while `logging` still holds the sink, which was started without terminal echo.
    zodazador::log::error(kServiceTarget, "service failed: " + served.error().to_string());
    return fail(std::move(served.error()).context("service failed"));
  }
  return {};
}

Result<void> run_command(Command command, Context& ctx) {
  // The handler for each alternative of `command` is chosen at compile time; the final branch
  // takes every alternative not named above.
  return std::visit(
      [&](auto& args) -> Result<void> {
        using T = std::decay_t<decltype(args)>;
        if constexpr (std::is_same_v<T, EnrollArgs>) {
          // `args` refers into this function's own copy of `command`, so moving from it changes
          // nothing the caller holds.
          return enroll_command(std::move(args), ctx);
        } else if constexpr (std::is_same_v<T, RunArgs>) {
          return run_foreground_command(ctx);
        } else if constexpr (std::is_same_v<T, StatusArgs>) {
          return status_command(args, ctx);
        } else if constexpr (std::is_same_v<T, InstallArgs>) {
          return install_command(args, ctx);
        } else if constexpr (std::is_same_v<T, UninstallArgs>) {
          return uninstall_command(ctx);
        } else if constexpr (std::is_same_v<T, AutostartArgs>) {
          return autostart_command(args, ctx);
        } else if constexpr (std::is_same_v<T, StartArgs>) {
          return start_command(ctx);
        } else if constexpr (std::is_same_v<T, StopArgs>) {
          return stop_command(ctx);
        } else if constexpr (std::is_same_v<T, ServiceArgs>) {
          return service_command(ctx);
        } else if constexpr (std::is_same_v<T, RestartIconsArgs>) {
          // Succeeds without doing anything.
          return {};
        } else if constexpr (std::is_same_v<T, SwapAppArgs>) {
          return fail("swap-app does nothing on this computer");
        } else {
          // `unlink` is run by the entry itself.
          return fail("unlink is not run here");
        }
      },
      command);
}

// Every outside effect (console streams, environment, service manager, account creation, the agent
// run) is a field, so a Context built otherwise can replace any of them.
Context system_context() {
  Context ctx;
  ctx.console.in = &std::cin;
  ctx.console.out = &std::cout;
  ctx.console.err = &std::cerr;
  ctx.console.in_is_terminal = platform::is_terminal(0);
  ctx.console.read_password = platform::read_password;
  ctx.make_manager = platform::service::system_service_manager;
  ctx.program = platform::program_path();
  ctx.default_state = files::default_state_dir();
  ctx.system_autostart_dir = std::string(platform::autostart::kSystemDir);
  // Copies the value so no caller keeps the pointer returned by `std::getenv`; an unset variable
  // gives nullopt.
  ctx.getenv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  // The service account is only ensured when this is called, with the default state directory.
  ctx.ensure_account = [] {
    return platform::service::ensure_service_account(std::string(kServiceAccount),
                                                     std::string(files::kDefaultStateDir));
  };
  ctx.run_agent = run_agent;
  return ctx;
}

}  // namespace zodazador::main
