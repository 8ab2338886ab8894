#pragma once
// The agent service as the tray and the console's `start` and `unlink` see it through the service
// manager: its process id, and start and stop with bounded waits. Nothing here needs root beyond
// what the service manager itself asks (systemd lets the signed-in users start and stop the
// service).
//
// Every operation blocks its caller; the tray calls them from worker threads only. They share no
// state: each call works on the manager it is given.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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

// How the waits pass time; tests run them in virtual time.
struct ServiceWaits {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds start_limit{20'000};
  std::chrono::milliseconds stop_limit{30'000};
};
// Real sleeps on the steady clock.
ServiceWaits real_waits();

// The agent service through one service manager.
struct ServiceControl {
  std::shared_ptr<platform::service::ServiceManager> manager;
  std::string name{kServiceName};
  ServiceWaits waits = real_waits();
  // The state directory the service serves: the machine's.
  std::filesystem::path state_dir = files::default_state_dir().dir;
};
// The machine's service manager (systemd where it runs, else the program's own supervisor).
ServiceControl service_control();

// The word for a state in messages: Stopped, StartPending, Running, StopPending.
std::string_view state_word(platform::service::ServiceState state);

// The running service's process id. Missing when it is not registered; Failed "the service is
// {}" (the state's word) when it does not run.
Result<pid_t> service_pid(const ServiceControl& control);
// Starts it and waits at most `waits.start_limit` for Running; a service that already runs counts
// as started and goes on to the wait.
Result<void> start_service(const ServiceControl& control);
// Whether the service in `status` serves the state directory that `holder` holds: its own process
// holds it, as the service.
bool serves(const std::optional<files::RunningAgent>& holder,
            const platform::service::ServiceStatus& status);
// The agent that keeps the service out of its state directory, told as the reason it cannot
// start: "another agent serves this state directory: a foreground run, process 4242".
std::string kept_out(const files::RunningAgent& holder);
// Waits at most `waits.start_limit`, polling every `waits.poll`, until the service that was just
// started serves `state_dir`: its process id. A manager says "running" as soon as it has started
// a process, which may fail at once, so only the state directory's lock tells. Else Failed, with
// why: "the service cannot start: another agent serves this state directory: … (it is tried
// again until it starts, or until `stop`)", "the service failed as it started (…)", "the service
// stopped as it started", or that it has not taken the directory within the limit, "`{program}
// status` shows how it goes on".
Result<pid_t> wait_until_serving(const ServiceControl& control, std::string_view program);
// Starts it (one that runs counts as started) and waits until it serves, as wait_until_serving
// with the installed program.
Result<pid_t> start_until_serving(const ServiceControl& control);
// Stops it and waits at most `waits.stop_limit` for Stopped; one that does not run is done at
// once, without a wait.
Result<void> stop_service(const ServiceControl& control);
// Polls every `waits.poll` until the service is in `wanted`; Failed "the service is still {}"
// (the last state's word) once `limit` has passed, or the failed query's own error.
Result<void> wait_for_state(const ServiceControl& control, platform::service::ServiceState wanted,
                            std::chrono::milliseconds limit);

// The link pipe's connect through `control`: the machine's socket, the service's process id for
// the server check, and the start with its wait.
PipeClientSettings pipe_settings(ServiceControl control);

}  // namespace zodazador::system
