#include "agent/src/system/service_control.hpp"

#include <fmt/format.h>

#include "agent/src/link_pipe/protocol.hpp"
#include "base/src/log_text.hpp"
#include "platform/src/service/systemd.hpp"

namespace zodazador::system {
namespace {

namespace ps = platform::service;

// What a start that failed is told with: the manager tries it again either way.
constexpr std::string_view kTriedAgain = " (it is tried again until it starts, or until `stop`)";

// The cause in the service's last error line: the console's "error: " and the service command's
// "service failed: " in front of it say nothing more here. The line is the service's own output,
// so it is shown as outside text is, and whole: its end is often what to do about it.
std::string cause_of(std::string_view line) {
  for (std::string_view lead : {"error: ", "service failed: "}) {
    if (line.starts_with(lead)) line.remove_prefix(lead.size());
  }
  return line.empty() ? std::string() : log::terminal_text(line);
}

std::string kept_out(const files::RunningAgent& holder) {
  return "another agent serves this state directory: " + files::holder_text(holder);
}

std::optional<Trouble> trouble_of(const std::optional<files::RunningAgent>& holder,
                                  const ps::ServiceStatus& s) {
  if (s.state == ps::ServiceState::Stopped || s.state == ps::ServiceState::Stopping ||
      s.state == ps::ServiceState::Paused || serves(holder, s)) {
    return std::nullopt;
  }
  if (holder) return Trouble{Trouble::Kind::KeptOut, kept_out(*holder), ""};
  Trouble t{Trouble::Kind::Failed, cause_of(s.last_error), s.error_log};
  // Waiting to be started again, or started again after a failure and not serving yet: either
  // way it failed, whether or not its cause can be read here.
  const bool waiting = s.state == ps::ServiceState::Starting && s.pid == 0;
  if (!waiting && !s.restarted && t.cause.empty()) return std::nullopt;
  return t;
}

// ": write agent.pid: …", "; as root, `journalctl -u zodazador` shows why" or nothing: what
// follows "failed" in a line that tells of a failure.
std::string failure_tail(const Trouble& t) {
  if (!t.cause.empty()) return ": " + t.cause;
  if (!t.error_log.empty()) return "; " + error_log_text(t.error_log);
  return {};
}

}  // namespace

std::filesystem::path installed_program() {
  return std::filesystem::path(kInstallDir) / kProgramFile;
}

ServiceControl service_control() {
  return ServiceControl{std::shared_ptr<ps::ServiceManager>(ps::system_service_manager())};
}

std::string_view state_word(ps::ServiceState state) {
  switch (state) {
    case ps::ServiceState::Stopped:
      return "Stopped";
    case ps::ServiceState::Running:
      return "Running";
    case ps::ServiceState::Paused:
      return "Paused";
    case ps::ServiceState::Starting:
    case ps::ServiceState::Stopping:
      break;
  }
  return ps::state_text(state);
}

std::string error_log_text(std::string_view error_log) {
  // The journal shows an ordinary account nothing of a system service.
  return fmt::format("as root, `{}` shows why", error_log);
}

Result<pid_t> service_pid(const ServiceControl& c) {
  ZZ_TRY(ps::ServiceStatus status, c.manager->query(c.name));
  if (status.state == ps::ServiceState::Running && status.pid != 0) return status.pid;
  return fail(fmt::format("the service is {}", state_word(status.state)));
}

bool serves(const std::optional<files::RunningAgent>& holder, const ps::ServiceStatus& s) {
  return s.pid != 0 && holder && holder->role == files::AgentRole::Service && holder->pid == s.pid;
}

std::optional<Trouble> trouble(const std::filesystem::path& state_dir,
                               const ps::ServiceStatus& status) {
  return trouble_of(files::running_agent(state_dir), status);
}

std::string why(const Trouble& t) {
  if (!t.cause.empty()) return t.cause;
  if (!t.error_log.empty()) return error_log_text(t.error_log);
  return "it failed as it started";
}

Result<void> wait_for_state(const ServiceControl& c, ps::ServiceState wanted,
                            std::chrono::milliseconds limit) {
  const auto deadline = c.waits.clock.now() + limit;
  for (;;) {
    ZZ_TRY(ps::ServiceStatus status, c.manager->query(c.name));
    if (status.state == wanted) return {};
    if (c.waits.clock.now() >= deadline) {
      return fail(fmt::format("the service is still {}", state_word(status.state)));
    }
    c.waits.clock.sleep(c.waits.poll);
  }
}

Result<pid_t> wait_until_serving(const ServiceControl& c) {
  const auto deadline = c.waits.clock.now() + c.waits.start_limit;
  // Whether the manager has said anything but "stopped" since the start was asked for: until it
  // has, "stopped" is the manager not yet at work on the start.
  bool came_up = false;
  for (;;) {
    ZZ_TRY(ps::ServiceStatus s, c.manager->query(c.name));
    const auto holder = files::running_agent(c.state_dir);
    if (serves(holder, s)) return s.pid;
    // No process, and the manager at work on it: it failed, and waits to be started again.
    if (s.state == ps::ServiceState::Starting && s.pid == 0) {
      const Trouble t = trouble_of(holder, s).value_or(Trouble{});
      return fail(ps::service_error(
          ps::ServiceErrc::StartFailed,
          t.kind == Trouble::Kind::KeptOut
              ? fmt::format("the service cannot start: {}{}", t.cause, kTriedAgain)
              : fmt::format("the service failed as it started{}{}", failure_tail(t), kTriedAgain)));
    }
    if (s.state == ps::ServiceState::Stopped && came_up) {
      const Trouble t{Trouble::Kind::Failed, cause_of(s.last_error), s.error_log};
      return fail("the service stopped as it started" + failure_tail(t));
    }
    if (c.waits.clock.now() >= deadline) {
      // Running without its state directory is still on its way up.
      const ps::ServiceState state =
          s.state == ps::ServiceState::Running ? ps::ServiceState::Starting : s.state;
      return fail(fmt::format("the service is still {}; `{} status` shows how it goes on",
                              state_word(state), c.program.string()));
    }
    came_up = came_up || s.state != ps::ServiceState::Stopped;
    c.waits.clock.sleep(c.waits.poll);
  }
}

Result<void> start_now(const ServiceControl& c) {
  auto started = c.manager->start(c.name);
  if (started || ps::code_of(started.error()) != ps::ServiceErrc::AlreadyRunning) return started;
  ZZ_TRY(ps::ServiceStatus s, c.manager->query(c.name));
  if (s.state != ps::ServiceState::Starting || s.pid != 0) return started;
  // It waits to be started again after a failure: that wait ends, and it starts now.
  if (auto stopped = c.manager->stop(c.name);
      !stopped && ps::code_of(stopped.error()) != ps::ServiceErrc::NotActive) {
    return stopped;
  }
  ZZ_CHECK(wait_for_state(c, ps::ServiceState::Stopped, c.waits.stop_limit));
  return c.manager->start(c.name);
}

Result<pid_t> start_service(const ServiceControl& c) {
  if (auto started = start_now(c);
      !started && ps::code_of(started.error()) != ps::ServiceErrc::AlreadyRunning) {
    return std::unexpected(std::move(started.error()));
  }
  return wait_until_serving(c);
}

Result<void> stop_service(const ServiceControl& c) {
  auto stopped = c.manager->stop(c.name);
  if (!stopped) {
    if (ps::code_of(stopped.error()) == ps::ServiceErrc::NotActive) return {};
    return std::unexpected(std::move(stopped.error()));
  }
  return wait_for_state(c, ps::ServiceState::Stopped, c.waits.stop_limit);
}

PipeClientSettings pipe_settings(ServiceControl control) {
  PipeClientSettings s;
  s.socket_path = std::string(link_pipe::kSocketPath);
  s.clock = control.waits.clock;
  s.service_pid = [control] { return service_pid(control); };
  s.start_service = [control]() -> Result<void> {
    ZZ_CHECK(start_service(control));
    return {};
  };
  return s;
}

}  // namespace zodazador::system
