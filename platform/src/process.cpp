/*
 * Runs external programs through posix_spawnp, with no shell. run_tool joins the child's standard
 * output and error to two close-on-exec pipes, drains both with poll until each reaches end of
 * file, then reaps the child. start_tool sends all three streams to /dev/null and checks waitpid
 * until a deadline. If the child still runs by then, it hands the reaping to a detached thread.
 * Pipe owns its two descriptors and closes whichever are still open when it is destroyed.
 */
#include "platform/src/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "platform/src/fs/secure_fs.hpp"

extern char** environ;

namespace zodazador::platform {
namespace {

class Pipe {
 public:
  Pipe() {
    // On failure both descriptors stay -1, so checking the read end alone in ok() is enough.
    if (pipe2(fds_.data(), O_CLOEXEC) != 0) fds_ = {-1, -1};
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

// The pointers point into the strings of `argv` and end with the null that exec requires. They
// stay valid only while `argv` lives unchanged, which is why the callers pass a local copy.
std::vector<char*> arg_pointers(std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return args;
}

int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

Result<ToolOutput> run_tool(const std::vector<std::string>& argv) {
  std::string ctx = "run " + (argv.empty() ? std::string() : argv[0]);
  if (argv.empty()) return fail(Error("no program to run").context(ctx));
  Pipe out, err;
  if (!out.ok() || !err.ok()) return fail(fs::os_error(errno).context(ctx));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A tool that reads its input gets end of file at once instead of waiting on the caller's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  std::vector<std::string> copy = argv;
  std::vector<char*> args = arg_pointers(copy);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write ends here; otherwise the pipes stay open for writing and the
  // reads below never see end of file.
  out.close_write();
  err.close_write();
  if (rc != 0) return fail(fs::os_error(rc).context(ctx));

  ToolOutput result;
  // Both pipes are drained together, because reading one to its end first could stall once the
  // child fills the other pipe and blocks.
  std::array<pollfd, 2> fds{pollfd{out.read_end(), POLLIN, 0}, pollfd{err.read_end(), POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      // A poll failure other than EINTR stops the reading; the child is still waited for below.
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  // Blocks until the child ends, with no limit; EINTR restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = exit_code_of(status);
  return result;
}

Result<std::optional<int>> start_tool(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds patience) {
  std::string ctx = "run " + (argv.empty() ? std::string() : argv[0]);
  if (argv.empty()) return fail(Error("no program to run").context(ctx));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> args = arg_pointers(copy);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(fs::os_error(rc).context(ctx));

  auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return exit_code_of(status);
    if (done < 0 && errno != EINTR) return std::optional<int>{};  // reaped by someone else
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The child is checked every 10 ms, so a patience of 100 ms gives about ten checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the deadline the child keeps running, and a detached thread blocks on it so that it is
  // reaped when it ends.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::optional<int>{};
}

}  // namespace zodazador::platform
