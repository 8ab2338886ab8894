/*
 * Starts a program as a child process, either on pipes (run_process) or on a pseudo-terminal
 * (PtyProcess). Both fork and call exec_child, which may enter a private mount namespace with the
 * binds from mounts_of, drop to a user, tie the child to the parent and exec. A step that fails
 * goes to a close-on-exec report pipe, which start_failure reads in the parent before anything
 * else. closed_folder and runnable_copy serve runs as another account.
 */
#include "testing/support/program_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "testing/support/child.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to zero because poll treats a negative timeout as waiting forever, so a passed deadline
// must poll without blocking.
int ms_left(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The bind mounts of a root: what is mounted where, prepared before the fork.
struct Mounts {
  std::vector<std::string> from, to;
};

// Each place maps to a folder of the root named with dashes for slashes, so "var/lib" binds
// root/var-lib onto /var/lib. The debug folder is optional; the others must exist or the child's
// mount fails.
Mounts mounts_of(const std::optional<std::filesystem::path>& root) {
  Mounts m;
  if (!root) return m;
  for (const char* place : {"etc", "opt", "run", "var/lib", "usr/lib/debug"}) {
    std::string name = place;
    std::replace(name.begin(), name.end(), '/', '-');
    std::error_code ec;
    if (name == "usr-lib-debug" && !std::filesystem::is_directory(*root / name, ec)) continue;
    m.from.push_back((*root / name).string());
    m.to.push_back(std::string("/") + place);
  }
  return m;
}

// What a child that could not become the program tells its parent through a close-on-exec pipe,
// which a successful exec closes empty: the step that failed (its exit code too) and errno.
// Without it a test would only see an exit code, as if the program had ended with it.
struct StartFailure {
  int step;
  int error;
};
constexpr int kMountFailed = 125, kUserFailed = 126, kExecFailed = 127;

// errno is taken before write can change it, and _exit skips the exit handlers and stdio flushes
// the child inherited.
[[noreturn]] void fail_start(int report, int step) {
  StartFailure f{step, errno};
  [[maybe_unused]] ssize_t n = write(report, &f, sizeof f);
  _exit(step);
}

// In the child, after fork: enter the root, become `user` and run argv with `env`, ended with
// `parent`; a step that fails is reported on `report`. Only async-signal-safe calls.
[[noreturn]] void exec_child(std::vector<char*>& argv, std::vector<char*>& envp,
                             std::optional<uid_t> user, const Mounts& mounts, pid_t parent,
                             int report) {
  if (!mounts.from.empty()) {
    // The new namespace is made recursively private first, so the bind mounts below stay inside it
    // and never reach the machine's own mounts.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
      fail_start(report, kMountFailed);
    }
    for (size_t i = 0; i < mounts.from.size(); ++i) {
      if (mount(mounts.from[i].c_str(), mounts.to[i].c_str(), nullptr, MS_BIND, nullptr) != 0) {
        fail_start(report, kMountFailed);
      }
    }
  }
  if (user) {
    gid_t g = static_cast<gid_t>(*user);
    // The order matters: setgroups and setgid need the privilege that setuid gives up. The group
    // id is the user id, as closed_folder assumes.
    if (setgroups(1, &g) != 0 || setgid(g) != 0 || setuid(*user) != 0) {
      fail_start(report, kUserFailed);
    }
  }
  // After the change of user, which clears it.
  end_with_parent(parent);
  // execve does not search PATH, so argv[0] must be a path. On success the close-on-exec report
  // pipe closes with nothing written.
  execve(argv[0], argv.data(), envp.data());
  fail_start(report, kExecFailed);
}

// The parent's side of the report (see StartFailure): why the child never became the program,
// empty when it did. Waits at most `deadline`:
// a process forked meanwhile by another thread holds the pipe open until it execs or ends.
std::string start_failure(int report, const std::string& program, const ProcessOptions& o,
                          std::chrono::milliseconds deadline) {
  StartFailure f{};
  ssize_t got = -1;
  pollfd p{report, POLLIN, 0};
  auto end = Clock::now() + deadline;
  for (;;) {
    // Only EINTR polls again. An empty pipe after exec reads 0 bytes and a deadline leaves got at
    // -1; both give an empty answer, as does a short read.
    int n = poll(&p, 1, ms_left(end));
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      do {
        got = read(report, &f, sizeof f);
      } while (got < 0 && errno == EINTR);
    }
    break;
  }
  close(report);
  if (got != static_cast<ssize_t>(sizeof f)) return "";
  const std::string account = "uid " + std::to_string(o.user ? *o.user : geteuid());
  const std::string reason = std::system_category().message(f.error);
  std::string why;
  if (f.step == kMountFailed) {
    why = "cannot bind the folders of the root " + o.root->string() + " to run " + program +
          ": " + reason;
  } else if (f.step == kUserFailed) {
    why = "cannot become " + account + " to run " + program + ": " + reason;
  } else {
    why = "cannot run " + program + " as " + account + ": " + reason;
    // Outside a root of its own the path is the one the child met.
    if (o.user && !o.root) {
      if (auto closed = closed_folder(program, *o.user)) {
        why += " (the folder " + closed->string() + " is closed to " + account + ")";
      }
    }
  }
  return why;
}

void fill_result(int status, ProcessResult& r) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

// Checks every ancestor from / downward, so the answer is the highest folder that blocks. Only one
// search bit counts: owner's, else the group equal to the uid, else others'. Example: for uid 1000
// and /root/build/zz, with /root at 0700 owned by root, / passes and /root is returned.
std::optional<std::filesystem::path> closed_folder(const std::filesystem::path& path, uid_t user) {
  if (user == 0) return std::nullopt;
  std::vector<std::filesystem::path> folders;
  for (std::filesystem::path p = std::filesystem::absolute(path).parent_path();;
       p = p.parent_path()) {
    folders.push_back(p);
    if (p == p.parent_path()) break;
  }
  const gid_t group = static_cast<gid_t>(user);
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    struct stat st {};
    if (stat(folder->c_str(), &st) != 0) return std::nullopt;
    mode_t pass = st.st_uid == user ? S_IXUSR : st.st_gid == group ? S_IXGRP : S_IXOTH;
    if ((st.st_mode & pass) == 0) return *folder;
  }
  return std::nullopt;
}

// The destination is checked before copying, so nothing is left where the user cannot reach it.
// The copy replaces an earlier one and gets 0755, so any account can run it.
std::filesystem::path runnable_copy(const std::filesystem::path& program,
                                    const std::filesystem::path& folder, uid_t user,
                                    std::string& why) {
  const std::filesystem::path copy = folder / program.filename();
  if (auto closed = closed_folder(copy, user)) {
    why = "the folder " + closed->string() + " is closed to uid " + std::to_string(user) +
          ", which runs " + program.filename().string() + " from " + folder.string() +
          " (a temporary folder below it: TMPDIR)";
    return {};
  }
  std::error_code ec;
  std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (!ec) std::filesystem::permissions(copy, std::filesystem::perms(0755), ec);
  if (ec) {
    why = "copying " + program.string() + " to " + folder.string() + ": " + ec.message();
    return {};
  }
  return copy;
}

// The empty folders are made on every call. /etc is copied only while root/etc is missing, so what
// an earlier run installed there survives. cp -a keeps owners and modes.
bool prepare_root(const std::filesystem::path& root) {
  std::error_code ec;
  for (const char* place : {"opt", "run", "var-lib"}) {
    std::filesystem::create_directories(root / place, ec);
    if (ec) return false;
  }
  if (std::filesystem::exists(root / "etc")) return true;
  ProcessOptions o;
  o.deadline = std::chrono::seconds(60);
  return run_process({"/bin/cp", "-a", "/etc", (root / "etc").string()}, o).exit_code == 0;
}

ProcessResult run_process(const std::vector<std::string>& argv_in, const ProcessOptions& o) {
  ProcessResult r;
  std::vector<std::string> argv_text = argv_in, env_text = o.env;
  std::vector<char*> argv = c_strings(argv_text), envp = c_strings(env_text);
  std::array<int, 2> in{}, out{}, err{}, report{};
  // All four pipes are close-on-exec. dup2 gives the child descriptors 0, 1 and 2 without that
  // flag, so only those survive exec.
  if (pipe2(in.data(), O_CLOEXEC) != 0 || pipe2(out.data(), O_CLOEXEC) != 0 ||
      pipe2(err.data(), O_CLOEXEC) != 0 || pipe2(report.data(), O_CLOEXEC) != 0) {
    return r;
  }
  Mounts mounts = mounts_of(o.root);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    exec_child(argv, envp, o.user, mounts, parent, report[1]);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(report[1]);
  // The report is read before any input is written or output awaited, with a deadline of its own,
  // separate from the one that follows.
  r.not_started = start_failure(report[0], argv_text.at(0), o, scaled(o.deadline));
  // Where a test shows what the program said.
  r.err = r.not_started;
  // SIGPIPE is ignored for the whole test process, so writing input to a child that already ended
  // fails with EPIPE instead of killing the test.
  signal(SIGPIPE, SIG_IGN);
  if (!o.input.empty()) {
    [[maybe_unused]] ssize_t n = write(in[1], o.input.data(), o.input.size());
  }
  close(in[1]);

  // Both pipes are read until each reaches end of file, which comes only when every holder of the
  // write end is gone, including a process the program leaves running. At the deadline the child
  // is killed and what was read is kept.
  auto end = Clock::now() + scaled(o.deadline);
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&r.out, &r.err};
  int open_count = 2;
  while (open_count > 0) {
    int n = poll(fds.data(), fds.size(), ms_left(end));
    if (n == 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (n < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  fill_result(status, r);
  return r;
}

PtyProcess::PtyProcess(const std::vector<std::string>& argv_in, const ProcessOptions& o) {
  std::vector<std::string> argv_text = argv_in, env_text = o.env;
  std::vector<char*> argv = c_strings(argv_text), envp = c_strings(env_text);
  struct winsize ws {};
  ws.ws_row = 40;
  ws.ws_col = 200;
  Mounts mounts = mounts_of(o.root);
  const pid_t parent = getpid();
  std::array<int, 2> report{};
  if (pipe2(report.data(), O_CLOEXEC) != 0) {
    not_started_ = screen_ = "no pipe for the child's report";
    return;
  }
  pid_ = forkpty(&master_, nullptr, nullptr, &ws);
  if (pid_ == 0) exec_child(argv, envp, o.user, mounts, parent, report[1]);
  const int fork_error = errno;
  close(report[1]);
  if (pid_ < 0) {
    close(report[0]);
    not_started_ = screen_ = "forkpty: " + std::system_category().message(fork_error);
    return;
  }
  // A child that never ran the program stays unreaped until wait() or the end, so that its
  // pid() names no other process.
  not_started_ = start_failure(report[0], argv_text.at(0), o, scaled(o.deadline));
  // Where a test shows what the terminal showed.
  screen_ = not_started_;
}

PtyProcess::~PtyProcess() {
  // pid_ is positive only while the child is unreaped. wait() sets it to -1 after reaping, so a
  // recycled pid is never killed.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

void PtyProcess::read_some(int timeout_ms) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n > 0) screen_.append(buf, static_cast<size_t>(n));
}

bool PtyProcess::wait_for(const std::string& text, std::chrono::milliseconds deadline) {
  auto end = Clock::now() + scaled(deadline);
  // Text already on the screen returns true at once, even with a zero deadline. Otherwise it reads
  // in slices of at most 50 ms, so the deadline is checked often.
  while (screen_.find(text) == std::string::npos) {
    if (Clock::now() >= end) return false;
    read_some(std::min(ms_left(end), 50));
  }
  return true;
}

void PtyProcess::type(const std::string& keys) {
  [[maybe_unused]] ssize_t n = write(master_, keys.data(), keys.size());
}

bool PtyProcess::echo_on() const {
  struct termios t {};
  tcgetattr(master_, &t);
  return (t.c_lflag & ECHO) != 0;
}

std::optional<ProcessResult> PtyProcess::wait(std::chrono::milliseconds deadline) {
  auto end = Clock::now() + scaled(deadline);
  for (;;) {
    int status = 0;
    // WNOHANG checks without blocking, and reading between checks keeps the child from stalling on
    // a full terminal buffer. At the deadline it returns none and the child runs on until the
    // destructor kills it.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // What it wrote last.
      for (int i = 0; i < 5; ++i) read_some(10);
      ProcessResult r;
      fill_result(status, r);
      r.out = screen_;
      pid_ = -1;
      return r;
    }
    if (Clock::now() >= end) return std::nullopt;
    read_some(std::min(ms_left(end), 20));
  }
}

}  // namespace zodazador::test
