/*
 * Maps errors to ServiceErrc codes and wraps a Linux pidfd as a ServiceProcess. A pidfd stays
 * bound to one process, and poll reports it readable once that process ends. wait_exit waits on
 * that readiness, and kill sends its signal through the descriptor rather than by pid.
 */
#include "platform/src/service/manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::platform::service {
namespace {

class PidfdProcess final : public ServiceProcess {
 public:
  explicit PidfdProcess(int fd) : fd_(fd) {}
  // The object owns the descriptor that open_process passes to it straight after pidfd_open.
  ~PidfdProcess() override { close(fd_); }
  bool wait_exit(std::chrono::milliseconds timeout) override;
  Result<void> kill() override;

 private:
  int fd_;
};

}  // namespace

ServiceErrc code_of(const Error& e) {
  if (const ServiceErrc* code = e.find<ServiceErrc>()) return *code;
  // For an error without a ServiceErrc payload, only a file-system AccessDenied is mapped;
  // everything else is Other.
  return fs::code_of(e) == fs::Errc::AccessDenied ? ServiceErrc::AccessDenied : ServiceErrc::Other;
}

Error service_error(ServiceErrc code, std::string message) {
  return Error::typed(code, std::move(message));
}

int os_code_of(const Error& e) { return fs::os_number_of(e); }

Error service_os_error(int err) { return fs::os_error(err); }

std::string_view state_text(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "stopped";
    case ServiceState::Starting:
      return "starting";
    case ServiceState::Running:
      return "running";
    case ServiceState::Stopping:
      return "stopping";
    case ServiceState::Paused:
      return "paused";
  }
  // Reached only for a value outside the enumeration.
  return "stopped";
}

Result<std::unique_ptr<ServiceProcess>> open_process(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return os_fail(errno);
  return std::unique_ptr<ServiceProcess>(std::make_unique<PidfdProcess>(fd));
}

bool PidfdProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    // The remaining time is worked out again on each pass, so a retry after EINTR does not restart
    // the full timeout. A deadline already past gives a check with zero timeout.
    int rc = poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<void> PidfdProcess::kill() {
  if (syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return os_fail(errno);
  return {};
}

}  // namespace zodazador::platform::service
