#pragma once
// The service manager: what registers the agent service, starts and stops it and reports its
// state and process.
//
// Two backends: systemd where it runs, and, on machines without it (containers, CI), a small
// supervisor of the program's own (a registration file, a pid file, the service started detached
// and again after a failure, stopped with SIGTERM and SIGCONT, then SIGKILL past its stop limit).
// Refusals that callers branch on carry a `ServiceErrc` payload, never a text to match; the
// system's errors are made as fs::os_error makes them, and a refusal of access among them reads
// as AccessDenied here too.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::platform::service {

// What the service manager, and the service itself through its link pipe, said to a caller: the
// one vocabulary every layer above branches on.
enum class ServiceErrc {
  AccessDenied,  // this process may not do that (not root), or the service refused the caller
  // Refused as AccessDenied is, by the service: where the machine keeps no login sessions it
  // takes no one but root and its own account. No refusal of this caller's session.
  NoLoginSessions,
  // Refused as AccessDenied is, by the service: the caller runs in no login session of its own
  // account (a process outside any login, or with another account's rights, as `su` and
  // `setpriv` give), not in a remote one.
  OutsideSession,
  // The service does not run and its manager refused this caller its start: a refusal of the
  // start, not of this caller by the service.
  StartRefused,
  DoesNotExist,    // no such service is registered
  NotActive,       // a stop was asked of a service that does not run
  AlreadyRunning,  // a start was asked of a service that runs
  // The service was started and failed (or another agent kept it out); its manager starts it
  // again. Its status says why where anything here can (`last_error`, or where to read it).
  StartFailed,
  Other,
};
// The typed code of an error, ServiceErrc::Other for errors without one.
ServiceErrc code_of(const Error& e);
// An error with `code` and the text `message`.
Error service_error(ServiceErrc code, std::string message);
// The system's error number in an error, 0 when it carries none.
int os_code_of(const Error& e);
// The system's error `err` as a service error (EPERM and EACCES are AccessDenied).
Error service_os_error(int err);
// service_os_error(err) as a failed result.
inline std::unexpected<Error> os_fail(int err) { return std::unexpected(service_os_error(err)); }

// Disabled is only reported (a unit masked by hand), never configured. DelayedAutomatic is an
// automatic start a while after boot: no manager here reports it, but the window's rules for the
// start type name it, and it is kept here rather than in a vocabulary of the window's own.
enum class StartType { Automatic, DelayedAutomatic, OnDemand, Disabled };

// What a registration holds.
struct ServiceConfig {
  std::string name;          // "zodazador"
  std::string display_name;  // "ZODAZador agent"
  std::string description;
  std::filesystem::path program;
  std::vector<std::string> arguments;  // {"service"}
  std::string account;                 // the system user the service runs as
  StartType start_type = StartType::Automatic;
  // A folder under /run made for the account before each start (mode 0755), empty for none.
  std::string runtime_dir;
  // The one folder of the file system the service writes besides its runtime folder; empty: none.
  std::filesystem::path state_dir;
  // How long a stop may take before the manager ends the process; 0: the manager's default.
  std::chrono::seconds stop_limit{0};
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// Paused, like DelayedAutomatic, is never reported here and is kept for the window's rules (a
// paused service is offered a start).
enum class ServiceState { Stopped, Starting, Running, Stopping, Paused };
// The state in the words every message uses: "stopped", "starting", "running", "stopping",
// "paused".
std::string_view state_text(ServiceState state);

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  pid_t pid = 0;  // 0 when no process runs
  // From the registration: how the service is started and the account it runs as (empty when
  // the registration names none, which means root).
  StartType start_type = StartType::Automatic;
  std::string account;
  // Whether the manager can start the service by itself at boot. The program's own service manager
  // cannot (it starts the service when asked, and again after it failed), so it reports OnDemand
  // and false, whatever the registration asks for.
  bool can_start_by_itself = true;
  // The last line the service wrote to its error output before it failed, where the manager
  // keeps that output for anyone here to read (the own service manager); empty when there is none.
  std::string last_error{};
  // Where a person reads the service's error output when `last_error` cannot hold it: the
  // command that shows it ("journalctl -u zodazador"), which may need root; empty when there is
  // no such place.
  std::string error_log{};
  // Whether its manager has started it again after a failure since it was last asked to start:
  // a process it runs now may be one more attempt that fails.
  bool restarted = false;
};

// A process of the service, held open so that waiting on it and ending it address that very
// process even after its id was given to another.
class ServiceProcess {
 public:
  virtual ~ServiceProcess() = default;
  // True when it ended within `timeout`.
  virtual bool wait_exit(std::chrono::milliseconds timeout) = 0;
  // Ends it at once (SIGKILL).
  virtual Result<void> kill() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Fails when this process may not manage services (AccessDenied), before anything is changed.
  virtual Result<void> open() = 0;
  // The same for starting and stopping the service only, which a manager may let more callers
  // do than registering it.
  virtual Result<void> open_to_control() { return open(); }
  // Registers the service, or brings an existing registration to `config`.
  virtual Result<void> create_or_configure(const ServiceConfig& config) = 0;
  virtual Result<ServiceStatus> query(const std::string& name) = 0;
  // Starts it without waiting for it to be running; AlreadyRunning when it runs.
  virtual Result<void> start(const std::string& name) = 0;
  // Asks it to stop without waiting; NotActive when it does not run.
  virtual Result<void> stop(const std::string& name) = 0;
  // Removes the registration.
  virtual Result<void> remove(const std::string& name) = 0;
  // Opens the service's process `pid`; the system's error when it cannot.
  virtual Result<std::unique_ptr<ServiceProcess>> open_process(pid_t pid) = 0;
};

// The service's process opened through a pidfd.
Result<std::unique_ptr<ServiceProcess>> open_process(pid_t pid);

}  // namespace zodazador::platform::service
