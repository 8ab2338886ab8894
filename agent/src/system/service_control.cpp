#include "agent/src/system/service_control.hpp"

#include <fmt/format.h>

#include <thread>

#include "agent/src/link_pipe/protocol.hpp"
#include "platform/src/service/systemd.hpp"

namespace zodazador::system {
namespace {

namespace ps = platform::service;

// A service manager's refusal as a ServiceError: an unknown service is Missing, anything else
// Failed with the manager's text and whether it refused access.
Error from_manager(const Error& e) {
  ps::ServiceErrc code = ps::code_of(e);
  if (code == ps::ServiceErrc::DoesNotExist) {
    return service_error(ServiceError::Kind::Missing, e.to_string());
  }
  return service_error(ServiceError::Kind::Failed, e.to_string(),
                       code == ps::ServiceErrc::AccessDenied);
}

}  // namespace

std::filesystem::path installed_program() {
  return std::filesystem::path(kInstallDir) / kProgramFile;
}

ServiceWaits real_waits() {
  ServiceWaits w;
  w.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  w.now = [] { return std::chrono::steady_clock::now(); };
  return w;
}

ServiceControl service_control() {
  return ServiceControl{std::shared_ptr<ps::ServiceManager>(ps::system_service_manager())};
}

std::string_view state_word(ps::ServiceState state) {
  switch (state) {
    case ps::ServiceState::Stopped:
      return "Stopped";
    case ps::ServiceState::Starting:
      return "StartPending";
    case ps::ServiceState::Running:
      return "Running";
    case ps::ServiceState::Stopping:
      return "StopPending";
  }
  return "Stopped";
}

Result<pid_t> service_pid(const ServiceControl& c) {
  auto status = c.manager->query(c.name);
  if (!status) return fail(from_manager(status.error()));
  if (status->state == ps::ServiceState::Running && status->pid != 0) return status->pid;
  return fail(service_error(ServiceError::Kind::Failed,
                            fmt::format("the service is {}", state_word(status->state))));
}

Result<void> wait_for_state(const ServiceControl& c, ps::ServiceState wanted,
                            std::chrono::milliseconds limit) {
  const auto deadline = c.waits.now() + limit;
  for (;;) {
    auto status = c.manager->query(c.name);
    if (!status) return fail(from_manager(status.error()));
    if (status->state == wanted) return {};
    if (c.waits.now() >= deadline) {
      return fail(service_error(ServiceError::Kind::Failed,
                                fmt::format("the service is still {}", state_word(status->state))));
    }
    c.waits.sleep(c.waits.poll);
  }
}

// Asks the manager to start it; one that already runs counts as started.
Result<void> ask_start(const ServiceControl& c) {
  auto started = c.manager->start(c.name);
  if (!started && ps::code_of(started.error()) != ps::ServiceErrc::AlreadyRunning) {
    return fail(from_manager(started.error()));
  }
  return {};
}

Result<void> start_service(const ServiceControl& c) {
  ZZ_CHECK(ask_start(c));
  return wait_for_state(c, ps::ServiceState::Running, c.waits.start_limit);
}

bool serves(const std::optional<files::RunningAgent>& holder, const ps::ServiceStatus& s) {
  return s.pid != 0 && holder && holder->role == files::AgentRole::Service && holder->pid == s.pid;
}

std::string kept_out(const files::RunningAgent& holder) {
  return "another agent serves this state directory: " + files::holder_text(holder);
}

Result<pid_t> wait_until_serving(const ServiceControl& c, std::string_view program) {
  // What a start that failed is told with: the manager tries it again either way.
  constexpr std::string_view kTriedAgain = " (it is tried again until it starts, or until `stop`)";
  auto failed = [](std::string text) {
    return fail(service_error(ServiceError::Kind::Failed, std::move(text)));
  };
  const auto deadline = c.waits.now() + c.waits.start_limit;
  bool came_up = false;
  for (;;) {
    auto s = c.manager->query(c.name);
    if (!s) return fail(from_manager(s.error()));
    const auto holder = files::running_agent(c.state_dir);
    if (serves(holder, *s)) return s->pid;
    if (s->state == ps::ServiceState::Starting && s->pid == 0) {
      if (holder)
        return failed(
            fmt::format("the service cannot start: {}{}", kept_out(*holder), kTriedAgain));
      return failed(fmt::format("the service failed as it started{}", kTriedAgain));
    }
    if (s->state == ps::ServiceState::Stopped && came_up) {
      return failed("the service stopped as it started");
    }
    if (c.waits.now() >= deadline) {
      return failed(fmt::format(
          "the service has not taken its state directory within {} s; `{} status` shows how it "
          "goes on",
          std::chrono::duration_cast<std::chrono::seconds>(c.waits.start_limit).count(), program));
    }
    came_up = came_up || s->state != ps::ServiceState::Stopped;
    c.waits.sleep(c.waits.poll);
  }
}

Result<pid_t> start_until_serving(const ServiceControl& c) {
  ZZ_CHECK(ask_start(c));
  return wait_until_serving(c, installed_program().string());
}

Result<void> stop_service(const ServiceControl& c) {
  auto stopped = c.manager->stop(c.name);
  if (!stopped) {
    if (ps::code_of(stopped.error()) == ps::ServiceErrc::NotActive) return {};
    return fail(from_manager(stopped.error()));
  }
  return wait_for_state(c, ps::ServiceState::Stopped, c.waits.stop_limit);
}

PipeClientSettings pipe_settings(ServiceControl control) {
  PipeClientSettings s;
  s.socket_path = std::string(link_pipe::kSocketPath);
  s.service_pid = [control] { return service_pid(control); };
  s.start_service = [control] { return start_service(control); };
  return s;
}

}  // namespace zodazador::system
