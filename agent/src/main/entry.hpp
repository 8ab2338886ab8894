#pragma once
// The program's entry: one look at the command line hands the process to the tray, to one of
// the two autostart words, or to a console command.

#include <functional>
#include <string>
#include <vector>

#include "agent/src/main/commands.hpp"

namespace zodazador::main {

struct TrayFlags {
  bool open_at_start = false;
  bool opened_by_hand = false;
  friend bool operator==(const TrayFlags&, const TrayFlags&) = default;
};

enum class Role { Tray, InstallAutostart, UninstallAutostart, Console };

struct RoleChoice {
  Role role = Role::Console;
  TrayFlags tray;
  friend bool operator==(const RoleChoice&, const RoleChoice&) = default;
};

// The role of an argument list (without the program path): no argument or exactly one tray word
// is the tray, exactly one autostart word its operation, anything else a console command.
// Words are compared exactly.
RoleChoice choose_role(const std::vector<std::string>& args);

// What the layers above the agent bring to the entry.
struct Roles {
  // Runs the tray until it ends; its exit code.
  std::function<int(TrayFlags)> run_tray;
};

// Runs the program for `args` (without the program path) and returns the process exit code.
int main(const std::vector<std::string>& args, const Roles& roles, Context& ctx);

}  // namespace zodazador::main
