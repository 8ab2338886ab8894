/*
 * Routes the process by its arguments: choose_role picks the tray, installing or removing
 * autostart, or a console command. Console arguments are checked for UTF-8 and parsed; unlink runs
 * with its own context and exit code, and every other command goes through run_command. Exit codes
 * are 0 on success, 1 on failure, 2 for an argument that is not UTF-8, and the parser's own code
 * when parsing yields no command.
 */
#include "agent/src/main/entry.hpp"

#include <ostream>

#include "agent/src/main/unlink.hpp"
#include "agent/src/system/service_control.hpp"
#include "base/src/log_text.hpp"
#include "base/src/text.hpp"
#include "platform/src/autostart.hpp"

namespace zodazador::main {
namespace {

// Builds the unlink context from ctx. Its callbacks capture ctx by reference and are used only
// during the synchronous unlink_command call.
int run_unlink(const UnlinkArgs& args, Context& ctx) {
  UnlinkContext u;
  u.out = ctx.console.out;
  u.err = ctx.console.err;
  u.state = files::state_dir();
  u.machine_state = is_machine_state_dir(ctx, u.state);
  u.self = installed_exe_path(ctx).string();
  u.service_pid = [&ctx] { return system::service_pid(ctx.service_control()); };
  u.is_elevated = [] { return files::is_elevated(); };
  // Each connection pins the pipe's expected server to the pid that was passed in.
  u.connect = [&ctx](pid_t pid) -> Result<system::PipeConnection> {
    system::PipeClientSettings pipe = system::pipe_settings(ctx.service_control());
    // The service was found running with this process; the pipe must be served by it.
    pipe.service_pid = [pid]() -> Result<pid_t> { return pid; };
    return system::connect_link_pipe(pipe);
  };
  int code = unlink_command(args.agent, args.all, u);
  ctx.console.out->flush();
  return code;
}

// Success gives exit code 0; an error is printed on standard error with a "ZODAZador: " prefix and
// gives 1.
int autostart_word(Result<void> done, Context& ctx) {
  if (done) return 0;
  *ctx.console.err << "ZODAZador: " << log::terminal_text(done.error().to_string()) << "\n";
  return 1;
}

}  // namespace

RoleChoice choose_role(const std::vector<std::string>& args) {
  if (args.empty()) return {Role::Tray, {false, false}};
  if (args.size() == 1) {
    const std::string& word = args[0];
    if (word == "--tray") return {Role::Tray, {false, false}};
    // "--open" sets both flags, "--reopen" only open_at_start, and "--tray" neither. A tray word
    // followed by any second argument makes a console command.
    if (word == "--open") return {Role::Tray, {true, true}};
    if (word == "--reopen") return {Role::Tray, {true, false}};
    if (word == "install-autostart") return {Role::InstallAutostart, {}};
    if (word == "uninstall-autostart") return {Role::UninstallAutostart, {}};
  }
  return {Role::Console, {}};
}

int main(const std::vector<std::string>& args, const Roles& roles, Context& ctx) {
  RoleChoice choice = choose_role(args);
  switch (choice.role) {
    case Role::Tray:
      return roles.run_tray(choice.tray);
    case Role::InstallAutostart:
      return autostart_word(platform::autostart::set_run_value(), ctx);
    case Role::UninstallAutostart:
      return autostart_word(platform::autostart::remove_run_value(), ctx);
    case Role::Console:
      break;
  }

  // An argument that is not text is refused before the parser sees it, as a usage error; it is
  // not shown, since it may be a code.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!utf8::is_valid(args[i])) {
      *ctx.console.err << "error: argument " << (i + 1) << " is not valid UTF-8 text\n";
      return 2;
    }
  }

  Parsed parsed = parse_command(args);
  *ctx.console.out << parsed.out << std::flush;
  *ctx.console.err << parsed.err << std::flush;
  if (!parsed.command) return parsed.exit_code;

  // unlink reports through its own exit code, not through a Result.
  if (auto* unlink = std::get_if<UnlinkArgs>(&*parsed.command)) return run_unlink(*unlink, ctx);
  auto done = run_command(std::move(*parsed.command), ctx);
  ctx.console.out->flush();
  if (done) return 0;
  // An error may carry what the portal or a file said.
  *ctx.console.err << "error: " << log::terminal_text(done.error().to_string()) << "\n";
  return 1;
}

}  // namespace zodazador::main
