#pragma once
// What needs an administrator (removing a live link, repairing the service, the machine-wide
// autostart) runs as the program's own console command in a new process started through pkexec,
// and is judged by its exit code. The tray itself never gains rights.
//
// pkexec asks for the permission itself and ends with 126 when the prompt was dismissed and 127
// when the permission could not be obtained (no authentication agent, not authorised, wrong
// password): 126 is Cancelled, 127 Failed. The console commands never exit with either code.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "tray/src/core/app/translations.hpp"

namespace zodazador::system {

// Runs argv to its end with administrator rights: its exit code (kFailedWait when it did not end
// normally), or the system's error when it could not be started. An error that carries
// NoElevation says that administrator rights cannot be asked for here at all.
struct NoElevation {};
using ElevatedRunner = std::function<Result<uint32_t>(const std::vector<std::string>& argv)>;
// Where the system's pkexec is. Run by this path, never looked up in PATH: the PATH of a
// desktop session is the user's to change, and what runs here asks for administrator rights.
inline constexpr std::string_view kPkexecPath = "/usr/bin/pkexec";
// Through pkexec at `pkexec`, argv as it is (no shell).
ElevatedRunner pkexec_runner(std::filesystem::path pkexec = std::filesystem::path(kPkexecPath));

inline constexpr uint32_t kFailedWait = 4294967295u;
inline constexpr uint32_t kPkexecDismissed = 126;
inline constexpr uint32_t kPkexecNotAuthorised = 127;

// The program and the runner of elevated runs; tests give a stand-in runner.
struct Elevation {
  std::function<std::optional<std::filesystem::path>()> agent_program;
  ElevatedRunner runner;
};
Elevation real_elevation();

// The running program, or its sibling "zodazador-agent" when the running program's file is named
// exactly "zodazador" and that sibling exists; none when the program's path cannot be read.
std::optional<std::filesystem::path> agent_program();
std::optional<std::filesystem::path> agent_program(
    const std::optional<std::filesystem::path>& self);

struct ElevatedStart {
  enum class Kind { Started, Cancelled, Failed };
  Kind kind = Kind::Failed;
  std::string text;        // Failed: what went wrong
  uint32_t exit_code = 0;  // Started: how the command ended
  // Failed because administrator rights cannot be asked for here (no pkexec): the command line
  // to run as root instead, with the installed program.
  std::string as_root{};
};

// The window's text for a run that could not ask for administrator rights (err.no_elevation with
// the command to run as root); none when it could.
std::optional<std::string> no_elevation_text(const ElevatedStart& started, app::Lang lang);

// Runs `program` with `arguments` elevated. An empty argument, or one with a space or a double
// quote, is refused before anything starts ("an argument needs quoting"). The run is over when
// this returns; wait_exit_code gives its code.
ElevatedStart run_elevated(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments, const ElevatedRunner& runner);
uint32_t wait_exit_code(const ElevatedStart& started);

// "zodazador exit code {code}": how the callers tell an unexpected exit code.
std::string exit_code_text(uint32_t code);

// The awaited elevated run of the agent program: done when it exited with 0, else the text for
// the window (err.agent_missing, err.cancelled_uac, the start's failure, or the exit code text).
Result<void> run_agent_elevated(const std::vector<std::string>& arguments, app::Lang lang,
                                const Elevation& elevation);

}  // namespace zodazador::system
