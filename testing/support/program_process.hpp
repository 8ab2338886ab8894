#pragma once
// The zodazador program run as a process of its own, with pipes or a pseudo-terminal, every read
// under a deadline. Each is killed when the thread that started it ends (see end_with_parent in
// child.hpp), so a test process that dies leaves none behind.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zodazador::test {

struct ProcessResult {
  int exit_code = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  bool timed_out = false;
  // Why the program never ran (what it was, the account, the system's reason), in `err` too;
  // empty when it did. Its exit code is then the one of the child that could not become it.
  std::string not_started;
};

struct ProcessOptions {
  std::vector<std::string> env;                // "NAME=value", the whole environment
  std::string input;                           // written to standard input, which is then closed
  std::optional<uid_t> user;                   // run as this user (and its group), when set
  std::chrono::milliseconds deadline{20'000};  // scaled for this machine (time_scale.hpp)
  // Runs it in a mount namespace of its own, where /etc is a copy kept under this folder and
  // /opt, /run and /var/lib are empty folders under it: what it installs there (a service, its
  // account, its state) touches nothing of the machine, and every later run with the same
  // folder, and each process they start, sees the same. /usr/lib/debug is the folder
  // "usr-lib-debug" under it too when the test made that one (the machine must have a
  // /usr/lib/debug to stand it on). Root only; see prepare_root.
  std::optional<std::filesystem::path> root;
};

// Makes the folders of `root` (the copy of /etc once); false when that fails.
bool prepare_root(const std::filesystem::path& root);

// The first folder on the way to `path` that `user` may not pass, as a process of
// ProcessOptions::user runs (the user's id as its only group; access lists aside); none when
// every one lets it through. A build below such a folder (a clone in /root, or in a folder of
// `mktemp -d`) cannot be run as another account from where it was built.
std::optional<std::filesystem::path> closed_folder(const std::filesystem::path& path, uid_t user);

// A copy of `program` in `folder` that `user` may run, made for a test that runs the build as
// another account: see closed_folder. Empty, with `why`, when `folder` or a folder above it does
// not let `user` through (named in `why`) or the copy fails.
std::filesystem::path runnable_copy(const std::filesystem::path& program,
                                    const std::filesystem::path& folder, uid_t user,
                                    std::string& why);

// Runs `argv` and waits for it; killed when the deadline, scaled, passes.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// A process on a pseudo-terminal of its own, as a person at a terminal would start it; killed
// when this goes. Create it on a thread that outlives it.
class PtyProcess {
 public:
  PtyProcess(const std::vector<std::string>& argv, const ProcessOptions& options);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Whether the program runs (or ran); a child that could not become it did not start.
  bool started() const { return pid_ > 0 && not_started_.empty(); }
  // Why it did not start, as ProcessResult::not_started; on the screen too.
  const std::string& not_started() const { return not_started_; }
  pid_t pid() const { return pid_; }
  // Reads until the screen holds `text` (true) or the deadline, scaled, passes (false).
  bool wait_for(const std::string& text, std::chrono::milliseconds deadline);
  // Types `keys`.
  void type(const std::string& keys);
  // Whether the terminal echoes typed characters now.
  bool echo_on() const;
  // Waits for the process to end (reading on); none at the deadline, scaled.
  std::optional<ProcessResult> wait(std::chrono::milliseconds deadline);
  // Everything the terminal showed so far.
  const std::string& screen() const { return screen_; }

 private:
  void read_some(int timeout_ms);

  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  std::string not_started_;
};

}  // namespace zodazador::test
