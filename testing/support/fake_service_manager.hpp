#pragma once
// A service manager in memory: one registration per name, a pretend process, scripted refusals,
// and the list of calls in order.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/service/manager.hpp"

namespace zodazador::test {

struct FakeServices {
  struct Service {
    platform::service::ServiceConfig config;
    platform::service::ServiceState state = platform::service::ServiceState::Stopped;
    pid_t pid = 0;
  };
  std::vector<Service> services;
  std::vector<std::string> calls;  // "open", "configure zodazador", "query zodazador", ...

  // Refusals, each used once when set.
  std::optional<Error> open_error, configure_error, query_error, start_error, stop_error,
      remove_error, open_process_error, kill_error;
  // A stop request leaves the service running (and its process alive).
  bool ignores_stop = false;
  // The process survives the stop (the service still reports stopped).
  bool process_lingers = false;
  // Set when the pretend process was ended by kill().
  bool killed = false;
  // A manager that starts services only when asked (the own service manager): queries report them
  // on demand, whatever was registered.
  bool starts_only_when_asked = false;
  std::vector<std::chrono::milliseconds> waits;
  // The process id a start gives the service, and what the started and the stopped service do
  // (take or give back its state directory, fail), run once the manager's state is set.
  pid_t start_pid = 4242;
  // What queries report of the service's error output (ServiceStatus::last_error, error_log).
  std::string last_error, error_log;
  // What queries report of a start again after a failure (ServiceStatus::restarted).
  bool restarted = false;
  std::function<void(Service&)> on_start, on_stop;

  Service* find(const std::string& name);
};

class FakeServiceManager final : public platform::service::ServiceManager {
 public:
  explicit FakeServiceManager(std::shared_ptr<FakeServices> s) : s_(std::move(s)) {}

  Result<void> open() override;
  Result<void> create_or_configure(const platform::service::ServiceConfig& config) override;
  Result<platform::service::ServiceStatus> query(const std::string& name) override;
  Result<void> start(const std::string& name) override;
  Result<void> stop(const std::string& name) override;
  Result<void> remove(const std::string& name) override;
  Result<std::unique_ptr<platform::service::ServiceProcess>> open_process(pid_t pid) override;

 private:
  std::shared_ptr<FakeServices> s_;
};

}  // namespace zodazador::test
