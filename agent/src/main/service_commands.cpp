// The service's registration and control from the console (`install`, `uninstall`, `start`,
// `stop`, `autostart`) and the check whether it runs.

#include <fmt/format.h>

#include <ostream>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/bindings.hpp"
#include "agent/src/files/markers.hpp"
#include "agent/src/main/commands.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/run/run_loop.hpp"
#include "base/src/text.hpp"
#include "platform/src/autostart.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::main {
namespace {

namespace ps = platform::service;

constexpr const char* kOpenManager = "open the service manager (run as root)";

std::string name() { return std::string(kServiceName); }

bool autostart_off_exists(const files::BindingPaths& state) {
  return files::marker_present(state.dir, files::kAutostartOffMarker);
}

Result<void> open_manager(Context& ctx) { return with_context(ctx.manager().open(), kOpenManager); }

// A start or stop: what it does, and its command.
struct Control {
  bool stop;
  const char* doing;    // "start the service"
  const char* command;  // "start"
};
constexpr Control kStart{false, "start the service", "start"};
constexpr Control kStop{true, "stop the service", "stop"};

// A start or stop that failed. A caller the manager refuses hears first whether the service is
// there at all: told "access is denied" for a service that does not exist, they would look for
// the fault in their rights. Otherwise they hear what it needs and the command that does it, the
// same under either manager (systemd's own words run over lines and give no way through).
Result<void> control_failed(Context& ctx, Error e, const Control& what, const char* context) {
  if (ps::code_of(e) != ps::ServiceErrc::AccessDenied) return fail(std::move(e).context(context));
  auto there = ctx.manager().query(name());
  if (!there && ps::code_of(there.error()) == ps::ServiceErrc::DoesNotExist) {
    return fail(std::move(there.error()).context(what.doing));
  }
  return fail(fmt::format("this account may not {}; run it as root: sudo {} {}", what.doing,
                          installed_exe_path(ctx).string(), what.command));
}

// Opens the manager and asks it to start the service now (system::start_now: one that waits to be
// started again after a failure is started at once) or to stop it.
Result<void> control(Context& ctx, const Control& what) {
  if (Result<void> opened = ctx.manager().open_to_control(); !opened) {
    return control_failed(ctx, std::move(opened.error()), what, kOpenManager);
  }
  Result<void> asked =
      what.stop ? ctx.manager().stop(name()) : system::start_now(ctx.service_control());
  // Stopping a service that does not run is done.
  if (asked || (what.stop && ps::code_of(asked.error()) == ps::ServiceErrc::NotActive)) return {};
  return control_failed(ctx, std::move(asked.error()), what, what.doing);
}

// No link may stand between the root and the installed program, where someone could swap in
// another file after the checks. A part that does not exist is no link: a missing program is
// told by the check that this is the installed copy.
Result<void> check_no_links(const std::filesystem::path& program) {
  for (std::filesystem::path p = program; p.has_relative_path(); p = p.parent_path()) {
    Result<bool> link = platform::fs::is_link(p);
    if (!link) return fail(std::move(link.error()).context("look at " + p.string()));
    if (*link) return fail(p.string() + " is a link or junction");
  }
  return {};
}

bool same_program(const std::filesystem::path& running, const std::filesystem::path& expected) {
  std::error_code e1, e2;
  std::filesystem::path a = std::filesystem::canonical(running, e1);
  std::filesystem::path b = std::filesystem::canonical(expected, e2);
  if (e1 || e2) return false;
  return std::equal(a.begin(), a.end(), b.begin(), b.end()) &&
         text::iequals_ascii(running.filename().string(), kProgramFile);
}

// How long a stop of the service may take: its own stop limit, which its manager enforces, and
// the margin beyond it.
std::chrono::milliseconds stop_wait(const Context& ctx) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(run::longest_stop()) +
         ctx.stop_margin;
}

// The icon's machine-wide login entry, which starts the installed program's tray at every login.
Result<void> write_icon_entry(Context& ctx) {
  if (auto written =
          platform::autostart::write_entry(ctx.system_autostart_dir, installed_exe_path(ctx));
      !written) {
    return fail("write the icon's login entry: " + written.error().to_string());
  }
  return {};
}

// Installed to start with the system, the service has the icon's login entry beside it: the
// window's switch then says truly that both start by themselves, as `autostart on` leaves them.
// Where the service starts by hand (switched so, or a manager that starts nothing at boot) none is
// added; one already there stays, as a person's choice.
Result<void> add_icon_entry(Context& ctx) {
  if (autostart_off_exists(ctx.default_state)) return {};
  auto status = ctx.manager().query(name());
  if (status && !status->can_start_by_itself) return {};
  return write_icon_entry(ctx);
}

// What is left to do after `install` for a service in the state `given`, said only where true.
std::string next_step(Context& ctx, const std::optional<ps::ServiceStatus>& given) {
  const std::string self = self_command_of(ctx.program);
  if (given && given->pid != 0) {
    return fmt::format(". It runs the program it started with until `{0} stop` and `{0} start`.",
                       self);
  }
  if (given && given->state == ps::ServiceState::Starting) {
    return ". Its service manager is about to start it again.";
  }
  auto links = files::list_binding_dirs(ctx.default_state);
  if (links && !links->empty()) return fmt::format(". Run `{} start`.", self);
  return fmt::format(". Enrol, then run `{} start`.", self);
}

}  // namespace

std::optional<std::string> service_trouble(const std::filesystem::path& state_dir,
                                           const ps::ServiceStatus& s) {
  const auto t = system::trouble(state_dir, s);
  if (!t) return std::nullopt;
  if (t->kind == system::Trouble::Kind::KeptOut) return "cannot start: " + t->cause;
  if (!t->cause.empty()) return "failed: " + t->cause + "; it is started again shortly";
  if (!t->error_log.empty()) {
    return fmt::format("failed; {}; it is started again shortly",
                       system::error_log_text(t->error_log));
  }
  return "failed; it is started again shortly";
}

ps::ServiceManager& Context::manager() {
  if (!manager_) manager_ = make_manager();
  return *manager_;
}

system::ServiceControl Context::service_control() {
  // The context owns the manager and outlives every use of the control it hands out.
  system::ServiceControl c;
  c.manager = std::shared_ptr<ps::ServiceManager>(std::shared_ptr<void>(), &manager());
  c.waits = waits;
  c.state_dir = default_state.dir;
  c.program = self_command_of(program);
  return c;
}

std::filesystem::path installed_exe_path(const Context& ctx) {
  return ctx.install_dir / kProgramFile;
}

bool service_running(Context& ctx) {
  auto s = ctx.manager().query(name());
  return s && s->state == ps::ServiceState::Running;
}

bool is_machine_state_dir(const Context& ctx, const files::BindingPaths& state) {
  if (state.dir == ctx.default_state.dir) return true;
  std::error_code ec;
  return std::filesystem::equivalent(state.dir, ctx.default_state.dir, ec) && !ec;
}

Result<void> install_command(const InstallArgs& args, Context& ctx) {
  using service::AfterInstall;
  // A service that runs keeps serving on the program it started with: the installed one runs
  // only after a stop and a start, which an update does not force on the devices it serves, so
  // the line says so and --start has nothing to start. One that waits to be started again after
  // a failure runs no program; it is stopped first, or its manager would refuse the start.
  auto before = ctx.manager().query(name());
  const bool running = before && before->pid != 0;
  const bool restart =
      args.start && !running && before && before->state != ps::ServiceState::Stopped;
  ZZ_CHECK(service::install(ctx, !args.start || running ? AfterInstall::Nothing
                                 : restart              ? AfterInstall::Restart
                                                        : AfterInstall::Start));
  ZZ_CHECK(add_icon_entry(ctx));
  if (!args.start || running) return {};
  if (restart) {
    ZZ_CHECK(control(ctx, kStop));
    ZZ_CHECK_CTX(
        system::wait_for_state(ctx.service_control(), ps::ServiceState::Stopped, stop_wait(ctx)),
        "stop the service that waits to be started again");
  }
  return service::start(ctx);
}

Result<void> start_command(Context& ctx) { return service::start(ctx); }

Result<void> stop_command(Context& ctx) {
  ZZ_CHECK(control(ctx, kStop));
  // Done once the service has ended, as systemctl's stop is: an update's `stop`, then `start`,
  // relies on it. Its manager ends one that outlasts its stop limit; one that outlasts that too
  // is said to run still.
  return with_context(
      system::wait_for_state(ctx.service_control(), ps::ServiceState::Stopped, stop_wait(ctx)),
      kStop.doing);
}

Result<void> uninstall_command(Context& ctx) {
  ZZ_CHECK(open_manager(ctx));
  ps::ServiceManager& m = ctx.manager();
  ZZ_TRY(ps::ServiceStatus status, m.query(name()));

  std::unique_ptr<ps::ServiceProcess> process;
  if (status.pid != 0) {
    auto opened = m.open_process(status.pid);
    if (opened) {
      process = std::move(*opened);
    } else {
      *ctx.console.err << fmt::format(
          "Could not open the service process {} (error {}); not waiting for it to exit.\n",
          status.pid, ps::os_code_of(opened.error()));
    }
  }

  if (status.state != ps::ServiceState::Stopped) {
    // A refused stop is seen in the polls below.
    (void)m.stop(name());
    for (int i = 0; i < ctx.uninstall.polls; ++i) {
      ZZ_TRY(ps::ServiceStatus now, m.query(name()));
      if (now.state == ps::ServiceState::Stopped) break;
      ctx.waits.clock.sleep(ctx.uninstall.poll_pause);
    }
  }

  if (process && !process->wait_exit(ctx.uninstall.exit_wait)) {
    auto killed = process->kill();
    if (killed) {
      *ctx.console.err
          << "The service process did not exit; ending it so its files can be removed.\n";
      process->wait_exit(ctx.uninstall.kill_wait);
    } else {
      *ctx.console.err << fmt::format(
          "The service process did not exit and cannot be ended from here (error {}); its files "
          "may stay until a reboot.\n",
          ps::os_code_of(killed.error()));
    }
  }

  ZZ_CHECK(m.remove(name()));
  *ctx.console.out << "Service removed. The state directory was left in place.\n";
  return {};
}

Result<void> autostart_command(const AutostartArgs& args, Context& ctx) {
  bool off = args.state == OnOff::Off;
  const files::BindingPaths& state = ctx.default_state;
  ZZ_CHECK(take_back_state_dir(ctx, state));
  bool was_off = autostart_off_exists(state);
  ZZ_CHECK(files::set_autostart_off(state.dir, off));
  if (auto installed = service::install(ctx); !installed) {
    // The marker and the service's start type go together: put the marker back. Should that
    // fail too, the registration's error is still the one to report.
    (void)files::set_autostart_off(state.dir, was_off);
    return installed;
  }
  if (off) {
    // An entry that is not there is no error.
    (void)platform::autostart::remove_entry(ctx.system_autostart_dir);
    return {};
  }
  return write_icon_entry(ctx);
}

}  // namespace zodazador::main

namespace zodazador::service {

// The registration is made from the console's context and the helpers above.
using namespace zodazador::main;

Result<void> install(main::Context& ctx, AfterInstall after) {
  if (!ctx.program) return fail("find this executable");
  std::filesystem::path expected = installed_exe_path(ctx);
  ZZ_CHECK_CTX(check_no_links(expected), "refusing to register a service below a link");
  if (!same_program(*ctx.program, expected)) {
    return fail(fmt::format(
        "ZODAZador runs as a service only from {}; install it there as root with `cmake --install "
        "<build folder>` (this copy is {})",
        expected.string(), ctx.program->string()));
  }
  ZZ_CHECK(open_manager(ctx));
  ZZ_CHECK(ctx.ensure_account());
  ZZ_CHECK(take_back_state_dir(ctx, ctx.default_state));

  ps::ServiceConfig config;
  config.name = name();
  config.display_name = kServiceDisplayName;
  config.description = kServiceDescription;
  config.program = expected;
  config.arguments = {"service"};
  config.account = kServiceAccount;
  // The link pipe's socket folder, /run/zodazador.
  config.runtime_dir = kServiceName;
  config.state_dir = ctx.default_state.root;
  // The manager must not end a stop that the runtime may still be working through.
  config.stop_limit = run::longest_stop();
  config.start_type =
      autostart_off_exists(ctx.default_state) ? ps::StartType::OnDemand : ps::StartType::Automatic;
  ZZ_CHECK_CTX(ctx.manager().create_or_configure(config), "update the service");

  // Said as the manager will do it, which is not always what was registered: the own service
  // manager starts the service only when asked.
  ps::ServiceStatus given;
  given.start_type = config.start_type;
  auto status = ctx.manager().query(name());
  if (status) given = *status;
  std::string start =
      given.start_type == ps::StartType::Automatic ? "auto-start" : "started by hand";
  std::string next;
  switch (after) {
    case AfterInstall::Start:
      next = "; starting it.";
      break;
    case AfterInstall::Restart:
      next = "; stopping it as it waits to be started again after a failure, and starting it.";
      break;
    case AfterInstall::Nothing:
      next = next_step(ctx, status ? std::optional(*status) : std::nullopt);
      break;
  }
  *ctx.console.out << fmt::format("Service {} installed ({}, user {}){}\n", kServiceLabel, start,
                                  kServiceAccount, next);
  if (!given.can_start_by_itself) {
    *ctx.console.err << "Without systemd this computer does not start the service with the "
                        "system: it starts when asked, and again after it fails.\n";
  }
  return {};
}

Result<void> start(main::Context& ctx) {
  // The console's start asks strictly (a service that runs is refused, with its reason to the
  // user), then waits as every start does. One that waits to be started again after a failure
  // is started now, and this start is judged.
  ZZ_CHECK(main::control(ctx, main::kStart));
  ZZ_CHECK(system::wait_until_serving(ctx.service_control()));
  return {};
}

}  // namespace zodazador::service
