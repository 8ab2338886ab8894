#pragma once
// The service manager where systemd runs: a unit file, systemctl, and a polkit rule that lets
// the signed-in users of this computer start and stop the service without a password.

#include <filesystem>
#include <string>

#include "platform/src/service/manager.hpp"

namespace zodazador::platform::service {

struct SystemdPaths {
  std::filesystem::path units = "/etc/systemd/system";
  std::filesystem::path polkit_rules = "/etc/polkit-1/rules.d";
};

class Systemd final : public ServiceManager {
 public:
  explicit Systemd(SystemdPaths paths = {}) : paths_(std::move(paths)) {}

  Result<void> open() override;
  // Anyone: systemd asks polkit, whose rule lets the signed-in users start and stop the unit.
  Result<void> open_to_control() override { return {}; }
  Result<void> create_or_configure(const ServiceConfig& config) override;
  Result<ServiceStatus> query(const std::string& name) override;
  Result<void> start(const std::string& name) override;
  Result<void> stop(const std::string& name) override;
  Result<void> remove(const std::string& name) override;
  Result<std::unique_ptr<ServiceProcess>> open_process(pid_t pid) override;

 private:
  SystemdPaths paths_;
};

// Whether systemd runs this machine (the test sd_booted makes).
bool systemd_runs();

// The unit file of `config`.
std::string format_unit(const ServiceConfig& config);
// The polkit rule that lets local, active sessions start and stop the unit `unit`.
std::string format_polkit_rule(const std::string& unit);
// The status from the output of `systemctl show` with the properties LoadState, ActiveState,
// MainPID, UnitFileState and User.
Result<ServiceStatus> parse_show(const std::string& unit, std::string_view output);

// Systemd where it runs, else the program's own service manager.
std::unique_ptr<ServiceManager> system_service_manager();

}  // namespace zodazador::platform::service
