#pragma once
// The program's own service supervisor, for machines where systemd does not run.
//
// A registration is a JSON file in a root-only folder; a started service is a detached process
// (its own session, standard streams on /dev/null, a clean environment, the service account's
// identity) whose id and start time go into a pid file in another root-only folder. The start
// time guards against an id the kernel has since given to another process. There is no restart
// on failure and no start at boot: what systemd adds is not copied here.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/src/service/manager.hpp"

namespace zodazador::platform::service {

// The environment variable that tells a started program which manager started it.
inline constexpr std::string_view kManagerEnv = "ZODAZADOR_SERVICE_MANAGER";

struct SupervisorPaths {
  std::filesystem::path registrations = "/var/lib/zodazador-supervisor";
  std::filesystem::path pids = "/run/zodazador-supervisor";
  // Where a registration's runtime folder is made.
  std::filesystem::path runtime = "/run";
};

class Supervisor final : public ServiceManager {
 public:
  explicit Supervisor(SupervisorPaths paths = {}) : paths_(std::move(paths)) {}

  Result<void> open() override;
  Result<void> create_or_configure(const ServiceConfig& config) override;
  Result<ServiceStatus> query(const std::string& name) override;
  Result<void> start(const std::string& name) override;
  Result<void> stop(const std::string& name) override;
  Result<void> remove(const std::string& name) override;
  Result<std::unique_ptr<ServiceProcess>> open_process(pid_t pid) override;

  // The registration of `name`, none when there is none.
  Result<std::optional<ServiceConfig>> registration(const std::string& name) const;

 private:
  std::filesystem::path registration_path(const std::string& name) const;
  std::filesystem::path pid_path(const std::string& name) const;
  // The running process of `name` from its pid file, 0 when none runs.
  pid_t running_pid(const std::string& name) const;

  SupervisorPaths paths_;
};

// The registration file's text and its reader.
std::string format_registration(const ServiceConfig& config);
Result<ServiceConfig> parse_registration(std::string_view text);

}  // namespace zodazador::platform::service
