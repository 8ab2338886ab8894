#pragma once
// The agent service as the tray and the console's `start`, `stop` and `unlink` see it through the
// service manager: its process id, why it does not serve, and start and stop with bounded waits.
// Nothing here needs root beyond what the service manager itself asks (systemd lets the
// signed-in users start and stop the service).
//
// Every operation blocks its caller; the tray calls them from worker threads only. They share no
// state: each call works on the manager it is given. Failures speak the platform's one vocabulary
// (platform::service::ServiceErrc).

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/state_dir.hpp"
#include "agent/src/system/pipe_client.hpp"
#include "base/src/error.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/service/manager.hpp"

namespace zodazador::system {

// The agent service's name with the service manager.
inline constexpr std::string_view kServiceName = "zodazador";
// Where the program is installed: the only copy the service runs from, and so the one to name
// when someone is told what to run as root (a copy elsewhere may be refused what it is asked).
inline constexpr std::string_view kInstallDir = "/opt/zodazador";
inline constexpr std::string_view kProgramFile = "zodazador";
std::filesystem::path installed_program();

// How the waits for the service pass time and how long they last.
struct ServiceWaits {
  WaitClock clock = real_clock();
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds start_limit{20'000};
  std::chrono::milliseconds stop_limit{30'000};
};

// The agent service through one service manager.
struct ServiceControl {
  std::shared_ptr<platform::service::ServiceManager> manager;
  std::string name{kServiceName};
  ServiceWaits waits{};
  // The state directory the service serves: the machine's.
  std::filesystem::path state_dir = files::default_state_dir().dir;
  // The program whose commands a person is told to run: the installed one.
  std::filesystem::path program = installed_program();
};
// The machine's service manager (systemd where it runs, else the program's own service manager).
ServiceControl service_control();

// A state of the service as messages name it: "Stopped", "Running" and "Paused", and the pending
// states in the platform's words ("starting", "stopping").
std::string_view state_word(platform::service::ServiceState state);

// "as root, `journalctl -u zodazador` shows why": where the service's error output is read.
std::string error_log_text(std::string_view error_log);

// The running service's process id. DoesNotExist when it is not registered; "the service is
// Stopped" (state_word) when it does not run.
Result<pid_t> service_pid(const ServiceControl& control);

// Whether the service in `status` serves the state directory that `holder` holds: its own process
// holds it, as the service.
bool serves(const std::optional<files::RunningAgent>& holder,
            const platform::service::ServiceStatus& status);

// Why a service that its manager means to run does not serve its state directory.
struct Trouble {
  // Another agent keeps it out of the directory, or it failed on its own. Either way its manager
  // starts it again.
  enum class Kind { KeptOut, Failed } kind = Kind::Failed;
  // KeptOut: "another agent serves this state directory: a foreground run, process 4242".
  // Failed: what the service last wrote before it failed, where its manager keeps that for
  // anyone to read ("write agent.pid: no space left on device"); else empty.
  std::string cause;
  // Failed without a cause here: the command that shows its error output ("journalctl -u
  // zodazador", for root), empty when there is none.
  std::string error_log;
  friend bool operator==(const Trouble&, const Trouble&) = default;
};
// The trouble of the service in `status`, none while it serves `state_dir`, is stopped or
// stopping, or is on its way up. A service started again after a failure that does not serve yet
// keeps that failure (and its cause where one can be read), so that what is shown does not blink
// to "running" at each attempt.
std::optional<Trouble> trouble(const std::filesystem::path& state_dir,
                               const platform::service::ServiceStatus& status);
// Why, in one phrase: the agent that keeps it out, the cause, "as root, `journalctl -u zodazador`
// shows why", or "it failed as it started" when nothing here tells more.
std::string why(const Trouble& trouble);

// Asks the manager to start the service now, without waiting for it to serve. Its manager
// refuses the start of one that waits to be started again after a failure as of one that runs
// (AlreadyRunning); that wait is ended with a stop (waiting at most `waits.stop_limit` for
// Stopped) and the start asked again, so that what follows judges this start, not the failure
// before it, whose cause may since have been mended. AlreadyRunning, then, only for a service
// with a process.
Result<void> start_now(const ServiceControl& control);
// The one start-and-wait: start_now (one that runs counts as started) and wait_until_serving. Its
// process id.
Result<pid_t> start_service(const ServiceControl& control);
// Waits at most `waits.start_limit`, polling every `waits.poll`, until the service that was just
// started (start_now) serves its state directory: its process id. A manager says "running" as
// soon as it has started a process, which may fail at once, so only the state directory's lock
// tells; a manager may also still say "stopped", or "starting" with a process, at its first
// looks. Else the failure, with why: StartFailed "the service cannot start: another agent serves
// this state directory: … (it is tried again until it starts, or until `stop`)" or "the service
// failed as it started: <cause> (…)"; "the service stopped as it started", or, once the limit has
// passed, "the service is still starting; `{program} status` shows how it goes on".
Result<pid_t> wait_until_serving(const ServiceControl& control);
// Stops it and waits at most `waits.stop_limit` for Stopped; one that does not run is done at
// once, without a wait.
Result<void> stop_service(const ServiceControl& control);
// Polls every `waits.poll` until the service is in `wanted`; "the service is still Running"
// (state_word of the last state) once `limit` has passed, or the failed query's own error.
Result<void> wait_for_state(const ServiceControl& control, platform::service::ServiceState wanted,
                            std::chrono::milliseconds limit);

// The link pipe's connect through `control`: the machine's socket, the service's process id for
// the server check, the start with its wait, and the control's clock.
PipeClientSettings pipe_settings(ServiceControl control);

}  // namespace zodazador::system
