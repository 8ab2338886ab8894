// The service commands against a service manager in memory.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <fstream>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/run/run_loop.hpp"
#include "agent/src/supervisor/supervisor.hpp"
#include "agent/tests/main_fixture.hpp"
#include "platform/src/service/systemd.hpp"
#include "testing/support/env.hpp"

namespace zodazador::main {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace ps = platform::service;

class ServiceCommands : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    std::filesystem::create_directories(tmp / "opt");
    test::put_file(tmp / "opt" / "zodazador", "program");
    // A started service takes the machine's state directory, as this process; stopped, it gives
    // it back.
    services->start_pid = getpid();
    services->on_start = [this](test::FakeServices::Service&) { serve(); };
    services->on_stop = [this](test::FakeServices::Service&) { serving.reset(); };
  }
  void TearDown() override {
    serving.reset();
    held.reset();
    CommandTest::TearDown();
  }
  // The machine's state directory, held by an agent of this process in `role`.
  std::optional<files::AgentLock> hold(files::AgentRole role) {
    std::filesystem::create_directories(ctx.default_state.dir);
    auto lock = files::hold_agent_lock(ctx.default_state.dir, role);
    EXPECT_TRUE(lock) << lock.error().to_string();
    if (!lock) return std::nullopt;
    return std::move(*lock);
  }
  void serve() { serving = hold(files::AgentRole::Service); }
  std::string installed() const { return (tmp / "opt" / "zodazador").string(); }
  // The line of `install` for a stopped service and a machine without links, or of
  // `install --start` (`starting`), whose start says nothing more when it succeeds.
  std::string install_line(const char* start = "auto-start", bool starting = false) const {
    return std::string("Service ZODAZador installed (") + start + ", user zodazador)" +
           (starting ? "; starting it.\n" : ". Enrol, then run `" + installed() + " start`.\n");
  }
  void running(bool ignores_stop = false) {
    services->services.push_back({config(), ps::ServiceState::Running, 4242});
    services->ignores_stop = ignores_stop;
  }
  ps::ServiceConfig config(ps::StartType start = ps::StartType::Automatic) const {
    return {"zodazador",
            "ZODAZador agent",
            "NAT-traversal tunnels for ZERAR Connection Manager",
            tmp / "opt" / "zodazador",
            {"service"},
            "zodazador",
            start,
            "zodazador",
            tmp / "machine",
            run::longest_stop()};
  }
  bool marker() const { return std::filesystem::exists(tmp / "machine" / "autostart-off"); }
  std::filesystem::path entry() const { return tmp / "xdg-autostart" / "zodazador-tray.desktop"; }

  // The service's process holding the machine's state directory, and another agent holding it.
  std::optional<files::AgentLock> serving, held;
};

TEST_F(ServiceCommands, InstallRegistersTheInstalledProgram) {
  ASSERT_EQ(run({"install"}), 0) << err.str();
  EXPECT_EQ(out.str(), install_line());
  ASSERT_EQ(services->services.size(), 1u);
  EXPECT_EQ(services->services[0].config, config());
  EXPECT_EQ(services->services[0].state, ps::ServiceState::Stopped);
  // The machine's state directory was taken back on the way.
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "machine"));

  // Again, with autostart off: the same registration is updated to start by hand.
  test::put_file(tmp / "machine" / "autostart-off", "");
  out.str("");
  ASSERT_EQ(run({"install"}), 0) << err.str();
  EXPECT_EQ(out.str(), install_line("started by hand"));
  ASSERT_EQ(services->services.size(), 1u);
  EXPECT_EQ(services->services[0].config.start_type, ps::StartType::OnDemand);
}

// The window's switch says "the service and the icon start by themselves" once the service is
// installed to start with the system: install puts the icon's login entry beside it, as
// `autostart on` does. A service started by hand gets none, and leaves one that is there.
TEST_F(ServiceCommands, InstallPutsTheIconsLoginEntryBesideAServiceThatStartsByItself) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    bool autostart_off = false;
    bool starts_only_when_asked = false;
    bool entry_before = false;
    bool entry_after;
  };
  const Row rows[] = {
      {"install", {"install"}, false, false, false, true},
      {"install --start", {"install", "--start"}, false, false, false, true},
      {"autostart switched off", {"install", "--start"}, true, false, false, false},
      {"switched off, an entry of the person's own", {"install"}, true, false, true, true},
      {"a manager that starts nothing at boot", {"install", "--start"}, false, true, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    services->services.clear();
    serving.reset();
    services->starts_only_when_asked = row.starts_only_when_asked;
    std::filesystem::remove_all(tmp / "xdg-autostart");
    std::filesystem::create_directories(tmp / "machine");
    ASSERT_TRUE(files::set_marker(tmp / "machine", files::kAutostartOffMarker, row.autostart_off));
    if (row.entry_before) {
      std::filesystem::create_directories(entry().parent_path());
      test::put_file(entry(), "[Desktop Entry]\n");
    }
    out.str("");
    err.str("");
    ASSERT_EQ(run(row.args), 0) << err.str();
    EXPECT_EQ(std::filesystem::exists(entry()), row.entry_after);
    if (row.entry_after && !row.entry_before) {
      EXPECT_THAT(test::get_file(entry()), HasSubstr("\nExec=\"" + installed() + "\"\n"));
    }
  }
  // An entry that cannot be written is the command's error, after the registration.
  services->services.clear();
  services->starts_only_when_asked = false;
  ASSERT_TRUE(files::set_marker(tmp / "machine", files::kAutostartOffMarker, false));
  std::filesystem::remove_all(tmp / "xdg-autostart");
  test::put_file(tmp / "xdg-autostart", "");
  err.str("");
  EXPECT_EQ(run({"install"}), 1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("error: write the icon's login entry: "));
  EXPECT_EQ(services->services.size(), 1u);
}

// Where the manager starts the service only when asked (no systemd), install says so: what is
// printed is what this machine will do, not what was registered.
TEST_F(ServiceCommands, InstallSaysHowTheManagerReallyStartsTheService) {
  services->starts_only_when_asked = true;
  ASSERT_EQ(run({"install", "--start"}), 0) << err.str();
  EXPECT_EQ(out.str(), install_line("started by hand", true));
  EXPECT_EQ(err.str(),
            "Without systemd this computer does not start the service with the system: it "
            "starts when asked, and again after it fails.\n");
  EXPECT_EQ(services->services.at(0).config.start_type, ps::StartType::Automatic);
  EXPECT_EQ(services->services.at(0).state, ps::ServiceState::Running);
}

// `install --start` leaves a service that runs its program (the devices it serves are not cut
// off by an update; the line says what runs), starts one that is stopped or not yet registered,
// and stops first only one that waits to be started again after a failure, whose manager would
// refuse the start.
TEST_F(ServiceCommands, InstallWithStartStopsOnlyAServiceThatWaitsAfterAFailure) {
  const std::string installed_line = "Service ZODAZador installed (auto-start, user zodazador)";
  struct Row {
    const char* name;
    std::optional<ps::ServiceState> state;  // none: not registered yet
    pid_t pid;
    std::string line;
    bool stopped;
  };
  const Row rows[] = {
      {"not registered", std::nullopt, 0, installed_line + "; starting it.\n", false},
      {"stopped", ps::ServiceState::Stopped, 0, installed_line + "; starting it.\n", false},
      {"running", ps::ServiceState::Running, 4242,
       installed_line + ". It runs the program it started with until `" + installed() +
           " stop` and `" + installed() + " start`.\n",
       false},
      {"waiting after a failure", ps::ServiceState::Starting, 0,
       installed_line +
           "; stopping it as it waits to be started again after a failure, and starting it.\n",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    serving.reset();
    services->services.clear();
    if (row.state) services->services.push_back({config(), *row.state, row.pid});
    services->calls.clear();
    out.str("");
    err.str("");
    ASSERT_EQ(run({"install", "--start"}), 0) << err.str();
    EXPECT_EQ(out.str(), row.line);
    EXPECT_EQ(err.str(), "");
    const auto& calls = services->calls;
    const auto stop = std::find(calls.begin(), calls.end(), "stop zodazador");
    EXPECT_EQ(stop != calls.end(), row.stopped);
    if (row.stopped) {
      EXPECT_NE(std::find(stop, calls.end(), "start zodazador"), calls.end());
    }
    EXPECT_EQ(services->services.at(0).state, ps::ServiceState::Running);
    if (row.pid != 0) {
      EXPECT_EQ(services->services.at(0).pid, row.pid);
    }
  }
}

// Without --start the line ends with what is still to do for the service as it is: enrol and
// start it, only start it, or, running, stop and start it for a newly installed program.
TEST_F(ServiceCommands, InstallSaysWhatIsLeftForTheServiceAsItIs) {
  const std::string start = "`" + installed() + " start`";
  struct Row {
    const char* name;
    bool linked;
    ps::ServiceState state;
    std::string next;
  };
  for (const Row& row : {
           Row{"stopped, no link", false, ps::ServiceState::Stopped,
               ". Enrol, then run " + start + "."},
           Row{"stopped, linked", true, ps::ServiceState::Stopped, ". Run " + start + "."},
           Row{"failed, to be started again", true, ps::ServiceState::Starting,
               ". Its service manager is about to start it again."},
           Row{"running, linked", true, ps::ServiceState::Running,
               ". It runs the program it started with until `" + installed() + " stop` and " +
                   start + "."},
       }) {
    SCOPED_TRACE(row.name);
    services->services.clear();
    services->services.push_back(
        {config(), row.state, row.state == ps::ServiceState::Running ? 4242 : 0});
    std::filesystem::remove_all(tmp / "machine" / "links");
    if (row.linked) {
      ctx.default_state = files::BindingPaths{tmp / "machine", tmp / "machine", false};
      state = ctx.default_state;
      add_binding(files::make_key());
    }
    for (const char* command : {"install", "autostart"}) {
      out.str("");
      std::vector<std::string> args{command};
      if (std::string(command) == "autostart") args.push_back("off");
      ASSERT_EQ(run(args), 0) << err.str();
      EXPECT_THAT(out.str(), ::testing::EndsWith(row.next + "\n")) << command;
    }
  }
}

// systemd ends a stop that outlasts the unit's limit. Each of the eight bindings may be inside a
// heartbeat pass of three requests at the portal's full time-out when the stop comes, and they
// stop one after another: the limit covers that, and the unit carries it.
TEST_F(ServiceCommands, InstallGivesAStopTheTimeTheRuntimeMayTake) {
  ASSERT_EQ(run({"install"}), 0) << err.str();
  const ps::ServiceConfig& c = services->services.at(0).config;
  const std::chrono::seconds passes = static_cast<int64_t>(run::kMaxBindings) *
                                      supervisor::kMostRequestsPerPass *
                                      std::chrono::seconds(portal::kDefaultTimeoutSeconds);
  EXPECT_GT(c.stop_limit, passes);
  EXPECT_THAT(ps::format_unit(c),
              HasSubstr(fmt::format("\nTimeoutStopSec={}\n", c.stop_limit.count())));
  EXPECT_EQ(c.state_dir, tmp / "machine");
}

TEST_F(ServiceCommands, InstallRefusals) {
  std::filesystem::create_directories(tmp / "copy");
  test::put_file(tmp / "copy" / "zodazador", "program");
  std::filesystem::create_directories(tmp / "real");
  test::put_file(tmp / "real" / "zodazador", "program");
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  // On Linux the program is put in place by the build's install rule.
  auto only_installed = [&](const std::string& copy) {
    return "error: ZODAZador runs as a service only from " + installed() +
           "; install it there as root with `cmake --install <build folder>` (this copy is " +
           copy + ")\n";
  };
  const Case cases[] = {
      {"a copy elsewhere", [&] { ctx.program = tmp / "copy" / "zodazador"; },
       only_installed((tmp / "copy" / "zodazador").string())},
      {"no program file", [&] { std::filesystem::remove(tmp / "opt" / "zodazador"); },
       only_installed(installed())},
      {"not installed, run from a copy",
       [&] {
         std::filesystem::remove_all(tmp / "opt");
         ctx.program = tmp / "copy" / "zodazador";
       },
       only_installed((tmp / "copy" / "zodazador").string())},
      {"program unknown", [&] { ctx.program.reset(); }, "error: find this executable\n"},
      {"manager refuses",
       [&] {
         services->open_error =
             ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied (os error 13)");
       },
       "error: open the service manager (run as root): access is denied (os error "
       "13)\n"},
      {"install folder is a link",
       [&] {
         std::filesystem::remove_all(tmp / "opt");
         std::filesystem::create_directory_symlink(tmp / "real", tmp / "opt");
       },
       "error: refusing to register a service below a link: " + (tmp / "opt").string() +
           " is a link or junction\n"},
      {"a link below a missing folder",
       [&] {
         std::filesystem::remove_all(tmp / "opt");
         std::filesystem::create_directory_symlink(tmp / "real", tmp / "opt");
         ctx.install_dir = tmp / "opt" / "sub";
       },
       "error: refusing to register a service below a link: " + (tmp / "opt").string() +
           " is a link or junction\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    out.str("");
    err.str("");
    EXPECT_EQ(run({"install"}), 1);
    EXPECT_EQ(err.str(), c.error);
    EXPECT_EQ(out.str(), "");
    EXPECT_THAT(services->services, IsEmpty());
  }
}

TEST_F(ServiceCommands, StartAndStop) {
  EXPECT_EQ(run({"start"}), 1);
  EXPECT_EQ(err.str(), "error: start the service: the service zodazador is not installed\n");
  services->services.push_back({config(), ps::ServiceState::Stopped, 0});
  err.str("");
  // Stopping a stopped service succeeds quietly.
  EXPECT_EQ(run({"stop"}), 0);
  EXPECT_EQ(run({"start"}), 0);
  EXPECT_EQ(services->services[0].state, ps::ServiceState::Running);
  // Started is said by saying nothing.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(run({"start"}), 1);
  EXPECT_EQ(err.str(), "error: start the service: an instance of the service is already running\n");
  err.str("");
  out.str("");
  EXPECT_EQ(run({"stop"}), 0);
  EXPECT_EQ(services->services[0].state, ps::ServiceState::Stopped);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
  services->services.clear();
  EXPECT_EQ(run({"stop"}), 1);
  EXPECT_EQ(err.str(), "error: stop the service: the service zodazador is not installed\n");
}

// `stop` returns once the service has ended, as systemctl's does, waiting up to the service's own
// stop limit (which its manager enforces) and a margin; one that outlasts them is said to run.
TEST_F(ServiceCommands, StopReturnsOnceTheServiceHasEnded) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(run::longest_stop()) + ctx.stop_margin;
  struct Row {
    const char* name;
    std::optional<size_t> ends_at;  // the poll at which it has ended; none: never
    int exit;
    std::string err;
  };
  const Row rows[] = {
      {"at once", 0, 0, ""},
      {"after three polls", 3, 0, ""},
      {"never", std::nullopt, 1, "error: stop the service: the service is still Running\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    services->services.assign(1, {config(), ps::ServiceState::Running, 4242});
    services->ignores_stop = row.ends_at != size_t{0};
    slept.clear();
    ctx.waits.clock.sleep = [&](std::chrono::milliseconds d) {
      slept.push_back(d);
      if (row.ends_at == slept.size()) {
        services->services.at(0).state = ps::ServiceState::Stopped;
        services->services.at(0).pid = 0;
      }
    };
    err.str("");
    EXPECT_EQ(run({"stop"}), row.exit);
    EXPECT_EQ(err.str(), row.err);
    EXPECT_EQ(out.str(), "");
    if (row.ends_at) {
      EXPECT_EQ(slept.size(), *row.ends_at);
    } else {
      std::chrono::milliseconds waited{0};
      for (auto d : slept) waited += d;
      EXPECT_GE(waited, limit);
      EXPECT_LT(waited, limit + ctx.waits.poll * 2);
    }
  }
}

// A start is done once the service's own process holds the machine's state directory; until
// then it waits, whatever the manager says at its first looks (still stopped, or starting with a
// process), and a service that fails or ends on the way is a failed start with its reason: the
// agent that keeps it out, the last line the service wrote where its manager keeps it, or where
// to read it.
TEST_F(ServiceCommands, StartWaitsUntilTheServiceServesOrFails) {
  const std::string again = " (it is tried again until it starts, or until `stop`)\n";
  const std::string pid = std::to_string(getpid());
  struct Row {
    const char* name;
    // What the service does after it was started, and at each poll after.
    std::function<void(test::FakeServices::Service&)> started;
    std::function<void(test::FakeServices::Service&, size_t poll)> polled;
    std::string err;
    size_t polls;
    std::string last_error = "";  // what its manager keeps of its error output
    std::string error_log = "";
    // What the service was doing when `start` was run.
    ps::ServiceState before = ps::ServiceState::Stopped;
  };
  auto fails = [](test::FakeServices::Service& s) {
    s.state = ps::ServiceState::Starting;
    s.pid = 0;
  };
  // Shown whole, its end being what to do.
  const std::string advice(kGivenAwayCause);
  auto serves_at = [&](size_t at) {
    return [&, at](test::FakeServices::Service& s, size_t poll) {
      s.state = ps::ServiceState::Running;
      if (poll == at) serve();
    };
  };
  const Row rows[] = {
      {"takes the directory at the third look", [](auto&) {}, serves_at(2), "", 2},
      {"starting with a process at first", [](auto& s) { s.state = ps::ServiceState::Starting; },
       serves_at(2), "", 2},
      {"still stopped at the first look",
       [](auto& s) {
         s.state = ps::ServiceState::Stopped;
         s.pid = 0;
       },
       [&](auto& s, size_t poll) {
         s.state = ps::ServiceState::Running;
         s.pid = getpid();
         if (poll == 2) serve();
       },
       "", 2},
      {"kept out by a foreground run",
       [&](auto& s) {
         held = hold(files::AgentRole::Foreground);
         fails(s);
       },
       nullptr,
       "error: the service cannot start: another agent serves this state directory: a "
       "foreground run, process " +
           pid + again,
       0},
      {"fails on its own", fails, nullptr, "error: the service failed as it started" + again, 0},
      {"fails, its last line kept", fails, nullptr,
       "error: the service failed as it started: write agent.pid: no space left on device" + again,
       0, "error: service failed: write agent.pid: no space left on device"},
      {"fails, its advice kept", fails, nullptr,
       "error: the service failed as it started: " + advice + again, 0,
       "error: service failed: " + advice},
      {"fails, its output in the journal", fails, nullptr,
       "error: the service failed as it started; as root, `journalctl -u zodazador` shows why" +
           again,
       0, "", "journalctl -u zodazador"},
      // Failed before, and waiting to be started again: started now, and this start is judged,
      // not the failure before it (here its cause, since mended, is still what its manager keeps).
      {"waiting after a failure since mended", [&](auto&) { serve(); }, nullptr, "", 0,
       "error: service failed: " + advice, "", ps::ServiceState::Starting},
      {"waiting after a failure, failing again", fails, nullptr,
       "error: the service failed as it started: write agent.pid: no space left on device" + again,
       0, "error: service failed: write agent.pid: no space left on device", "",
       ps::ServiceState::Starting},
      {"ends after it ran", [](auto&) {},
       [](auto& s, size_t) {
         s.state = ps::ServiceState::Stopped;
         s.pid = 0;
       },
       "error: the service stopped as it started\n", 1},
      {"never takes the directory", [](auto&) {}, nullptr,
       "error: the service is still starting; `" + installed() + " status` shows how it goes on\n",
       100},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    services->services.assign(1, {config(), row.before, 0});
    services->last_error = row.last_error;
    services->error_log = row.error_log;
    held.reset();
    serving.reset();
    slept.clear();
    services->on_start = row.started;
    ctx.waits.clock.sleep = [&](std::chrono::milliseconds d) {
      slept.push_back(d);
      if (row.polled) row.polled(services->services.at(0), slept.size());
    };
    out.str("");
    err.str("");
    EXPECT_EQ(run({"start"}), row.err.empty() ? 0 : 1);
    EXPECT_EQ(err.str(), row.err);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(slept.size(), row.polls);
  }
}

// A user whom the manager refuses hears first that there is no service to start or stop, and
// otherwise the command to run as root: the same whether the own service manager refuses them at
// the door or systemd refuses the start or stop itself, with its text over two lines.
TEST_F(ServiceCommands, AsARefusedUserStartAndStopSayHowToRunThemAsRoot) {
  const Error denied =
      ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied (os error 13)");
  const Error polkit = ps::service_error(
      ps::ServiceErrc::AccessDenied,
      "Failed to stop zodazador.service: Access denied\nSee system logs and 'systemctl status "
      "zodazador.service' for details.");
  for (const char* command : {"start", "stop"}) {
    for (bool at_open : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, refused {}", command, at_open ? "at the door" : "the call"));
      std::optional<Error>& refusal = at_open                          ? services->open_error
                                      : std::string(command) == "stop" ? services->stop_error
                                                                       : services->start_error;
      services->services.clear();
      refusal = at_open ? denied : polkit;
      err.str("");
      EXPECT_EQ(run({command}), 1);
      EXPECT_EQ(
          err.str(),
          fmt::format("error: {} the service: the service zodazador is not installed\n", command));
      services->services.push_back({config(), ps::ServiceState::Running, 4242});
      if (std::string(command) == "start") services->services[0].state = ps::ServiceState::Stopped;
      refusal = at_open ? denied : polkit;
      err.str("");
      EXPECT_EQ(run({command}), 1);
      EXPECT_EQ(err.str(),
                fmt::format("error: this account may not {0} the service; run it as root: sudo "
                            "{1} {0}\n",
                            command, installed()));
      refusal.reset();
    }
  }
}

TEST_F(ServiceCommands, UninstallPaths) {
  const std::string removed = "Service removed. The state directory was left in place.\n";
  const std::string killing =
      "The service process did not exit; ending it so its files can be removed.\n";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> calls;
    std::string err;
    size_t polls;
  };
  const Case cases[] = {
      {"stopped",
       [&] {
         services->services.push_back({config(), ps::ServiceState::Stopped, 0});
       },
       {"open", "query zodazador", "remove zodazador"},
       "",
       0},
      {"running, stops when asked",
       [&] { running(); },
       {"open", "query zodazador", "open_process 4242", "stop zodazador", "query zodazador", "wait",
        "remove zodazador"},
       "",
       0},
      {"running, ignores the stop", [&] { running(true); }, {}, killing, 150},
      {"process cannot be opened",
       [&] {
         running();
         services->open_process_error = ps::service_os_error(EPERM);
       },
       {"open", "query zodazador", "open_process 4242", "stop zodazador", "query zodazador",
        "remove zodazador"},
       "Could not open the service process 4242 (error 1); not waiting for it to exit.\n",
       0},
      {"process cannot be ended",
       [&] {
         running(true);
         services->kill_error = ps::service_os_error(EPERM);
       },
       {},
       "The service process did not exit and cannot be ended from here (error 1); its files may "
       "stay until a reboot.\n",
       150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    services = std::make_shared<test::FakeServices>();
    ctx = Context();
    SetUp();
    slept.clear();
    c.arrange();
    out.str("");
    err.str("");
    ASSERT_EQ(run({"uninstall"}), 0) << err.str();
    EXPECT_EQ(out.str(), removed);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_THAT(services->services, IsEmpty());
    if (!c.calls.empty()) {
      EXPECT_EQ(services->calls, c.calls);
    }
    EXPECT_EQ(slept.size(), c.polls);
    if (c.polls > 0) {
      EXPECT_EQ(std::count(services->calls.begin(), services->calls.end(), "query zodazador"), 151);
      EXPECT_EQ(services->waits.front(), std::chrono::milliseconds(10'000));
    }
  }
  EXPECT_EQ(services->waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10'000)}));
}

TEST_F(ServiceCommands, UninstallFailures) {
  EXPECT_EQ(run({"uninstall"}), 1);
  EXPECT_EQ(err.str(), "error: the service zodazador is not installed\n");
  // The manager would not remove it: nothing says it was.
  services->services.push_back({config(), ps::ServiceState::Stopped, 0});
  services->remove_error = ps::service_os_error(EIO);
  err.str("");
  EXPECT_EQ(run({"uninstall"}), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(err.str(), ::testing::StartsWith("error: "));
  EXPECT_EQ(services->services.size(), 1u);
  err.str("");
  services->open_error =
      ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied (os error 13)");
  EXPECT_EQ(run({"uninstall"}), 1);
  EXPECT_EQ(err.str(),
            "error: open the service manager (run as root): access is denied (os error "
            "13)\n");
}

TEST_F(ServiceCommands, AutostartOffAndOn) {
  ASSERT_EQ(run({"autostart", "on"}), 0) << err.str();
  EXPECT_EQ(out.str(), install_line());
  EXPECT_FALSE(marker());
  std::string entry_text = test::get_file(entry());
  EXPECT_THAT(entry_text, HasSubstr("\nName=ZODAZador Tray\n"));
  EXPECT_THAT(entry_text, HasSubstr("\nExec=\"" + installed() + "\"\n"));

  out.str("");
  ASSERT_EQ(run({"autostart", "off"}), 0) << err.str();
  EXPECT_EQ(out.str(), install_line("started by hand"));
  EXPECT_TRUE(marker());
  EXPECT_EQ(services->services.at(0).config.start_type, ps::StartType::OnDemand);
  EXPECT_FALSE(std::filesystem::exists(entry()));
  // Off again, with no entry to remove.
  ASSERT_EQ(run({"autostart", "off"}), 0) << err.str();
}

TEST_F(ServiceCommands, AutostartRollsTheMarkerBackWhenTheRegistrationFails) {
  ASSERT_EQ(run({"autostart", "on"}), 0) << err.str();
  ctx.program = tmp / "elsewhere" / "zodazador";
  err.str("");
  EXPECT_EQ(run({"autostart", "off"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("error: ZODAZador runs as a service only from"));
  EXPECT_FALSE(marker());
  EXPECT_TRUE(std::filesystem::exists(entry()));
  EXPECT_EQ(services->services.at(0).config.start_type, ps::StartType::Automatic);
}

TEST_F(ServiceCommands, AutostartOnWhenTheEntryCannotBeWritten) {
  std::filesystem::create_directories(tmp / "machine");
  test::put_file(tmp / "machine" / "autostart-off", "");
  // A file where the entries' folder belongs.
  test::put_file(tmp / "xdg-autostart", "");
  EXPECT_EQ(run({"autostart", "on"}), 1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("error: write the icon's login entry: "));
  // Marker and start type stay as the registration set them.
  EXPECT_FALSE(marker());
  EXPECT_EQ(services->services.at(0).config.start_type, ps::StartType::Automatic);
}

TEST_F(ServiceCommands, ServiceRoleNeedsTheServiceManager) {
  EXPECT_EQ(run({"service"}), 1);
  EXPECT_EQ(err.str(),
            "error: start the service dispatcher (this command is for the service manager): this "
            "process was not started by the service manager\n");
}

TEST_F(ServiceCommands, ServiceFailsWhenItsStateDirectoryCannotBeMade) {
  env["ZODAZADOR_SERVICE_MANAGER"] = "supervisor";
  test::put_file(tmp / "blocker", "");
  ctx.default_state = files::BindingPaths{tmp / "blocker" / "state", tmp / "blocker" / "state"};
  EXPECT_EQ(run({"service"}), 1);
  EXPECT_THAT(err.str(), ::testing::StartsWith("error: service failed: create "));
  EXPECT_TRUE(logs->contains("service failed: create "));
}

TEST_F(ServiceCommands, SmallCommands) {
  EXPECT_EQ(run({"restart-icons"}), 0);
  EXPECT_EQ(run({"swap-app", "/tmp/a.app"}), 1);
  EXPECT_EQ(err.str(), "error: swap-app does nothing on this computer\n");
}

}  // namespace
}  // namespace zodazador::main

namespace zodazador::main {
namespace {

TEST_F(ServiceCommands, RunInTheForeground) {
  std::optional<AgentRun> ran;
  ctx.run_agent = [&](const AgentRun& r) -> Result<AgentRunOutcome> {
    ran = r;
    return AgentRunOutcome{"Revoked", true};
  };
  ASSERT_EQ(run({"run"}), 0) << err.str();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->state.dir, state.dir);
  EXPECT_TRUE(ran->console);
  EXPECT_FALSE(ran->pipe_portal) << "the console does not serve the link pipe";
  EXPECT_TRUE(std::filesystem::is_directory(state.dir / "Logs"));
  EXPECT_THAT(err.str(), ::testing::StartsWith("zodazador-agent 1.2.3 running, Ctrl+C to stop\n"));
  EXPECT_THAT(err.str(),
              ::testing::EndsWith("This agent was revoked in the portal; its key and state were "
                                  "removed.\n"));
  EXPECT_TRUE(logs->contains("zodazador-agent starting"));
  EXPECT_TRUE(logs->contains("zodazador-agent stopped"));

  ctx.run_agent = [](const AgentRun&) -> Result<AgentRunOutcome> {
    return fail("the agent's run loop is not built yet");
  };
  err.str("");
  EXPECT_EQ(run({"run"}), 1);
  EXPECT_THAT(err.str(), ::testing::EndsWith("error: the agent's run loop is not built yet\n"));
}

// While an agent serves a state directory, a second one on it, service or `run`, is refused
// before it runs anything, and told which agent that is.
TEST_F(ServiceCommands, ASecondAgentOnOneStateDirectoryIsRefused) {
  env["ZODAZADOR_SERVICE_MANAGER"] = "supervisor";
  bool ran = false;
  ctx.run_agent = [&](const AgentRun&) -> Result<AgentRunOutcome> {
    ran = true;
    return AgentRunOutcome{"Stopped", false};
  };
  struct Row {
    std::string command;
    std::filesystem::path dir;
    std::string error;
  };
  const std::string pid = std::to_string(getpid());
  for (const Row& row :
       {Row{"run", state.dir,
            "error: another agent already serves " + state.dir.string() +
                ": the service (process " + pid + ")\n"},
        Row{"service", tmp / "machine",
            "error: service failed: another agent already serves " + (tmp / "machine").string() +
                ": the service (process " + pid + ")\n"}}) {
    SCOPED_TRACE(row.command);
    std::filesystem::create_directories(row.dir);
    std::optional<files::AgentLock> first;
    {
      auto held = files::hold_agent_lock(row.dir, files::AgentRole::Service);
      ASSERT_TRUE(held) << held.error().to_string();
      first.emplace(std::move(*held));
    }
    err.str("");
    EXPECT_EQ(run({row.command}), 1);
    EXPECT_EQ(err.str(), row.error);
    EXPECT_FALSE(ran);
    first.reset();
    EXPECT_EQ(run({row.command}), 0) << err.str();
    EXPECT_TRUE(ran);
    ran = false;
  }
  EXPECT_TRUE(logs->contains("service failed: another agent already serves"));
}

TEST_F(ServiceCommands, ServiceRunsTheLoopOnTheMachinesStateDirectory) {
  env["ZODAZADOR_SERVICE_MANAGER"] = "supervisor";
  std::optional<AgentRun> ran;
  ctx.run_agent = [&](const AgentRun& r) -> Result<AgentRunOutcome> {
    ran = r;
    return AgentRunOutcome{"Stopped", false};
  };
  ASSERT_EQ(run({"service"}), 0) << err.str();
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->state.dir, tmp / "machine");
  EXPECT_FALSE(ran->console);
  EXPECT_EQ(ran->pipe_portal, std::string(portal::kDefaultPortalUrl));
  EXPECT_EQ(out.str() + err.str(), "");
  EXPECT_TRUE(logs->contains("zodazador-agent service starting"));
}

}  // namespace
}  // namespace zodazador::main

namespace zodazador::main {
namespace {

TEST_F(ServiceCommands, UnlinkWithoutLinksAsksNoService) {
  EXPECT_EQ(run({"unlink", "--all"}), 0) << err.str();
  EXPECT_EQ(out.str(), "This computer has no links.\n");
  EXPECT_THAT(services->calls, IsEmpty());
  out.str("");
  EXPECT_EQ(run({"unlink", std::string(63, 'a')}), 1);
  EXPECT_THAT(err.str(), HasSubstr("error: not an agent id: " + std::string(63, 'a')));
}

// A person at the console of a machine without the service: the link stays, and what is said
// is that the service is not installed, not that it does not run or that the caller was refused.
TEST_F(ServiceCommands, UnlinkWithoutTheServiceSaysItIsNotInstalled) {
  ctx.default_state = state;  // the machine's state directory, served by the service
  files::TestKey k = files::make_key();
  add_binding(k);
  // Whatever the manager would say to a start by someone who is not root.
  services->start_error = ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied");
  EXPECT_EQ(run({"unlink", k.id}), 1);
  EXPECT_EQ(err.str(), "error: \"office-pc\" (" + k.id +
                           "): the ZODAZador service is not installed, and removing a link "
                           "without it needs administrator / root rights\n");
  EXPECT_TRUE(std::filesystem::exists(state.dir / "links" / k.id));
}

// Under systemd every question to the manager is a systemctl run: one answer serves every link.
TEST_F(ServiceCommands, UnlinkAsksTheServiceManagerOnceForAllLinks) {
  ctx.default_state = state;  // the machine's state directory, served by the service
  services->services.push_back({config(), ps::ServiceState::Stopped, 0});
  for (int i = 0; i < 2; ++i) add_binding(files::make_key(), 7 + i);
  EXPECT_EQ(run({"unlink", "--all"}), 1);
  EXPECT_THAT(err.str(), HasSubstr("the ZODAZador service is not running"));
  EXPECT_THAT(services->calls, ElementsAre("query zodazador"));
}

// Where systemctl itself fails (no bus to systemd, say), nobody can tell whether the service is
// installed, so nothing says it is missing. Through the real manager, with the test's systemctl
// first in PATH.
TEST_F(ServiceCommands, UnlinkWhereSystemctlFailsDoesNotSayTheServiceIsMissing) {
  ctx.default_state = state;  // the machine's state directory, served by the service
  files::TestKey k = files::make_key();
  add_binding(k);
  std::filesystem::create_directories(tmp / "bin");
  const auto systemctl = tmp / "bin" / "systemctl";
  std::ofstream(systemctl) << "#!/bin/sh\n"
                              "echo 'Failed to connect to bus: No such file or directory' >&2\n"
                              "exit 1\n";
  std::filesystem::permissions(systemctl, std::filesystem::perms(0755));
  test::ScopedEnv path;
  path.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
  ctx.make_manager = [this] {
    return std::make_unique<ps::Systemd>(ps::SystemdPaths{tmp / "units", tmp / "polkit"});
  };
  EXPECT_EQ(run({"unlink", k.id}), 1);
  EXPECT_EQ(err.str(), "error: \"office-pc\" (" + k.id +
                           "): the ZODAZador service is not running, and removing a link "
                           "without it needs administrator / root rights\n");
  EXPECT_TRUE(std::filesystem::exists(state.dir / "links" / k.id));
}

}  // namespace
}  // namespace zodazador::main
