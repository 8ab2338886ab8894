#include "agent/src/main/entry.hpp"

#include <ostream>

#include "agent/src/link_pipe/server.hpp"
#include "agent/src/main/unlink.hpp"
#include "agent/src/system/pipe_client.hpp"
#include "base/src/text.hpp"
#include "platform/src/autostart.hpp"

namespace zodazador::main {
namespace {

namespace ps = platform::service;

// The running service's process, for the pipe connect's check that the socket is the service's.
Result<pid_t> service_pid(Context& ctx) {
  auto status = ctx.manager().query(std::string(kServiceName));
  if (!status) {
    auto kind = ps::code_of(status.error()) == ps::ServiceErrc::DoesNotExist
                    ? system::ServiceError::Kind::Missing
                    : system::ServiceError::Kind::Failed;
    return fail(
        system::service_error(kind, status.error().to_string(),
                              ps::code_of(status.error()) == ps::ServiceErrc::AccessDenied));
  }
  if (status->state != ps::ServiceState::Running || status->pid == 0) {
    return fail(
        system::service_error(system::ServiceError::Kind::Failed, "the service is Stopped"));
  }
  return status->pid;
}

// Starts the service and waits (at most 10 s) until it runs.
Result<void> start_and_wait(Context& ctx) {
  if (auto started = zodazador::service::start(ctx); !started && !service_running(ctx)) {
    return fail(
        system::service_error(system::ServiceError::Kind::Failed, started.error().to_string(),
                              ps::code_of(started.error()) == ps::ServiceErrc::AccessDenied));
  }
  for (int i = 0; i < 50; ++i) {
    if (service_running(ctx)) return {};
    ctx.sleep(std::chrono::milliseconds(200));
  }
  return fail(system::service_error(system::ServiceError::Kind::Failed,
                                    "the service did not start within 10 seconds"));
}

int run_unlink(const UnlinkArgs& args, Context& ctx) {
  UnlinkContext u;
  u.out = ctx.console.out;
  u.err = ctx.console.err;
  u.state = files::state_dir();
  u.self = installed_exe_path(ctx).string();
  u.service_running = [&ctx] { return service_running(ctx); };
  u.is_elevated = [] { return files::is_elevated(); };
  u.connect = [&ctx]() -> Result<system::PipeConnection> {
    system::PipeClientSettings settings;
    settings.socket_path = std::string(link_pipe::kSocketPath);
    settings.service_pid = [&ctx] { return service_pid(ctx); };
    settings.start_service = [&ctx] { return start_and_wait(ctx); };
    return system::connect_link_pipe(settings);
  };
  int code = unlink_command(args.agent, args.all, u);
  ctx.console.out->flush();
  return code;
}

int autostart_word(Result<void> done, Context& ctx) {
  if (done) return 0;
  *ctx.console.err << "ZODAZador: " << done.error().to_string() << "\n";
  return 1;
}

}  // namespace

RoleChoice choose_role(const std::vector<std::string>& args) {
  if (args.empty()) return {Role::Tray, {false, false}};
  if (args.size() == 1) {
    const std::string& word = args[0];
    if (word == "--tray") return {Role::Tray, {false, false}};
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

  // An argument that is not text is refused before the parser sees it; it is not shown, since
  // it may be a code.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!utf8::is_valid(args[i])) {
      *ctx.console.err << "error: argument " << (i + 1) << " is not valid UTF-8 text\n";
      return 1;
    }
  }

  Parsed parsed = parse_command(args);
  *ctx.console.out << parsed.out << std::flush;
  *ctx.console.err << parsed.err << std::flush;
  if (!parsed.command) return parsed.exit_code;

  if (auto* unlink = std::get_if<UnlinkArgs>(&*parsed.command)) return run_unlink(*unlink, ctx);
  auto done = run_command(std::move(*parsed.command), ctx);
  ctx.console.out->flush();
  if (done) return 0;
  *ctx.console.err << "error: " << done.error().to_string() << "\n";
  return 1;
}

}  // namespace zodazador::main
