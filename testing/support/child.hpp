#pragma once
// Child processes of a test, each with an owner that ends it however the test ends: a failed
// assertion that returns early, a throw, or the test process itself dying. A child left behind
// would hold the test's output open, and the run would wait for it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/time_scale.hpp"

namespace zodazador::test {

// Called first thing in a child the test forked (again after a change of user or group, which
// clears it): the kernel kills the child with SIGKILL when the thread that forked it ends, as it
// does when the test process crashes or is killed. `parent` is the forking process's id, taken
// before the fork; a parent already gone by then ends the child at once. Async-signal-safe.
void end_with_parent(pid_t parent);

// An argument or environment vector for an exec: pointers into `texts`, ended by a null.
std::vector<char*> c_strings(std::vector<std::string>& texts);

// A process forked by the test that runs `body` and ends with what it returns (125 when it
// throws). Killed with SIGKILL and reaped when this goes, unless it was waited for. Only the
// forking thread is copied into the child: `body` must not wait for what other threads hold.
// Create it on a thread that outlives it (the test's own).
class Forked {
 public:
  explicit Forked(const std::function<int()>& body);
  ~Forked();
  Forked(const Forked&) = delete;
  Forked& operator=(const Forked&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for it to end: its wait status, or -1 when it was not running.
  int wait();
  // Sends `signal` and waits for it to end: its wait status, or -1 when it was not running.
  int end(int signal);

 private:
  pid_t pid_ = -1;
};

// Runs `body` in a process forked for it (as Forked) and returns the text it gave back, which
// crosses to this process through a pipe: what a test does where this process may not (in a
// mount namespace of its own, say) and its outcome. Empty when the fork failed.
std::string told_by_child(const std::function<std::string()>& body);

// Where a child's standard output or standard error goes.
enum class Sink {
  Read,     // a pipe that Child::line reads (one pipe for both, when both go there)
  Inherit,  // this process's own
  Discard,  // /dev/null
  File,     // ChildOptions::file, created or emptied (one file for both, when both go there)
};

struct ChildOptions {
  // The whole environment, "NAME=value" each; none: this process's own.
  std::optional<std::vector<std::string>> env = std::nullopt;
  Sink out = Sink::Read;
  Sink err = Sink::Inherit;
  std::filesystem::path file = {};
  // What stop() gives it between SIGTERM and SIGKILL, before scaling: a hang guard, or the time
  // a child that shuts something down on SIGTERM needs for that.
  std::chrono::milliseconds grace = kWaitLimit;
  // The file of a network namespace (as /var/run/netns/NAME) that it runs in; none: this
  // process's namespace.
  std::optional<std::filesystem::path> net_namespace = std::nullopt;
};

// A program started by the test, its standard input /dev/null; stopped with SIGTERM when this
// goes (SIGKILL when it has not ended within the grace). Create it on a thread that outlives it.
class Child {
 public:
  Child() = default;
  // Starts argv[0] (a path) with the rest as its arguments; started() tells whether it ran.
  explicit Child(std::vector<std::string> argv, ChildOptions options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line it wrote where Sink::Read took it, or none at its end or when none came within
  // `limit`, scaled (so that a child that hangs fails its test instead of hanging the run).
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Its wait status once it has ended; none when it still runs after `limit`, scaled (it is
  // still this one's to end), or when it was not running.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Sends `signal` and waits for it to end: its wait status, or -1 when it was not running.
  int end(int signal);
  // Sends SIGTERM, and SIGKILL when it has not ended within the grace, scaled; its wait status,
  // or -1 when it was not running.
  int stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::chrono::milliseconds grace_ = kWaitLimit;
  std::string buffered_;
};

}  // namespace zodazador::test
