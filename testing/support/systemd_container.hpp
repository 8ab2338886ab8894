#pragma once
// A Debian 12 root booted with systemd-nspawn: a real systemd for the service's end-to-end test.
// The root is made once by scripts/systemd-root and kept outside the clone; each boot lays a
// throw-away layer over it (--volatile=overlay), so nothing a test does stays. The container
// shares the network namespace it was booted from, and commands run inside it through nsenter.
// Root only.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/child.hpp"
#include "testing/support/netns.hpp"
#include "testing/support/program_process.hpp"

namespace zodazador::test {

class SystemdContainer {
 public:
  // $ZZ_SYSTEMD_ROOT, else /var/cache/zodazador/systemd-root.
  static std::filesystem::path cached_root();
  // Why no container can boot here; none when one can.
  static std::optional<std::string> cannot_run();

  // `folder` keeps the container's console output; it outlives this.
  explicit SystemdContainer(std::filesystem::path folder) : folder_(std::move(folder)) {}
  SystemdContainer(const SystemdContainer&) = delete;
  SystemdContainer& operator=(const SystemdContainer&) = delete;

  // Boots the cached root with `opt` bound read-only at /opt/zodazador, in `ns` (none: this
  // process's namespace), and waits until systemd has finished starting up. False with `why`.
  bool boot(const std::filesystem::path& opt, const NetNs* ns, std::string& why);
  // After a failed boot: systemd-nspawn gave up before the container's init ran (the machine
  // does not let it make a container), rather than a container that did not come up.
  bool refused() const { return refused_; }

  // Runs `argv` inside the container as root (its namespaces, root and working folder).
  ProcessResult run(std::vector<std::string> argv,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60)) const;
  // The standard output of `argv` inside, trimmed; empty when it failed.
  std::string output(std::vector<std::string> argv) const;

  // A path inside the container as this process reaches it.
  std::filesystem::path outside(const std::filesystem::path& inside) const;
  // The process id outside of the container's process `inside`; 0 when there is none.
  pid_t outside_pid(pid_t inside) const;
  bool booted() const { return init_ != 0; }
  // The console output so far.
  std::string console() const;

 private:
  std::filesystem::path folder_;
  std::string machine_ = "zz-systemd-" + std::to_string(getpid());
  // Powers the container off when this goes (killed when it does not go within a minute).
  Child nspawn_;
  pid_t init_ = 0;  // the container's PID 1, as this process sees it
  bool refused_ = false;
};

}  // namespace zodazador::test
