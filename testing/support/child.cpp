/*
 * Starts and owns child processes for tests with fork and execve. Forked runs a callable in a
 * forked copy of this process, and told_by_child adds a pipe to bring its text back. Child
 * prepares every descriptor and argument vector before forking, so the child only makes system
 * calls, and a failed exec is reported back through a close-on-exec pipe. The owner reads
 * Sink::Read output line by line against a deadline. stop(), end() or the destructor signal the
 * process and reap it, and each of them swaps pid_ for -1 so that it is reaped at most once.
 */
#include "testing/support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
  // The call is retried on EINTR; any other failure gives -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Waits until `pid`, a child of this process, ends or `limit` passes; whether it ended.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when the process ends, so poll can bound the wait by limit without
  // reaping the process.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // nothing left to wait for but the reaping
  pollfd p{fd, POLLIN, 0};
  int ready = 0;
  do {
    ready = poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  close(fd);
  // A zero from poll is the time-out; an error other than EINTR also counts as not ended.
  return ready > 0;
}

// A descriptor the constructor of a Child opened, closed however it returns.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) close(std::exchange(fd, -1));
  }
  int release() { return std::exchange(fd, -1); }
  int fd;
};

// In the child: `from` as its descriptor `to`, open across the exec. Async-signal-safe.
bool put(int from, int to) {
  // dup2 onto the same number does nothing and leaves O_CLOEXEC set, so the flag is cleared
  // directly instead.
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  return dup2(from, to) == to;
}

}  // namespace

std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

void end_with_parent(pid_t parent) {
  // If the parent died before prctl took effect, getppid no longer matches it, so the child leaves
  // at once with 124.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(124);
}

Forked::Forked(const std::function<int()>& body) {
  const pid_t parent = getpid();
  pid_ = fork();
  // Only the child, where fork returned 0, goes past this line; the parent, or a failed fork
  // returning -1, returns here.
  if (pid_ != 0) return;
  end_with_parent(parent);
  // The code stays 125 when body throws.
  int code = 125;
  try {
    code = body();
  } catch (...) {
  }
  // _exit skips the destructors and atexit handlers copied from the parent.
  _exit(code);
}

Forked::~Forked() { end(SIGKILL); }

std::string told_by_child(const std::function<std::string()>& body) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  Forked child([&] {
    close(out[0]);
    const std::string said = body();
    (void)!write(out[1], said.data(), said.size());
    return 0;
  });
  // With its own write end closed, the parent reads end of file once the child has written and
  // exited.
  close(out[1]);
  std::string said;
  char buf[512];
  // After a failed fork nothing is read.
  for (ssize_t n; child.started() && (n = read(out[0], buf, sizeof buf)) > 0;) {
    said.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  child.wait();
  return said;
}

int Forked::wait() {
  if (pid_ <= 0) return -1;
  return wait_status(std::exchange(pid_, -1));
}

int Forked::end(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return wait();
}

Child::Child(std::vector<std::string> argv, ChildOptions options) : grace_(options.grace) {
  // Everything the child needs is made here: after the fork it makes only system calls.
  const auto uses = [&](Sink s) { return options.out == s || options.err == s; };
  // Standard input always comes from /dev/null.
  Fd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd discard(uses(Sink::Discard) ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  Fd file(uses(Sink::File)
              ? open(options.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
              : -1);
  Fd ns(options.net_namespace ? open(options.net_namespace->c_str(), O_RDONLY | O_CLOEXEC) : -1);
  int read_pipe[2] = {-1, -1};
  // Every return before the fork leaves pid_ at -1, so started() is false.
  if (uses(Sink::Read) && pipe2(read_pipe, O_CLOEXEC) != 0) return;
  Fd read_end(read_pipe[0]), write_end(read_pipe[1]);
  // Closed by a successful exec: nothing to read. Else the error that stopped the child.
  int report_pipe[2];
  if (pipe2(report_pipe, O_CLOEXEC) != 0) return;
  Fd report_read(report_pipe[0]), report_write(report_pipe[1]);
  if (in.fd < 0 || (uses(Sink::Discard) && discard.fd < 0) || (uses(Sink::File) && file.fd < 0) ||
      (options.net_namespace && ns.fd < 0)) {
    return;
  }
  const auto target = [&](Sink s) {
    switch (s) {
      case Sink::Read:
        return write_end.fd;
      case Sink::Discard:
        return discard.fd;
      case Sink::File:
        return file.fd;
      case Sink::Inherit:
        break;
    }
    return -1;
  };
  const int out_to = target(options.out), err_to = target(options.err);
  std::vector<char*> args = c_strings(argv);
  std::vector<char*> envp = options.env ? c_strings(*options.env) : std::vector<char*>{};
  // Without env, the child gets this process's environment.
  char** const env = options.env ? envp.data() : environ;

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    end_with_parent(parent);
    // If any step fails, execve is skipped and the child falls through to the error report with
    // that step's errno.
    const bool ready = (ns.fd < 0 || setns(ns.fd, CLONE_NEWNET) == 0) && put(in.fd, 0) &&
                       (out_to < 0 || put(out_to, 1)) && (err_to < 0 || put(err_to, 2));
    if (ready) execve(args[0], args.data(), env);
    int err = errno;
    [[maybe_unused]] ssize_t n = write(report_write.fd, &err, sizeof err);
    _exit(127);
  }
  if (pid_ < 0) return;
  report_write.reset();
  // Closing the parent's write ends lets the report read below end with zero once exec succeeds,
  // and lets line() see end of file once the child's output closes.
  write_end.reset();
  out_ = read_end.release();
  int err = 0;
  ssize_t n = 0;
  do {
    n = read(report_read.fd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  // A whole int means the exec failed and the child exits with 127; it is reaped here, so
  // started() turns false.
  if (n == sizeof err) wait_status(std::exchange(pid_, -1));
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      grace_(other.grace_),
      buffered_(std::move(other.buffered_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    // Move assignment first stops the child it holds and closes that child's pipe, and only then
    // takes over the other's.
    if (out_ >= 0) close(out_);
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    grace_ = other.grace_;
    buffered_ = std::move(other.buffered_);
  }
  return *this;
}

Child::~Child() {
  stop();
  if (out_ >= 0) close(out_);
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || !ended_within(pid_, scaled(limit))) return std::nullopt;
  return wait_status(std::exchange(pid_, -1));
}

int Child::end(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  return wait_status(std::exchange(pid_, -1));
}

int Child::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  // A child that does not take SIGTERM would otherwise hold the test here for good.
  if (!ended_within(pid_, scaled(grace_))) kill(pid_, SIGKILL);
  return wait_status(std::exchange(pid_, -1));
}

std::optional<std::string> Child::line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (true) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      auto l = buffered_.substr(0, nl);
      // One line is handed out without its newline, and the rest stays buffered for the next call.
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
    // End of file or a read error means no more lines; buffered text without a newline stays
    // unreturned.
    if (n <= 0) return std::nullopt;
    buffered_.append(buf, size_t(n));
  }
}

}  // namespace zodazador::test
