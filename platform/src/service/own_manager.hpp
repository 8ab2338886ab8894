#pragma once
// The program's own service manager, for machines where systemd does not run. Its folders and the
// value it gives kManagerEnv keep the older name "supervisor": installed machines hold
// registrations there.
//
// A registration is a JSON file in a root-only folder. A start leaves a keeper behind: a detached
// root process (its own session, standard streams on /dev/null) that starts the service (a clean
// environment, the service account's identity), waits for it to end and, when it failed (an exit
// code other than 0, or a signal), starts it again after a wait that grows with each failure in
// a row. The ids and start times of both go into a pid file in another root-only folder; the
// start time guards against an id the kernel has since given to another process. A stop tells
// the keeper, then the service, each with SIGTERM and SIGCONT after it (a stopped process sees
// the SIGTERM only once it goes on); the keeper ends a service that has not ended within the
// registration's stop limit with SIGKILL, as systemd does. There is no start at boot.
//
// The service's error output goes to its keeper, which keeps the last lines of the latest run
// that wrote any (at most kErrorBytes) in a file beside the pid file: only root writes it, and
// everyone may read it, as `status` and the window, run by anyone, show why the service cannot
// start. A start clears it, and so does the end of a run that wrote nothing: the cause of an
// earlier failure is no cause of that end, nor of what comes after a run that came up.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/src/service/manager.hpp"

namespace zodazador::platform::service {

// The environment variable that tells a started program which manager started it.
inline constexpr std::string_view kManagerEnv = "ZODAZADOR_SERVICE_MANAGER";
// How much of the service's error output its keeper keeps: its last lines, at most this many
// bytes.
inline constexpr size_t kErrorBytes = 4096;

struct OwnManagerPaths {
  std::filesystem::path registrations = "/var/lib/zodazador-supervisor";
  std::filesystem::path pids = "/run/zodazador-supervisor";
  // Where a registration's runtime folder is made.
  std::filesystem::path runtime = "/run";
};

// When a failed service is started again: after each wait in turn, the last one for every
// further failure; a failure that comes more than `forget_after` after the one before starts
// the row again.
struct RestartPolicy {
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(5), std::chrono::seconds(30),
                                               std::chrono::seconds(60)};
  std::chrono::milliseconds forget_after = std::chrono::hours(24);
};

// What a keeper does to the world. This manager's keeper runs in a forked process, where its
// world makes only async-signal-safe calls.
class KeeperWorld {
 public:
  virtual ~KeeperWorld() = default;
  // Starts the service: its process id, 0 when it could not be started.
  virtual pid_t start() = 0;
  // Waits for the service's process to end: true when it failed.
  virtual bool wait_end(pid_t pid) = 0;
  // Waits `d`: false when a stop was asked for first.
  virtual bool wait(std::chrono::milliseconds d) = 0;
  // Whether a stop was asked for.
  virtual bool stop_asked() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Whether the service is still registered.
  virtual bool registered() = 0;
  // Notes the service's running process, 0 while none runs.
  virtual void record(pid_t service) = 0;
};

// Keeps the service whose process `first` runs: returns once it ended without failing, a stop
// was asked for, or its registration is gone.
void keep_service(KeeperWorld& world, const RestartPolicy& policy, pid_t first);

class OwnManager final : public ServiceManager {
 public:
  explicit OwnManager(OwnManagerPaths paths = {}, RestartPolicy restarts = {})
      : paths_(std::move(paths)), restarts_(std::move(restarts)) {}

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
  std::filesystem::path errors_path(const std::string& name) const;
  // The processes of `name` from its pid file, 0 for each that does not run.
  struct Running {
    pid_t service = 0;
    pid_t keeper = 0;
  };
  Running running(const std::string& name) const;

  OwnManagerPaths paths_;
  RestartPolicy restarts_;
};

// The registration file's text and its reader.
std::string format_registration(const ServiceConfig& config);
Result<ServiceConfig> parse_registration(std::string_view text);

}  // namespace zodazador::platform::service
