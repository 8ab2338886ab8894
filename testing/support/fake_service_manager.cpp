/*
 * Implements the scripted service manager: every call appends a line to the shared FakeServices
 * call log, then fails with a pending injected error if one is set, and otherwise reads or changes
 * the shared list of services. Configure adds services as Stopped, start makes them Running and
 * stop returns them to Stopped, with flags that make stop ignored or leave the process alive.
 * open_process hands out a process view whose wait and kill read and set the same shared state, so
 * a test can script a stop that hangs until kill.
 */
#include "testing/support/fake_service_manager.hpp"

namespace zodazador::test {
namespace {

namespace ps = platform::service;

// Moves the injected error out and clears it, so each injected error fails one call and the next
// call of that kind goes through.
std::unexpected<Error> take(std::optional<Error>& e) {
  Error out = std::move(*e);
  e.reset();
  return std::unexpected(std::move(out));
}

std::unexpected<Error> missing(const std::string& name) {
  return std::unexpected(ps::service_error(ps::ServiceErrc::DoesNotExist,
                                           "the service " + name + " is not installed"));
}

class FakeProcess final : public ps::ServiceProcess {
 public:
  FakeProcess(std::shared_ptr<FakeServices> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  // Records the timeout and returns at once. It reports exit after kill, when the service is gone,
  // or when the service is Stopped and process_lingers is off.
  bool wait_exit(std::chrono::milliseconds timeout) override {
    s_->waits.push_back(timeout);
    s_->calls.push_back("wait");
    if (s_->killed) return true;
    FakeServices::Service* svc = s_->find(name_);
    return !svc || (svc->state == ps::ServiceState::Stopped && !s_->process_lingers);
  }
  Result<void> kill() override {
    s_->calls.push_back("kill");
    if (s_->kill_error) return take(s_->kill_error);
    // `killed` lives in the shared FakeServices, so one kill counts for every process view handed
    // out.
    s_->killed = true;
    return {};
  }

 private:
  std::shared_ptr<FakeServices> s_;
  std::string name_;
};

}  // namespace

FakeServices::Service* FakeServices::find(const std::string& name) {
  for (Service& s : services) {
    if (s.config.name == name) return &s;
  }
  return nullptr;
}

Result<void> FakeServiceManager::open() {
  // Each call is logged before its error check, so failed calls still appear in `calls`.
  s_->calls.push_back("open");
  if (s_->open_error) return take(s_->open_error);
  return {};
}

Result<void> FakeServiceManager::create_or_configure(const ps::ServiceConfig& config) {
  s_->calls.push_back("configure " + config.name);
  if (s_->configure_error) return take(s_->configure_error);
  if (FakeServices::Service* svc = s_->find(config.name)) {
    svc->config = config;
  } else {
    // A new service starts Stopped with pid 0.
    s_->services.push_back({config, ps::ServiceState::Stopped, 0});
  }
  return {};
}

Result<ps::ServiceStatus> FakeServiceManager::query(const std::string& name) {
  s_->calls.push_back("query " + name);
  if (s_->query_error) return take(s_->query_error);
  FakeServices::Service* svc = s_->find(name);
  if (!svc) return missing(name);
  // With starts_only_when_asked, the status reports an on-demand start that cannot start by
  // itself, whatever the config says.
  const bool asked = s_->starts_only_when_asked;
  return ps::ServiceStatus{.state = svc->state,
                           .pid = svc->pid,
                           .start_type = asked ? ps::StartType::OnDemand : svc->config.start_type,
                           .account = svc->config.account,
                           .can_start_by_itself = !asked,
                           .last_error = s_->last_error,
                           .error_log = s_->error_log,
                           .restarted = s_->restarted};
}

Result<void> FakeServiceManager::start(const std::string& name) {
  s_->calls.push_back("start " + name);
  if (s_->start_error) return take(s_->start_error);
  FakeServices::Service* svc = s_->find(name);
  if (!svc) return missing(name);
  // Any state other than Stopped counts as already running.
  if (svc->state != ps::ServiceState::Stopped) {
    return std::unexpected(ps::service_error(ps::ServiceErrc::AlreadyRunning,
                                             "an instance of the service is already running"));
  }
  svc->state = ps::ServiceState::Running;
  svc->pid = s_->start_pid;
  if (s_->on_start) s_->on_start(*svc);
  return {};
}

Result<void> FakeServiceManager::stop(const std::string& name) {
  s_->calls.push_back("stop " + name);
  if (s_->stop_error) return take(s_->stop_error);
  FakeServices::Service* svc = s_->find(name);
  if (!svc) return missing(name);
  if (svc->state == ps::ServiceState::Stopped) {
    return std::unexpected(
        ps::service_error(ps::ServiceErrc::NotActive, "the service has not been started"));
  }
  // With ignores_stop, the call succeeds but the service keeps running. With process_lingers, the
  // service stops but keeps its pid, and wait_exit reports it alive until kill.
  if (!s_->ignores_stop) {
    svc->state = ps::ServiceState::Stopped;
    if (!s_->process_lingers) svc->pid = 0;
    if (s_->on_stop) s_->on_stop(*svc);
  }
  return {};
}

Result<void> FakeServiceManager::remove(const std::string& name) {
  s_->calls.push_back("remove " + name);
  if (s_->remove_error) return take(s_->remove_error);
  // Only the first service with that name is removed.
  for (auto it = s_->services.begin(); it != s_->services.end(); ++it) {
    if (it->config.name == name) {
      s_->services.erase(it);
      return {};
    }
  }
  return missing(name);
}

Result<std::unique_ptr<ps::ServiceProcess>> FakeServiceManager::open_process(pid_t pid) {
  s_->calls.push_back("open_process " + std::to_string(pid));
  if (s_->open_process_error) return take(s_->open_process_error);
  // The pid is only logged. The view follows the first listed service; when no service exists it
  // follows none, and wait_exit then reports exit at once.
  std::string name = s_->services.empty() ? std::string() : s_->services.front().config.name;
  return std::unique_ptr<ps::ServiceProcess>(std::make_unique<FakeProcess>(s_, name));
}

}  // namespace zodazador::test
