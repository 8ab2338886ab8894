#pragma once
// A child process whose standard output is read line by line; stopped with SIGTERM at the end.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zodazador::test {

class Child {
 public:
  Child() = default;
  // Starts argv[0] (a path) with the rest as its arguments; started() tells whether it ran.
  explicit Child(std::vector<std::string> argv, bool quiet_stderr = false);
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of its standard output, or none at its end or when none came within `limit`,
  // scaled (so that a child that hangs fails its test instead of hanging the run).
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends SIGTERM and waits for it to end; its wait status, or -1 when it was not running.
  int stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
};

}  // namespace zodazador::test
