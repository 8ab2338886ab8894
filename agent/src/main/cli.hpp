#pragma once
// The console vocabulary: every subcommand, its options and help texts, and the parsed
// `Command`.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/secret.hpp"

namespace CLI {
class App;
}

namespace zodazador::main {

enum class OnOff { On, Off };

struct EnrollArgs {
  std::optional<WipedText> code;
  bool code_stdin = false;
  bool login = false;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> mode;
  std::optional<uint64_t> database;
  std::vector<std::string> allow;
  bool force = false;
  bool replace = false;
};
struct RunArgs {};
struct StatusArgs {
  bool json = false;
};
struct InstallArgs {
  bool start = false;
};
struct UninstallArgs {};
struct AutostartArgs {
  OnOff state = OnOff::On;
};
struct StartArgs {};
struct StopArgs {};
struct ServiceArgs {};
struct UnlinkArgs {
  std::optional<std::string> agent;
  bool all = false;
};
struct RestartIconsArgs {};
struct SwapAppArgs {
  std::filesystem::path staged;
};

// The alternatives keep the subcommands' order.
using Command =
    std::variant<EnrollArgs, RunArgs, StatusArgs, InstallArgs, UninstallArgs, AutostartArgs,
                 StartArgs, StopArgs, ServiceArgs, UnlinkArgs, RestartIconsArgs, SwapAppArgs>;

// The command definition, with the values it parses into held by the returned object.
class Cli {
 public:
  Cli();
  ~Cli();
  Cli(const Cli&) = delete;
  Cli& operator=(const Cli&) = delete;

  CLI::App& app() { return *app_; }
  // The command that was parsed (after a successful parse).
  Command command();

 private:
  struct Values;
  std::unique_ptr<Values> values_;
  std::unique_ptr<CLI::App> app_;
};

std::unique_ptr<Cli> build_cli();

// The outcome of parsing: a command, or what the parser prints and the exit code it ends with
// (help and version texts go to standard output with 0, usage errors to standard error with 2).
struct Parsed {
  std::optional<Command> command;
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Parses the arguments that follow the program name.
Parsed parse_command(const std::vector<std::string>& args);

}  // namespace zodazador::main
