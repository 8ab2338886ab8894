#pragma once
// Running a system tool (systemctl, useradd) and taking what it printed.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::platform {

struct ToolOutput {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH when it holds no "/") with the rest as its arguments, no shell
// in between, standard input from /dev/null; waits for it to end. Fails only when it cannot be
// started: the system's error with the context "run {argv[0]}".
Result<ToolOutput> run_tool(const std::vector<std::string>& argv);

// Starts argv as run_tool does, its output dropped, and waits at most `patience` for it: its exit
// code (-1 for a signal) when it ended by then, none when it still runs; it is then left to run
// and reaped when it ends. For openers that may hand over at once or stay with what they opened.
Result<std::optional<int>> start_tool(const std::vector<std::string>& argv,
                                      std::chrono::milliseconds patience);

}  // namespace zodazador::platform
