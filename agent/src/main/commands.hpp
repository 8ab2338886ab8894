#pragma once
// The console commands and what they are run with: the console's streams, the service manager
// and the places of the installation, all replaceable in tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/enroll/facts.hpp"
#include "agent/src/files/files.hpp"
#include "agent/src/main/cli.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/portal/client.hpp"
#include "agent/src/system/service_control.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/service/manager.hpp"

namespace zodazador::main {

// The service's name with the service manager, and the account it runs as.
inline constexpr std::string_view kServiceName = system::kServiceName;
inline constexpr std::string_view kServiceDisplayName = "ZODAZador agent";
inline constexpr std::string_view kServiceDescription =
    "NAT-traversal tunnels for ZERAR Connection Manager";
inline constexpr std::string_view kServiceAccount = "zodazador";
// How the service is named in what people read.
inline constexpr std::string_view kServiceLabel = "ZODAZador";
inline constexpr std::string_view kInstallDir = system::kInstallDir;
inline constexpr std::string_view kProgramFile = system::kProgramFile;

struct Console {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Whether standard input is a terminal.
  bool in_is_terminal = false;
  // Reads a password from the terminal itself, without echo.
  std::function<Result<WipedText>(std::string_view prompt)> read_password;
};

// How `uninstall` waits for the service to go.
struct UninstallTiming {
  int polls = 150;
  std::chrono::milliseconds poll_pause{200};
  std::chrono::milliseconds exit_wait{10'000};
  std::chrono::milliseconds kill_wait{5'000};
};

// What the agent's run loop is started with; built by `run` and by the service's main.
struct AgentRun {
  files::BindingPaths state;
  // The console instance (Ctrl+C stops it; a binding that names no portal is served against
  // portal::portal_url()) or the service (SIGTERM stops it; the built-in portal).
  bool console = false;
  // Set for the service alone: it serves the link pipe, whose conversations enrol and remove
  // against this portal.
  std::optional<std::string> pipe_portal;
};
// How the run loop ended.
struct AgentRunOutcome {
  std::string exit;  // how the loop ended, for the log
  bool revoked = false;
};

struct Context {
  Console console;
  // The service manager, made on first use.
  std::function<std::unique_ptr<platform::service::ServiceManager>()> make_manager;
  std::filesystem::path install_dir{kInstallDir};
  // The running program file; none when the system cannot tell.
  std::optional<std::filesystem::path> program;
  // The state directory of the machine (never the environment's).
  files::BindingPaths default_state;
  // The folder of the machine-wide login entries.
  std::filesystem::path system_autostart_dir;
  // Environment variables (ZODAZADOR_CODE).
  std::function<std::optional<std::string>(std::string_view name)> getenv;
  // How every wait for the service passes time and how long `start` waits for it to serve;
  // `uninstall` counts its own polls (below) on the same clock.
  system::ServiceWaits waits{};
  UninstallTiming uninstall;
  // The wall clock against which `status` tells how long ago the running agent wrote its files.
  std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  // How long `stop`, and `install --start` for a service that waits to be started again after a
  // failure, let the service take to stop beyond its own stop limit, which the manager enforces.
  std::chrono::milliseconds stop_margin{10'000};
  // Creates the service account when it is missing.
  std::function<Result<void>()> ensure_account;
  // The account this command acts as (its effective user and group): whose a folder of one's
  // own is, which the steps to put that folder right give it back to.
  std::function<FolderOwner()> account = [] {
    return FolderOwner{platform::effective_uid(), platform::effective_gid()};
  };
  // The portal of the service's link pipe: the built-in one. Only a test build of the program
  // points it elsewhere; no setting or variable of the machine can.
  std::string pipe_portal{portal::kDefaultPortalUrl};
  // Runs the agent until it is stopped.
  std::function<Result<AgentRunOutcome>(const AgentRun&)> run_agent;

  platform::service::ServiceManager& manager();
  // The agent service through manager(), waiting as `waits` says.
  system::ServiceControl service_control();

 private:
  std::unique_ptr<platform::service::ServiceManager> manager_;
};

// The context of a real run: the process's standard streams and the system's service manager.
Context system_context();

// The installed program: <install dir>/zodazador.
std::filesystem::path installed_exe_path(const Context& ctx);

// Every command but `unlink`.
Result<void> run_command(Command command, Context& ctx);

// Whether the agent service runs.
bool service_running(Context& ctx);
// Whether `state` is the machine's state directory, the one the service serves. Another folder
// (ZODAZADOR_STATE_DIR) is served by no service: only by `run`.
bool is_machine_state_dir(const Context& ctx, const files::BindingPaths& state);

// Takes `state` back (files::take_back_state_dir) and says on standard error what it found wrong
// and set right: a directory of another account moved aside with its links, or one every account
// could change. Used by every command that takes the state directory back.
Result<void> take_back_state_dir(Context& ctx, const files::BindingPaths& state);
// Whether an agent may serve `state` (files::check_servable); for the machine's state directory
// the refusal says what root does about it.
Result<void> check_served_state_dir(const Context& ctx, const files::BindingPaths& state);
// A refusal to the service of its own state directory (AccessDenied), with what root does about
// it; any other error as it is.
Error with_service_remedy(Error error, const Context& ctx, const files::BindingPaths& state);
// One line per moved-aside copy of `state` that is still there (where its links are, what to do),
// for `status`; empty when there is none.
std::string moved_aside_lines(const Context& ctx, const files::BindingPaths& state);
// A refusal of access to `command` on `state` as someone without root meets it: on the machine's
// state directory with what they can do (root, or a folder of their own), on a folder of their
// own with root's step that makes it theirs again. Any other failure as it is.
Error with_rights_remedy(Error error, std::string_view command, const Context& ctx,
                         const files::BindingPaths& state);

// Why the service, as `status` of its manager reports it, does not serve the machine's state
// directory `state_dir` although it is meant to run (system::trouble), in the words of `status`:
// "cannot start: another agent serves this state directory: a foreground run, process 4242", or
// "failed: write agent.pid: no space left on device; it is started again shortly". None while it
// serves the directory, is stopped or stopping, or is on its way up.
std::optional<std::string> service_trouble(const std::filesystem::path& state_dir,
                                           const platform::service::ServiceStatus& status);

Result<void> enroll_command(EnrollArgs args, Context& ctx);
Result<void> status_command(const StatusArgs& args, Context& ctx);
Result<void> install_command(const InstallArgs& args, Context& ctx);
Result<void> uninstall_command(Context& ctx);
Result<void> start_command(Context& ctx);
Result<void> stop_command(Context& ctx);
Result<void> autostart_command(const AutostartArgs& args, Context& ctx);
Result<void> run_foreground_command(Context& ctx);
Result<void> service_command(Context& ctx);

}  // namespace zodazador::main

namespace zodazador::service {
// What the caller of install() does once the service is registered, which its line tells.
enum class AfterInstall {
  Nothing,  // the line says what is left to do for the service's state
  Start,    // "; starting it."
  Restart,  // the service waits to be started again after a failure: it is stopped and started
};
// Registers or updates the agent service for the installed program and prints its line, which
// ends with what comes next.
Result<void> install(main::Context& ctx, AfterInstall next = AfterInstall::Nothing);
// Starts the agent service and waits until it serves the machine's state directory, or has
// failed (then the error says why). Prints nothing.
Result<void> start(main::Context& ctx);
}  // namespace zodazador::service
