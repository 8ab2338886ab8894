#pragma once
// Running a system tool (systemctl, useradd) and taking what it printed.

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

}  // namespace zodazador::platform
