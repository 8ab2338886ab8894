#include "tray/src/system/elevated.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/src/process.hpp"
#include "testing/support/env.hpp"
#include "testing/support/fake_service_manager.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/app/removal.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/src/system/repair.hpp"
#include "tray/src/system/service_facts.hpp"
#include "tray/tests/worker_fixture.hpp"

namespace zodazador::system {
namespace {

using Json = nlohmann::json;
using app::Lang;
using namespace std::chrono_literals;
namespace ps = platform::service;

// Stands for pkexec: runs the command directly, as the permission had been given.
Result<uint32_t> run_directly(const std::vector<std::string>& argv) {
  ZZ_TRY(platform::ToolOutput ran, platform::run_tool(argv));
  return ran.exit_code < 0 ? kFailedWait : static_cast<uint32_t>(ran.exit_code);
}

// A console command that writes its arguments, one a line, next to itself and exits with `code`
// (126 and 127 are what pkexec itself answers for a dismissed or refused permission).
class FakeAgent {
 public:
  explicit FakeAgent(int code) : program_(dir_.path() / "zodazador-agent") {
    std::ofstream(program_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit " << code
                            << "\n";
    ::chmod(program_.c_str(), 0755);
  }
  Elevation elevation() const {
    return {[p = program_]() -> std::optional<std::filesystem::path> { return p; }, run_directly};
  }
  std::optional<std::string> args() const {
    std::ifstream in(program_.string() + ".args");
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::filesystem::path& program() const { return program_; }

 private:
  test::TempDir dir_;
  std::filesystem::path program_;
};

TEST(RunElevated, JudgedByTheExitCode) {
  struct Case {
    int code;
    ElevatedStart::Kind kind;
  };
  for (Case c :
       {Case{0, ElevatedStart::Kind::Started}, Case{3, ElevatedStart::Kind::Started},
        Case{126, ElevatedStart::Kind::Cancelled}, Case{127, ElevatedStart::Kind::Failed}}) {
    FakeAgent agent(c.code);
    ElevatedStart got = run_elevated(agent.program(), {"unlink", "abc"}, run_directly);
    EXPECT_EQ(got.kind, c.kind) << c.code;
    if (c.kind == ElevatedStart::Kind::Started) {
      EXPECT_EQ(wait_exit_code(got), static_cast<uint32_t>(c.code));
    }
    EXPECT_EQ(agent.args(), "unlink\nabc\n");
  }
}

TEST(RunElevated, ArgumentsThatNeedQuotingStartNothing) {
  for (std::string bad : {"", "C:\\Program Files", "say\"hi\""}) {
    FakeAgent agent(0);
    ElevatedStart got = run_elevated(agent.program(), {"unlink", bad}, run_directly);
    EXPECT_EQ(got.kind, ElevatedStart::Kind::Failed);
    EXPECT_EQ(got.text, "an argument needs quoting");
    EXPECT_FALSE(agent.args()) << "started with " << bad;
  }
}

TEST(RunElevated, AProgramThatCannotStartFails) {
  test::TempDir dir;
  ElevatedStart got = run_elevated(dir.path() / "absent", {"install"}, run_directly);
  EXPECT_EQ(got.kind, ElevatedStart::Kind::Failed);
  EXPECT_THAT(got.text, testing::HasSubstr("(os error 2)"));
}

// A "pkexec" earlier in PATH is the user's program, not the system's: the elevated run never
// reaches it, whatever PATH says.
TEST(RunElevated, PkexecIsNeverTakenFromPath) {
  test::TempDir bin;
  const std::filesystem::path impostor = bin.path() / "pkexec";
  std::ofstream(impostor) << "#!/bin/sh\ntouch \"$0.ran\"\nexit 0\n";
  ::chmod(impostor.c_str(), 0755);
  test::ScopedEnv env;
  env.set("PATH", bin.path().string() + ":/usr/bin:/bin");
  (void)pkexec_runner()({"/bin/true"});
  EXPECT_FALSE(std::filesystem::exists(impostor.string() + ".ran"));

  // The path given is the one run.
  auto ran = pkexec_runner(impostor)({"/bin/true"});
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(*ran, 0u);
  EXPECT_TRUE(std::filesystem::exists(impostor.string() + ".ran"));
}

// Through the real runner, with a stand-in pkexec that runs the command as it is: a command that
// a signal ended did not succeed, whatever exit code the signal left behind.
TEST(PkexecRunner, ACommandEndedByASignalFails) {
  test::TempDir bin;
  const std::filesystem::path pkexec = bin.path() / "pkexec";
  std::ofstream(pkexec) << "#!/bin/sh\nexec \"$@\"\n";
  ::chmod(pkexec.c_str(), 0755);
  struct Row {
    std::string body;  // of the command
    std::optional<std::string> error;
  };
  for (const Row& row : {Row{"exit 0", std::nullopt}, Row{"exit 3", "zodazador exit code 3"},
                         Row{"kill -KILL $$", exit_code_text(kFailedWait)}}) {
    const std::filesystem::path agent = bin.path() / "zodazador-agent";
    std::ofstream(agent) << "#!/bin/sh\n" << row.body << "\n";
    ::chmod(agent.c_str(), 0755);
    Elevation elevation{[&]() -> std::optional<std::filesystem::path> { return agent; },
                        pkexec_runner(pkexec)};
    auto ran = run_agent_elevated({"install"}, Lang::En, elevation);
    EXPECT_EQ(ran ? std::nullopt : std::optional(ran.error().to_string()), row.error) << row.body;
  }
}

TEST(AgentProgram, TheAgentSiblingOnlyForTheExactName) {
  test::TempDir dir;
  auto touch = [&](const char* name) { std::ofstream(dir.path() / name) << ""; };
  touch("zodazador");
  touch("ZODAZador");
  touch("other");
  EXPECT_EQ(agent_program(dir.path() / "zodazador"), dir.path() / "zodazador");
  touch("zodazador-agent");
  EXPECT_EQ(agent_program(dir.path() / "zodazador"), dir.path() / "zodazador-agent");
  EXPECT_EQ(agent_program(dir.path() / "ZODAZador"), dir.path() / "ZODAZador");
  EXPECT_EQ(agent_program(dir.path() / "other"), dir.path() / "other");
  EXPECT_EQ(agent_program(std::nullopt), std::nullopt);
  EXPECT_TRUE(agent_program());
}

TEST(RunAgentElevated, DoneOrTheWindowsText) {
  EXPECT_TRUE(run_agent_elevated({"install", "--start"}, Lang::En, FakeAgent(0).elevation()));
  EXPECT_EQ(run_agent_elevated({"install"}, Lang::En, FakeAgent(2).elevation()).error().to_string(),
            "zodazador exit code 2");
  EXPECT_EQ(
      run_agent_elevated({"install"}, Lang::En, FakeAgent(126).elevation()).error().to_string(),
      app::translate(Lang::En, "err.cancelled_uac"));
  Elevation none{[] { return std::optional<std::filesystem::path>(); }, run_directly};
  EXPECT_EQ(run_agent_elevated({"install"}, Lang::En, none).error().to_string(),
            app::translate(Lang::En, "err.agent_missing"));
}

// The removal of a live link, by what `unlink` answered.
TEST(RemoveLinkElevated, OutcomeByExitCode) {
  const std::string id(64, 'c');
  const Lang en = Lang::En;
  struct Case {
    int code;
    Json done;
  };
  for (const Case& c :
       {Case{0, ipc::out::enrol_done(true, app::translate(en, "link.removed"), "", true)},
        Case{3, ipc::out::enrol_done(true, app::translate(en, "link.removed"),
                                     app::translate(en, "link.removed.portal"), true)},
        Case{1, ipc::removal_outcome(
                    app::translate_fill(en, "link.remove.failed", "zodazador exit code 1", ""))},
        Case{126, ipc::removal_outcome(app::translate(en, "err.cancelled_uac"))}}) {
    FakeAgent agent(c.code);
    test::EventRecorder events;
    app::remove_link_elevated(events.proxy(), id, en, agent.elevation());
    EXPECT_EQ(agent.args(), "unlink\n" + id + "\n");
    auto pages = events.pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0], ipc::out::enrol_busy(app::translate(en, "link.removing"), false));
    EXPECT_EQ(pages[1], c.done) << c.code;
    EXPECT_EQ(pages[1]["removed"], true);
    EXPECT_TRUE(std::holds_alternative<app::event::Refresh>(events.events().back()));
  }
}

// A machine without pkexec: no administrator prompt can be shown, so the window says that and
// gives the command to run as root, for the repair and for the removal of a live link alike.
TEST(RunAgentElevated, WithoutPkexecTheWindowGivesTheCommandToRunAsRoot) {
  test::TempDir no_pkexec_here;
  FakeAgent agent(0);
  const Elevation elevation{[&] { return std::optional<std::filesystem::path>(agent.program()); },
                            pkexec_runner(no_pkexec_here.path() / "pkexec")};
  // The installed program, not the copy the window runs from: a copy is refused the service's
  // work.
  const std::string program = installed_program().string();

  test::EventRecorder fixing;
  fix(ipc::FixAction::Install, Lang::En, fixing.proxy(), ServiceControl{}, elevation);
  ASSERT_EQ(fixing.pages().size(), 2u);
  EXPECT_EQ(fixing.pages()[1],
            ipc::out::fix(
                false, false,
                app::translate_fill(Lang::En, "svc.fix.failed",
                                    app::translate_fill(Lang::En, "err.no_elevation",
                                                        "sudo " + program + " install --start"))));

  const std::string id(64, 'c');
  test::EventRecorder removing;
  app::remove_link_elevated(removing.proxy(), id, Lang::En, elevation);
  ASSERT_EQ(removing.pages().size(), 2u);
  EXPECT_EQ(removing.pages()[1],
            ipc::removal_outcome(app::translate_fill(Lang::En, "err.no_elevation",
                                                     "sudo " + program + " unlink " + id)));
  EXPECT_FALSE(agent.args()) << "nothing ran";
  for (Lang lang : app::kLangs) {
    EXPECT_THAT(app::translate(lang, "err.no_elevation"), testing::HasSubstr("root"));
  }
}

class Repair : public testing::Test {
 protected:
  Repair() {
    control_.manager = std::make_shared<test::FakeServiceManager>(services_);
    control_.waits.clock.now = [this] {
      return std::chrono::steady_clock::time_point{} + elapsed_;
    };
    control_.waits.clock.sleep = [this](std::chrono::milliseconds d) { elapsed_ += d; };
    // A started service takes the machine's state directory, as this process.
    control_.state_dir = state_.path();
    services_->start_pid = getpid();
    services_->on_start = [this](test::FakeServices::Service& s) {
      if (keeps_out_) {
        s.state = ps::ServiceState::Starting;
        s.pid = 0;
        return;
      }
      auto lock = files::hold_agent_lock(state_.path(), files::AgentRole::Service);
      ASSERT_TRUE(lock) << lock.error().to_string();
      serving_ = std::move(*lock);
    };
  }
  void install(ps::ServiceState state) {
    ps::ServiceConfig config;
    config.name = std::string(kServiceName);
    services_->services.push_back({config, state, state == ps::ServiceState::Running ? 77 : 0});
  }
  // The page's fix messages and whether a Refresh came last.
  std::vector<Json> fix(ipc::FixAction action, int agent_code = 0) {
    FakeAgent agent(agent_code);
    test::EventRecorder events;
    system::fix(action, Lang::En, events.proxy(), control_, agent.elevation());
    EXPECT_TRUE(std::holds_alternative<app::event::Refresh>(events.events().back()));
    return events.pages();
  }
  Json failed(std::string_view why) {
    return ipc::out::fix(false, false, app::translate_fill(Lang::En, "svc.fix.failed", why, ""));
  }

  std::shared_ptr<test::FakeServices> services_ = std::make_shared<test::FakeServices>();
  ServiceControl control_;
  std::chrono::milliseconds elapsed_{0};
  test::TempDir state_;
  std::optional<files::AgentLock> serving_;
  bool keeps_out_ = false;  // a started service fails: another agent holds the directory
};

TEST_F(Repair, StartAStoppedService) {
  install(ps::ServiceState::Stopped);
  auto pages = fix(ipc::FixAction::Start);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0], ipc::out::fix(true, false, app::translate(Lang::En, "svc.starting")));
  EXPECT_EQ(pages[1], ipc::out::fix(false, true, app::translate(Lang::En, "svc.fixed")));
  EXPECT_EQ(services_->services[0].state, ps::ServiceState::Running);
}

// The manager starts the service's process, which gives up at once when another agent already
// serves the state directory: the start is told as failed, with why, and the Service tab's row
// tells it too, from the facts read after it, for as long as it stays so.
TEST_F(Repair, AStartKeptOutByAnotherAgentSaysWhichOne) {
  install(ps::ServiceState::Stopped);
  auto foreground = files::hold_agent_lock(state_.path(), files::AgentRole::Foreground);
  ASSERT_TRUE(foreground) << foreground.error().to_string();
  keeps_out_ = true;
  auto pages = fix(ipc::FixAction::Start);
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1], failed("the service cannot start: another agent serves this state "
                             "directory: a foreground run, process " +
                             std::to_string(getpid()) +
                             " (it is tried again until it starts, or until `stop`)"));
  const model::ServiceFacts facts = read_service_facts(control_);
  const auto* installed = facts.get<model::ServiceFacts::Installed>();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->cannot_start,
            "another agent serves this state directory: a foreground run, process " +
                std::to_string(getpid()));
}

TEST_F(Repair, StopAStoppedServiceIsDoneAtOnce) {
  install(ps::ServiceState::Stopped);
  auto pages = fix(ipc::FixAction::Stop);
  EXPECT_EQ(pages.at(0)["message"], app::translate(Lang::En, "svc.stopping"));
  EXPECT_EQ(pages.at(1)["ok"], true);
  EXPECT_EQ(elapsed_, 0ms);
}

TEST_F(Repair, StartWithoutAServiceSaysItIsMissing) {
  auto pages = fix(ipc::FixAction::Start);
  EXPECT_EQ(pages.at(1), failed(app::translate(Lang::En, "err.service_missing")));
}

// A start or stop that the manager refuses this account says it needs an administrator and gives
// the command with the installed program, in the tab and from the menu's stop and quit; a stop
// that fails is no failed repair.
TEST_F(Repair, ARefusedStartOrStopGivesTheCommandToRunAsRoot) {
  const std::string root = "sudo " + installed_program().string();
  const Error denied = ps::service_error(ps::ServiceErrc::AccessDenied, "access is denied");
  install(ps::ServiceState::Running);
  services_->stop_error = denied;
  EXPECT_EQ(
      fix(ipc::FixAction::Stop).at(1),
      ipc::out::fix(false, false, app::translate_fill(Lang::En, "svc.stop.admin", root + " stop")));
  services_->services[0].state = ps::ServiceState::Stopped;
  services_->start_error = denied;
  EXPECT_EQ(fix(ipc::FixAction::Start).at(1),
            ipc::out::fix(false, false,
                          app::translate_fill(Lang::En, "svc.start.admin", root + " start")));

  services_->services[0].state = ps::ServiceState::Running;
  services_->stop_error = denied;
  test::EventRecorder quitting;
  stop_service_and_quit(quitting.proxy(), Lang::En, control_);
  const auto events = quitting.events();
  auto* ask = std::get_if<app::event::AskInPage>(&events.at(0));
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->modal["text"], app::translate_fill(Lang::En, "svc.stop.admin", root + " stop"));

  services_->stop_error = ps::service_error(ps::ServiceErrc::Other, "the manager broke");
  EXPECT_EQ(fix(ipc::FixAction::Stop).at(1)["message"],
            app::translate_fill(Lang::En, "menu.stop.failed", "the manager broke", ""));
  for (Lang lang : app::kLangs) {
    EXPECT_THAT(app::translate(lang, "svc.stop.admin"), testing::HasSubstr("root"));
    EXPECT_THAT(app::translate(lang, "svc.start.admin"), testing::HasSubstr("root"));
  }
}

TEST_F(Repair, InstallRunsTheAgentElevated) {
  EXPECT_EQ(fix(ipc::FixAction::Install, 0).at(1)["ok"], true);
  auto declined = fix(ipc::FixAction::Install, 126);
  EXPECT_EQ(declined.at(0)["message"], app::translate(Lang::En, "enrol.elevating"));
  EXPECT_EQ(declined.at(1)["message"],
            "The fix did not complete: " + app::translate(Lang::En, "err.cancelled_uac"));
  EXPECT_EQ(fix(ipc::FixAction::Install, 1).at(1), failed("zodazador exit code 1"));
}

TEST_F(Repair, StopAndQuit) {
  // Nothing to stop: the tray quits.
  test::EventRecorder missing;
  stop_service_and_quit(missing.proxy(), Lang::En, control_);
  EXPECT_THAT(missing.kinds(),
              testing::ElementsAre(app::TrayEvent(app::event::QuitIcon{}).index()));

  install(ps::ServiceState::Running);
  test::EventRecorder stopped;
  stop_service_and_quit(stopped.proxy(), Lang::En, control_);
  EXPECT_THAT(stopped.kinds(),
              testing::ElementsAre(app::TrayEvent(app::event::QuitIcon{}).index()));
  EXPECT_EQ(services_->services[0].state, ps::ServiceState::Stopped);

  // A service that ignores the stop: after the 30 s wait the tray stays with a notice.
  services_->services[0].state = ps::ServiceState::Running;
  services_->ignores_stop = true;
  elapsed_ = 0ms;
  test::EventRecorder stuck;
  stop_service_and_quit(stuck.proxy(), Lang::En, control_);
  auto events = stuck.events();
  ASSERT_EQ(events.size(), 1u);
  auto* ask = std::get_if<app::event::AskInPage>(&events[0]);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->modal["id"], "notice");
  EXPECT_EQ(ask->modal["title"], "ZODAZador");
  EXPECT_EQ(ask->modal["ok"], app::translate(Lang::En, "common.ok"));
  EXPECT_EQ(ask->modal["text"],
            app::translate_fill(Lang::En, "menu.stop.failed", "the service is still Running", ""));
  EXPECT_GE(elapsed_, 30s);
}

}  // namespace
}  // namespace zodazador::system
