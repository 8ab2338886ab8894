#include "testing/support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "testing/support/time_scale.hpp"

extern char** environ;

namespace zodazador::test {
namespace {

int wait_status(pid_t pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits until `pid`, a child of this process, ends or `limit` passes; whether it ended.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // nothing left to wait for but the reaping
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  close(fd);
  return ready > 0;
}

}  // namespace

void end_with_parent(pid_t parent) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(124);
}

Forked::Forked(const std::function<int()>& body) {
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ != 0) return;
  end_with_parent(parent);
  int code = 125;
  try {
    code = body();
  } catch (...) {
  }
  _exit(code);
}

Forked::~Forked() { end(SIGKILL); }

int Forked::wait() {
  if (pid_ <= 0) return -1;
  return wait_status(std::exchange(pid_, -1));
}

int Forked::end(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return wait();
}

Child::Child(std::vector<std::string> argv, bool quiet_stderr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  // Closed by a successful exec: nothing to read. Else the error of the exec.
  int exec_report[2];
  if (pipe2(exec_report, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    end_with_parent(parent);
    dup2(fds[1], 1);
    if (quiet_stderr) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
    }
    execve(args[0], args.data(), environ);
    int err = errno;
    [[maybe_unused]] ssize_t n = write(exec_report[1], &err, sizeof err);
    _exit(127);
  }
  close(fds[1]);
  close(exec_report[1]);
  out_ = fds[0];
  if (pid_ < 0) {
    close(exec_report[0]);
    return;
  }
  int err = 0;
  ssize_t n = 0;
  do {
    n = read(exec_report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(exec_report[0]);
  if (n == sizeof err) {
    wait_status(pid_);
    pid_ = -1;
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      buffered_(std::move(other.buffered_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    if (out_ >= 0) close(out_);
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

Child::~Child() {
  stop();
  if (out_ >= 0) close(out_);
}

int Child::stop() {
  if (pid_ <= 0) return -1;
  const pid_t pid = std::exchange(pid_, -1);
  kill(pid, SIGTERM);
  // A child that does not take SIGTERM would otherwise hold the test here for good.
  if (!ended_within(pid, scaled(kWaitLimit))) kill(pid, SIGKILL);
  return wait_status(pid);
}

std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (true) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      auto l = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return l;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = poll(&p, 1, int(left.count()));
    if (ready == 0) return std::nullopt;
    if (ready < 0) continue;  // interrupted: the time left is checked again
    char buf[512];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, size_t(n));
  }
}

}  // namespace zodazador::test
