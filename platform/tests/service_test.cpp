// The service managers: the supervisor's files and processes, systemd's unit and status text.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/process.hpp"
#include "platform/src/service/own_manager.hpp"
#include "platform/src/service/systemd.hpp"
#include "testing/support/child.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::platform::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

ServiceConfig config(std::vector<std::string> args = {"service"}) {
  return {"zz-test",
          "ZODAZador agent",
          "NAT-traversal tunnels",
          "/opt/zodazador/zodazador",
          std::move(args),
          "nobody",
          StartType::OnDemand,
          "zz-run",
          {},
          {}};
}

// What callers above branch on: the manager's own refusals by their code, the system's errors by
// their number, a refusal of access under either, whatever context was added on the way.
TEST(ServiceErrors, CodesAndNumbersSurviveContext) {
  struct Row {
    Error error;
    ServiceErrc code;
    int number;
  };
  const Row rows[] = {
      {service_error(ServiceErrc::NotActive, "the service has not been started"),
       ServiceErrc::NotActive, 0},
      {service_os_error(EACCES), ServiceErrc::AccessDenied, EACCES},
      {service_os_error(EPERM), ServiceErrc::AccessDenied, EPERM},
      {service_os_error(ENOENT), ServiceErrc::Other, ENOENT},
      {fs::os_error(EACCES).context("read the registration"), ServiceErrc::AccessDenied, EACCES},
      {Error("no payload"), ServiceErrc::Other, 0},
  };
  for (const Row& row : rows) {
    Error e = Error(row.error).context("start zz-test");
    EXPECT_EQ(code_of(e), row.code) << e.to_string();
    EXPECT_EQ(os_code_of(e), row.number) << e.to_string();
  }
}

constexpr const char* kAnalyze = "/usr/bin/systemd-analyze";

// systemd's exposure rating of the unit `text`, read without a running systemd.
Result<double> systemd_exposure(const std::string& text) {
  test::TempDir dir;
  std::ofstream(dir / "zz-test.service") << text;
  ZZ_TRY(ToolOutput out, run_tool({kAnalyze, "security", "--offline=true", "--no-pager",
                                   (dir / "zz-test.service").string()}));
  constexpr std::string_view kOverall = "Overall exposure level for zz-test.service: ";
  size_t at = out.out.find(kOverall);
  if (at == std::string::npos) return fail("no rating in: " + out.out + out.err);
  return std::stod(out.out.substr(at + kOverall.size()));
}

TEST(Registration, RoundTripsAndRefusesWhatItCannotRead) {
  ServiceConfig c = config({"service", "a b"});
  c.stop_limit = std::chrono::seconds(621);
  auto back = parse_registration(format_registration(c));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
  // One an older version wrote names no stop limit: the manager's default.
  auto older = parse_registration(
      R"({"name":"x","display_name":"","description":"","program":"/p","arguments":[],)"
      R"("account":"a","start_type":"on_demand","runtime_dir":""})");
  ASSERT_TRUE(older) << older.error().to_string();
  EXPECT_EQ(older->stop_limit, std::chrono::seconds(0));
  for (std::string_view bad : {R"({"name": "x"})", "not json",
                               R"({"name":"x","display_name":"","description":"","program":"/p",
                                   "arguments":[],"account":"a","start_type":"sometimes"})",
                               R"({"name":"x","display_name":"","description":"","program":"/p",
                                   "arguments":[],"account":"a","start_type":"on_demand",
                                   "stop_limit":-5})"}) {
    EXPECT_FALSE(parse_registration(bad)) << bad;
  }
}

TEST(Systemd, UnitRunsTheProgramAsTheServiceAccount) {
  ServiceConfig c = config();
  c.program = "/opt/zodazador/zo dazador\"$%";
  c.start_type = StartType::Automatic;
  std::string unit = format_unit(c);
  EXPECT_THAT(unit, HasSubstr("\nExecStart=\"/opt/zodazador/zo dazador\\\"$$%%\" \"service\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nUser=nobody\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestart=on-failure\n"));
  EXPECT_THAT(unit, HasSubstr("\nEnvironment=ZODAZADOR_SERVICE_MANAGER=systemd\n"));
  EXPECT_THAT(unit, HasSubstr("\nWantedBy=multi-user.target\n"));
  EXPECT_THAT(unit, HasSubstr("\nRuntimeDirectory=zz-run\nRuntimeDirectoryMode=0755\n"));
  EXPECT_THAT(format_polkit_rule("zz-test.service"), HasSubstr("== \"zz-test.service\""));
}

// The confinement the unit asks of systemd, rated by systemd's own scale (0 is the most
// confined, 10 none): the service must stay at most 2.0 there.
TEST(Systemd, UnitConfinesTheServiceToItsFolders) {
  ServiceConfig c = config();
  c.state_dir = "/var/lib/zz 50%";
  c.stop_limit = std::chrono::seconds(621);
  std::string unit = format_unit(c);
  EXPECT_THAT(unit, HasSubstr("\nProtectSystem=strict\nReadWritePaths=\"/var/lib/zz 50%%\"\n"));
  EXPECT_THAT(unit, HasSubstr("\nTimeoutStopSec=621\n"));
  EXPECT_THAT(unit, HasSubstr("\nRestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"));
  // Callers of the link pipe keep their real user ids, and /proc/net stays readable.
  for (const char* kept_open : {"PrivateUsers", "ProcSubset", "ProtectProc", "PrivateNetwork"}) {
    EXPECT_THAT(unit, Not(HasSubstr(std::string("\n") + kept_open + "="))) << kept_open;
  }
  // No stop limit and no state folder: the manager's default and nothing to write.
  std::string bare = format_unit(config());
  EXPECT_THAT(bare, Not(HasSubstr("TimeoutStopSec=")));
  EXPECT_THAT(bare, Not(HasSubstr("ReadWritePaths=")));

  if (access(kAnalyze, X_OK) != 0) GTEST_SKIP() << kAnalyze << " is not installed";
  c.state_dir = "/var/lib/zodazador";
  auto exposure = systemd_exposure(format_unit(c));
  ASSERT_TRUE(exposure) << exposure.error().to_string();
  EXPECT_LE(*exposure, 2.0) << format_unit(c);
}

TEST(Systemd, StatusFromSystemctlShow) {
  struct Case {
    std::string output;
    ServiceState state;
    pid_t pid;
    StartType start;
    std::string account;
    bool restarted = false;
  };
  const Case cases[] = {
      {"LoadState=loaded\nActiveState=active\nMainPID=812\n", ServiceState::Running, 812,
       StartType::OnDemand, ""},
      {"ActiveState=inactive\nMainPID=0\nLoadState=loaded\n", ServiceState::Stopped, 0,
       StartType::OnDemand, ""},
      {"LoadState=loaded\nActiveState=failed\nMainPID=0\n", ServiceState::Stopped, 0,
       StartType::OnDemand, ""},
      {"LoadState=loaded\nActiveState=activating\nMainPID=9\n", ServiceState::Starting, 9,
       StartType::OnDemand, ""},
      {"LoadState=loaded\nActiveState=deactivating\nMainPID=9\n", ServiceState::Stopping, 9,
       StartType::OnDemand, ""},
      {"LoadState=loaded\nActiveState=active\nMainPID=5\nUnitFileState=enabled\nUser=zodazador\n",
       ServiceState::Running, 5, StartType::Automatic, "zodazador"},
      {"LoadState=loaded\nActiveState=inactive\nMainPID=0\nUnitFileState=disabled\nUser=\n",
       ServiceState::Stopped, 0, StartType::OnDemand, ""},
      {"LoadState=masked\nActiveState=inactive\nMainPID=0\nUnitFileState=masked\nUser=zz\n",
       ServiceState::Stopped, 0, StartType::Disabled, "zz"},
      // Started again after a failure: the process that runs now may fail as well.
      {"LoadState=loaded\nActiveState=active\nMainPID=7\nNRestarts=3\n", ServiceState::Running, 7,
       StartType::OnDemand, "", true},
      {"LoadState=loaded\nActiveState=active\nMainPID=7\nNRestarts=1\n", ServiceState::Running, 7,
       StartType::OnDemand, "", true},
      {"LoadState=loaded\nActiveState=active\nMainPID=7\nNRestarts=0\n", ServiceState::Running, 7,
       StartType::OnDemand, ""},
  };
  for (const Case& c : cases) {
    auto s = parse_show("z.service", c.output);
    ASSERT_TRUE(s) << c.output;
    EXPECT_EQ(s->state, c.state) << c.output;
    EXPECT_EQ(s->pid, c.pid) << c.output;
    EXPECT_EQ(s->start_type, c.start) << c.output;
    EXPECT_EQ(s->account, c.account) << c.output;
    EXPECT_EQ(s->restarted, c.restarted) << c.output;
    // The journal keeps what the service wrote; it is named for those who may read it.
    EXPECT_EQ(s->error_log, "journalctl -u z") << c.output;
    EXPECT_EQ(s->last_error, "") << c.output;
  }
  auto missing = parse_show("z.service", "LoadState=not-found\nActiveState=inactive\nMainPID=0\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(code_of(missing.error()), ServiceErrc::DoesNotExist);
}

class OwnManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the supervisor starts services as another user: root only";
    chmod(tmp.path().c_str(), 0755);
    std::filesystem::create_directories(tmp / "rt");
    std::filesystem::create_directories(tmp / "out");
    chmod((tmp / "out").c_str(), 0777);
  }
  void TearDown() override {
    if (geteuid() != 0) return;
    // A test that failed half-way leaves no process behind: the keeper is told first, so that
    // it does not start the killed service again.
    auto s = sup.query("zz-test");
    (void)sup.stop("zz-test");
    if (s && s->pid != 0) kill(s->pid, SIGKILL);
  }

  // The lines a service appended to `file`.
  size_t lines_of(const std::filesystem::path& file) {
    std::string text = test::get_file(file);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Starts, with `patient`, a service that fails at once; returns once its keeper waits to start
  // it again, with the registration it was started from.
  ServiceConfig failed_and_waiting() {
    ServiceConfig c = config({"-c", "exit 1"});
    c.program = "/bin/sh";
    EXPECT_TRUE(patient.create_or_configure(c));
    EXPECT_TRUE(patient.start("zz-test"));
    EXPECT_TRUE(test::eventually(
        [&] { return patient.query("zz-test")->state == ServiceState::Starting; }));
    return c;
  }

  test::TempDir tmp;
  // A failed service is started again after short waits.
  OwnManager sup{OwnManagerPaths{tmp / "reg", tmp / "run", tmp / "rt"},
                 RestartPolicy{{std::chrono::milliseconds(20), std::chrono::milliseconds(40)},
                               std::chrono::hours(1)}};
  // One that waits an hour before it starts a failed service again.
  OwnManager patient{OwnManagerPaths{tmp / "reg", tmp / "run", tmp / "rt"},
                     RestartPolicy{{std::chrono::hours(1)}, std::chrono::hours(1)}};
};

TEST_F(OwnManagerTest, StartQueryStopRemove) {
  auto unknown = sup.query("zz-test");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(code_of(unknown.error()), ServiceErrc::DoesNotExist);

  std::string out = (tmp / "out" / "env").string();
  ServiceConfig c = config({"-c", "{ id -u; env; } > " + out + "; exec sleep 30"});
  c.program = "/bin/sh";
  ASSERT_TRUE(sup.create_or_configure(c));
  EXPECT_EQ(std::filesystem::status(tmp / "reg" / "zz-test.json").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));
  auto s = sup.query("zz-test");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::Stopped);
  EXPECT_EQ(s->start_type, c.start_type);
  EXPECT_EQ(s->account, c.account);

  ASSERT_TRUE(sup.start("zz-test"));
  s = sup.query("zz-test");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::Running);
  ASSERT_GT(s->pid, 0);
  auto again = sup.start("zz-test");
  ASSERT_FALSE(again);
  EXPECT_EQ(code_of(again.error()), ServiceErrc::AlreadyRunning);

  // Detached, as the service account, with a clean environment.
  for (int i = 0; i < 200 && test::get_file(out).find("sleep") == std::string::npos &&
                  test::get_file(out).find("SERVICE_MANAGER") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string env = test::get_file(out);
  EXPECT_THAT(env, HasSubstr("65534\n"));
  EXPECT_THAT(env, HasSubstr("ZODAZADOR_SERVICE_MANAGER=supervisor"));
  EXPECT_THAT(env, Not(HasSubstr("ZZ_TEST_SOURCE_DIR")));
  EXPECT_NE(getsid(s->pid), getsid(0));
  // Its runtime folder was made for it.
  struct stat rt {};
  ASSERT_EQ(lstat((tmp / "rt" / "zz-run").c_str(), &rt), 0);
  EXPECT_EQ(rt.st_uid, 65534u);
  EXPECT_EQ(rt.st_mode & 07777, 0755u);

  auto process = sup.open_process(s->pid);
  ASSERT_TRUE(process);
  ASSERT_TRUE(sup.stop("zz-test"));
  EXPECT_TRUE((*process)->wait_exit(std::chrono::seconds(10)));
  // Its keeper ends with it.
  EXPECT_TRUE(test::eventually(
      [&] { return sup.query("zz-test").value().state == ServiceState::Stopped; }));
  auto not_active = sup.stop("zz-test");
  ASSERT_FALSE(not_active);
  EXPECT_EQ(code_of(not_active.error()), ServiceErrc::NotActive);

  ASSERT_TRUE(sup.remove("zz-test"));
  // Its runtime folder, left empty, went with it, and so did the supervisor's own folders.
  EXPECT_FALSE(std::filesystem::exists(tmp / "rt" / "zz-run"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "reg"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "run"));
  auto gone = sup.remove("zz-test");
  ASSERT_FALSE(gone);
  EXPECT_EQ(code_of(gone.error()), ServiceErrc::DoesNotExist);
}

// It starts the service only when asked, whatever the registration wishes, and says so.
TEST_F(OwnManagerTest, ReportsTheStartTypeItCanKeep) {
  ServiceConfig c = config();
  c.start_type = StartType::Automatic;
  ASSERT_TRUE(sup.create_or_configure(c));
  auto s = sup.query("zz-test");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->start_type, StartType::OnDemand) << "reported as starting by itself";
}

// Registered again after a removal under it, a service that still runs is not started twice.
TEST_F(OwnManagerTest, RemovingARunningServiceStillKnowsItRuns) {
  ServiceConfig c = config({"-c", "exec sleep 30"});
  c.program = "/bin/sh";
  ASSERT_TRUE(sup.create_or_configure(c));
  ASSERT_TRUE(sup.start("zz-test"));
  auto before = sup.query("zz-test");
  ASSERT_TRUE(before && before->pid > 0);
  ASSERT_TRUE(sup.remove("zz-test"));
  ASSERT_TRUE(sup.create_or_configure(c));
  auto again = sup.start("zz-test");
  ASSERT_FALSE(again) << "a second instance was started";
  EXPECT_EQ(code_of(again.error()), ServiceErrc::AlreadyRunning);
  auto s = sup.query("zz-test");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, before->pid);
}

// The runtime folder goes with the service only empty: what is in it was not the supervisor's.
TEST_F(OwnManagerTest, RemovalLeavesARuntimeFolderThatHoldsFiles) {
  ASSERT_TRUE(sup.create_or_configure(config()));
  std::filesystem::create_directories(tmp / "rt" / "zz-run");
  std::ofstream(tmp / "rt" / "zz-run" / "left") << "x";
  ASSERT_TRUE(sup.remove("zz-test"));
  EXPECT_EQ(test::get_file(tmp / "rt" / "zz-run" / "left"), "x");
}

TEST_F(OwnManagerTest, ProcessThatIgnoresTheStopIsKilled) {
  ServiceConfig c = config({"-c", "trap '' TERM; while :; do sleep 1; done"});
  c.program = "/bin/sh";
  ASSERT_TRUE(sup.create_or_configure(c));
  ASSERT_TRUE(sup.start("zz-test"));
  auto s = sup.query("zz-test");
  ASSERT_TRUE(s && s->pid > 0);
  auto process = sup.open_process(s->pid);
  ASSERT_TRUE(process);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(sup.stop("zz-test"));
  EXPECT_FALSE((*process)->wait_exit(std::chrono::milliseconds(200)));
  ASSERT_TRUE((*process)->kill());
  EXPECT_TRUE((*process)->wait_exit(std::chrono::seconds(10)));
}

// A stop ends the service as systemd's does: SIGTERM with SIGCONT after it, so that a service
// someone stopped (SIGSTOP) sees it, and SIGKILL from its keeper once the registration's stop
// limit has passed, for one that does not end on SIGTERM.
TEST_F(OwnManagerTest, AStopEndsAStoppedOrDeafServiceAsSystemdDoes) {
  using std::chrono::seconds;
  struct Row {
    const char* name;
    std::string script;
    bool stopped;  // SIGSTOP before the stop
    seconds limit;
  };
  // It says when its trap is set.
  const std::filesystem::path ready = tmp / "out" / "deaf";
  const std::string deaf = "trap '' TERM; : > " + ready.string() + "; while :; do sleep 1; done";
  const Row rows[] = {
      // Ends on SIGTERM long before its limit.
      {"stopped", "exec sleep 30", true, std::chrono::hours(1)},
      {"deaf to SIGTERM", deaf, false, seconds(1)},
      {"stopped and deaf to SIGTERM", deaf, true, seconds(1)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceConfig c = config({"-c", row.script});
    c.program = "/bin/sh";
    c.stop_limit = row.limit;
    ASSERT_TRUE(patient.create_or_configure(c));
    ASSERT_TRUE(patient.start("zz-test"));
    const pid_t pid = patient.query("zz-test")->pid;
    ASSERT_GT(pid, 0);
    auto process = patient.open_process(pid);
    ASSERT_TRUE(process);
    if (row.script == deaf) {
      ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(ready); }));
      std::filesystem::remove(ready);
    }
    if (row.stopped) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
    }
    ASSERT_TRUE(patient.stop("zz-test"));
    EXPECT_TRUE((*process)->wait_exit(test::scaled(seconds(10)))) << "the service still runs";
    EXPECT_TRUE(test::eventually([&] {
      return patient.query("zz-test")->state == ServiceState::Stopped;
    })) << "its keeper still runs";
    (void)kill(pid, SIGKILL);
  }
}

// What systemd's Restart=on-failure does: a service ended by a signal, or with an exit code other
// than 0, is started again; a stop ends the keeping, and nothing is started after it.
TEST_F(OwnManagerTest, AServiceThatDiesIsStartedAgainUntilItIsStopped) {
  const std::filesystem::path runs = tmp / "out" / "runs";
  ServiceConfig c = config({"-c", "echo run >> " + runs.string() + "; if [ $(wc -l < " +
                                      runs.string() + ") -lt 3 ]; then exit 3; fi; exec sleep 30"});
  c.program = "/bin/sh";
  ASSERT_TRUE(sup.create_or_configure(c));
  ASSERT_TRUE(sup.start("zz-test"));
  // Two failing exits, then a run that lasts.
  ASSERT_TRUE(test::eventually([&] {
    auto s = sup.query("zz-test");
    return lines_of(runs) == 3 && s && s->state == ServiceState::Running;
  })) << lines_of(runs)
      << " runs";
  pid_t first = sup.query("zz-test")->pid;

  ASSERT_EQ(kill(first, SIGKILL), 0);
  pid_t again = 0;
  ASSERT_TRUE(test::eventually([&] {
    auto s = sup.query("zz-test");
    again = s && s->state == ServiceState::Running ? s->pid : 0;
    return again != 0 && again != first && lines_of(runs) == 4;
  })) << "the killed service was not started again";

  auto process = sup.open_process(again);
  ASSERT_TRUE(process);
  ASSERT_TRUE(sup.stop("zz-test"));
  EXPECT_TRUE((*process)->wait_exit(test::scaled(std::chrono::seconds(10))));
  // Stopped, not starting: its keeper has gone too, so nothing starts it again.
  EXPECT_TRUE(test::eventually([&] {
    return sup.query("zz-test")->state == ServiceState::Stopped;
  })) << "the keeper outlived the stop";
  EXPECT_EQ(lines_of(runs), 4u);
}

// The service's error output goes to its keeper, which keeps the tail of the latest run that
// wrote any, bounded, in a file only root writes and anyone reads: the last line is the cause a
// query gives, also while a later run that wrote nothing is on its way. A start begins afresh.
TEST_F(OwnManagerTest, KeepsTheLastErrorLinesOfAFailedRun) {
  const std::filesystem::path runs = tmp / "out" / "runs";
  const std::string cause = "error: service failed: write agent.pid: no space left on device";
  ServiceConfig c =
      config({"-c", "echo run >> " + runs.string() + "; if [ $(wc -l < " + runs.string() +
                        ") -eq 1 ]; then i=0; while [ $i -lt 1000 ]; do echo \"noise $i\" >&2; "
                        "i=$((i+1)); done; echo '" +
                        cause + "' >&2; exit 1; fi; exec sleep 30"});
  c.program = "/bin/sh";
  ASSERT_TRUE(sup.create_or_configure(c));
  ASSERT_TRUE(sup.start("zz-test"));
  ASSERT_TRUE(test::eventually([&] {
    auto s = sup.query("zz-test");
    return lines_of(runs) == 2 && s && s->state == ServiceState::Running;
  })) << lines_of(runs)
      << " runs";
  EXPECT_EQ(sup.query("zz-test")->last_error, cause);

  const std::filesystem::path file = tmp / "run" / "zz-test.errors";
  const std::string kept = test::get_file(file);
  EXPECT_LE(kept.size(), kErrorBytes);
  EXPECT_TRUE(kept.starts_with("noise ")) << "cut inside a line: " << kept.substr(0, 20);
  EXPECT_TRUE(kept.ends_with("noise 999\n" + cause + "\n"));
  struct stat st {};
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The run that came up ends without a word (killed): the first run's cause is not why, and is
  // not given as the cause of its end, nor while the run after it is on its way.
  const pid_t second = sup.query("zz-test")->pid;
  ASSERT_EQ(kill(second, SIGKILL), 0);
  ASSERT_TRUE(test::eventually([&] {
    auto s = sup.query("zz-test");
    return lines_of(runs) == 3 && s && s->state == ServiceState::Running && s->pid != second;
  })) << lines_of(runs)
      << " runs";
  EXPECT_EQ(sup.query("zz-test")->last_error, "");
  EXPECT_FALSE(std::filesystem::exists(file));

  ASSERT_TRUE(sup.stop("zz-test"));
  ASSERT_TRUE(
      test::eventually([&] { return sup.query("zz-test")->state == ServiceState::Stopped; }));
  ASSERT_TRUE(sup.start("zz-test"));
  EXPECT_EQ(sup.query("zz-test")->last_error, "");
}

// A service that writes its cause and ends while its keeper is still busy with what it wrote
// before (here: held in keeping that, its kept file's temporary name being a FIFO nobody reads
// yet): what it wrote last is read before its end is taken note of, and kept.
TEST_F(OwnManagerTest, WhatAServiceWroteJustBeforeItEndedIsKept) {
  const std::filesystem::path go = tmp / "out" / "go";
  const std::string cause = "error: service failed: open /var/lib/zodazador/agent.lock: denied";
  ServiceConfig c = config({"-c", "echo first >&2; while [ ! -e " + go.string() +
                                      " ]; do sleep 0.01; done; echo '" + cause + "' >&2; exit 1"});
  c.program = "/bin/sh";
  ASSERT_TRUE(patient.create_or_configure(c));
  ASSERT_EQ(mkdir((tmp / "run").c_str(), 0755), 0);
  const std::filesystem::path held = tmp / "run" / "zz-test.errors.tmp";
  ASSERT_EQ(mkfifo(held.c_str(), 0644), 0);
  ASSERT_TRUE(patient.start("zz-test"));
  long long service = 0, keeper = 0;
  unsigned long long ignored = 0;
  std::istringstream(test::get_file(tmp / "run" / "zz-test.pid")) >> service >> ignored >> keeper;
  ASSERT_GT(service, 0);
  ASSERT_GT(keeper, 0);
  const std::string proc = "/proc/" + std::to_string(keeper);
  // The keeper read "first" and waits to keep it.
  ASSERT_TRUE(test::eventually([&] {
    return test::get_file(proc + "/wchan") == "wait_for_partner" ||
           test::get_file(proc + "/syscall").starts_with("257 ");
  }));
  // The service writes its cause and ends meanwhile.
  test::put_file(go, "");
  ASSERT_TRUE(test::eventually([&] {
    const std::string stat = test::get_file("/proc/" + std::to_string(service) + "/stat");
    const size_t at = stat.rfind(')');
    return stat.empty() || (at != std::string::npos && stat.substr(at + 2, 1) == "Z");
  }));
  // Let the keeper go on.
  const int fifo = ::open(held.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  std::string passed;
  EXPECT_TRUE(test::eventually([&] {
    char chunk[256];
    const ssize_t n = read(fifo, chunk, sizeof chunk);
    if (n > 0) passed.append(chunk, static_cast<size_t>(n));
    return n == 0 && passed == "first\n";
  })) << passed;
  close(fifo);
  const std::filesystem::path kept = tmp / "run" / "zz-test.errors";
  auto regular = [&] {
    struct stat st {};
    return lstat(kept.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  const bool whole =
      test::eventually([&] { return regular() && test::get_file(kept).ends_with(cause + "\n"); });
  // A FIFO left in its place would hold up every reading of it.
  if (!regular()) std::filesystem::remove(kept);
  ASSERT_TRUE(whole) << "what the service wrote last was lost";
  EXPECT_EQ(patient.query("zz-test")->last_error, cause);
}

// Removed after a run that wrote errors, the service leaves nothing of its manager's behind: not
// the kept errors, not the folder they were kept in.
TEST_F(OwnManagerTest, RemovalAfterARunThatWroteErrorsLeavesNothing) {
  ServiceConfig c = config({"-c", "echo 'error: a word on the way' >&2; exec sleep 30"});
  c.program = "/bin/sh";
  ASSERT_TRUE(sup.create_or_configure(c));
  ASSERT_TRUE(sup.start("zz-test"));
  ASSERT_TRUE(
      test::eventually([&] { return std::filesystem::exists(tmp / "run" / "zz-test.errors"); }));
  ASSERT_TRUE(sup.stop("zz-test"));
  ASSERT_TRUE(
      test::eventually([&] { return sup.query("zz-test")->state == ServiceState::Stopped; }));
  ASSERT_TRUE(sup.remove("zz-test"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "run" / "zz-test.errors"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "run"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "rt" / "zz-run"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "reg"));
}

// Between a failure and the next start the service is starting; a stop then ends the keeping,
// and a start is refused while the keeper waits.
TEST_F(OwnManagerTest, AStopDuringTheWaitStartsNothingAgain) {
  failed_and_waiting();
  if (HasFailure()) return;
  auto again = patient.start("zz-test");
  ASSERT_FALSE(again);
  EXPECT_EQ(code_of(again.error()), ServiceErrc::AlreadyRunning);
  ASSERT_TRUE(patient.stop("zz-test"));
  EXPECT_TRUE(
      test::eventually([&] { return patient.query("zz-test")->state == ServiceState::Stopped; }));
  auto not_active = patient.stop("zz-test");
  ASSERT_FALSE(not_active);
  EXPECT_EQ(code_of(not_active.error()), ServiceErrc::NotActive);
}

// Removed while its keeper waits to start it again, the service keeps its pid file: the keeper
// still runs, so a start after a new registration is refused rather than a second keeper made,
// and a stop still reaches it.
TEST_F(OwnManagerTest, RemovalDuringTheWaitLeavesTheKeepersPidFile) {
  const ServiceConfig c = failed_and_waiting();
  if (HasFailure()) return;
  // The keeper, ended at the test's end whatever the supervisor lost track of.
  long long ignored = 0, keeper = 0;
  unsigned long long keeper_start = 0;
  std::istringstream(test::get_file(tmp / "run" / "zz-test.pid")) >> ignored >> ignored >> keeper >>
      keeper_start;
  ASSERT_GT(keeper, 0);
  struct EndKeeper {
    pid_t pid;
    unsigned long long start;
    ~EndKeeper() {
      if (process_start_time(pid) == start) kill(pid, SIGKILL);
    }
  } end_keeper{static_cast<pid_t>(keeper), keeper_start};

  ASSERT_TRUE(patient.remove("zz-test"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "run" / "zz-test.pid"))
      << "the pid file of a keeper that still runs was taken";
  ASSERT_TRUE(patient.create_or_configure(c));
  auto again = patient.start("zz-test");
  ASSERT_FALSE(again) << "a second keeper was started";
  EXPECT_EQ(code_of(again.error()), ServiceErrc::AlreadyRunning);
  ASSERT_TRUE(patient.stop("zz-test"));
  EXPECT_TRUE(
      test::eventually([&] { return patient.query("zz-test")->state == ServiceState::Stopped; }));
}

// The keeper's decisions on virtual time: each run of the service ends after `ran`, failed or
// not; the waits it takes in between grow with the failures in a row.
TEST(KeepService, WaitsGrowWithFailuresInARow) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Run {
    std::chrono::steady_clock::duration ran;
    bool failed;
  };
  struct World : KeeperWorld {
    std::vector<Run> runs;
    size_t next = 0;
    std::chrono::steady_clock::time_point clock{};
    std::vector<milliseconds> waited;
    std::vector<pid_t> recorded;
    std::optional<size_t> stop_in_wait;  // a stop comes during this wait
    size_t unregister_after = SIZE_MAX;  // the registration goes after this many waits
    bool stopped = false;

    pid_t start() override { return static_cast<pid_t>(100 + next); }
    bool wait_end(pid_t pid) override {
      EXPECT_EQ(pid, static_cast<pid_t>(100 + next));
      if (next == runs.size()) {
        ADD_FAILURE() << "started more often than scripted";
        stopped = true;
        return false;
      }
      clock += runs[next].ran;
      return runs[next++].failed;
    }
    bool wait(milliseconds d) override {
      if (stop_in_wait == waited.size()) stopped = true;
      waited.push_back(d);
      clock += d;
      return !stopped;
    }
    bool stop_asked() override { return stopped; }
    std::chrono::steady_clock::time_point now() override { return clock; }
    bool registered() override { return waited.size() <= unregister_after; }
    void record(pid_t service) override { recorded.push_back(service); }
  };
  const RestartPolicy policy;  // 5 s, 30 s, 60 s; a day without failure starts the row again
  struct Case {
    std::string what;
    std::vector<Run> runs;
    std::vector<milliseconds> waits;
    std::optional<size_t> stop_in_wait = std::nullopt;
    size_t unregister_after = SIZE_MAX;
  };
  const auto minute = std::chrono::minutes(1);
  const std::vector<Case> cases = {
      {"a clean end", {{minute, false}}, {}},
      {"failures in a row, then a clean end",
       {{minute, true}, {minute, true}, {minute, true}, {minute, true}, {minute, false}},
       {seconds(5), seconds(30), seconds(60), seconds(60)}},
      {"a failure more than a day after the one before",
       {{minute, true}, {minute, true}, {hours(25), true}, {minute, false}},
       {seconds(5), seconds(30), seconds(5)}},
      {"a stop during a wait", {{minute, true}}, {seconds(5)}, 0},
      {"the registration gone during a wait", {{minute, true}}, {seconds(5)}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w;
    w.runs = c.runs;
    w.stop_in_wait = c.stop_in_wait;
    w.unregister_after = c.unregister_after;
    keep_service(w, policy, w.start());
    EXPECT_EQ(w.waited, c.waits);
    EXPECT_EQ(w.next, c.runs.size()) << "runs left unstarted";
    // While it waits, no service runs.
    for (size_t i = 0; i < w.recorded.size(); i += 2) EXPECT_EQ(w.recorded[i], 0);
  }
}

TEST_F(OwnManagerTest, StalePidFileIsNotARunningService) {
  ASSERT_TRUE(sup.create_or_configure(config()));
  std::filesystem::create_directories(tmp / "run");
  // This very process, with another start time: its id was given again.
  std::ofstream(tmp / "run" / "zz-test.pid") << getpid() << " 1\n";
  auto s = sup.query("zz-test");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::Stopped);
  auto stop = sup.stop("zz-test");
  ASSERT_FALSE(stop);
  EXPECT_EQ(code_of(stop.error()), ServiceErrc::NotActive);
}

TEST_F(OwnManagerTest, ForeignRuntimeFolderIsRefused) {
  ASSERT_TRUE(sup.create_or_configure(config()));
  std::filesystem::create_directory_symlink(tmp / "out", tmp / "rt" / "zz-run");
  auto r = sup.start("zz-test");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(),
              HasSubstr("make the service's runtime folder: " + (tmp / "rt" / "zz-run").string() +
                        " is not a folder of root or the service's account"));
  auto s = sup.query("zz-test");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::Stopped);
}

TEST_F(OwnManagerTest, FoldersOthersCanWriteAreRefused) {
  std::filesystem::create_directories(tmp / "reg");
  chmod((tmp / "reg").c_str(), 0777);
  auto r = sup.create_or_configure(config());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("may be changed by others than root"));
}

// The refusal code `act` meets when run by the account nobody (a user who is not root), or
// none when it succeeds.
std::optional<ServiceErrc> as_nobody(const std::function<Result<void>()>& act) {
  test::Forked child([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 100;
    auto done = act();
    return done ? 101 : static_cast<int>(code_of(done.error()));
  });
  int status = child.wait();
  if (status == -1 || !WIFEXITED(status)) return std::nullopt;
  int code = WEXITSTATUS(status);
  EXPECT_NE(code, 100) << "could not become nobody";
  if (code >= 100) return std::nullopt;
  return static_cast<ServiceErrc>(code);
}

// A caller who is not root learns first whether the service is there at all: refused for want
// of rights only when there is something to refuse, so that "not installed" is not taken for a
// refusal of the caller.
TEST_F(OwnManagerTest, AServiceThatIsNotThereIsMissingForEveryone) {
  for (auto act : {&OwnManager::start, &OwnManager::stop, &OwnManager::remove}) {
    EXPECT_EQ(as_nobody([&] { return (sup.*act)("zz-test"); }), ServiceErrc::DoesNotExist);
  }
  ServiceConfig c = config({"-c", "exec sleep 30"});
  c.program = "/bin/sh";
  ASSERT_TRUE(sup.create_or_configure(c));
  EXPECT_EQ(as_nobody([&] { return sup.start("zz-test"); }), ServiceErrc::AccessDenied);
  EXPECT_EQ(as_nobody([&] { return sup.remove("zz-test"); }), ServiceErrc::AccessDenied);
  ASSERT_TRUE(sup.start("zz-test"));
  EXPECT_EQ(as_nobody([&] { return sup.stop("zz-test"); }), ServiceErrc::AccessDenied);
  auto s = sup.query("zz-test");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, ServiceState::Running);
}

// Each folder as only one check refuses it: a real folder, writable by its group alone, or owned
// by an account that is neither root nor the service's.
TEST_F(OwnManagerTest, FoldersOfAGroupOrAnotherAccountAreRefused) {
  constexpr uid_t kOther = 12345;
  const std::string others_than_root = "may be changed by others than root";
  const std::string not_ours = "is not a folder of root or the service's account";
  struct Row {
    std::filesystem::path dir;
    mode_t mode;
    uid_t owner;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {tmp / "reg", 0775, 0, others_than_root},   {tmp / "reg", 0755, kOther, others_than_root},
      {tmp / "run", 0775, 0, others_than_root},   {tmp / "run", 0755, kOther, others_than_root},
      {tmp / "rt" / "zz-run", 0775, 0, not_ours}, {tmp / "rt" / "zz-run", 0755, kOther, not_ours},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.dir.string() + " " + std::to_string(row.owner));
    for (const auto& dir : {tmp / "reg", tmp / "run", tmp / "rt" / "zz-run"}) {
      std::filesystem::create_directories(dir);
      ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
      ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(row.dir.c_str(), row.owner, 0), 0);
    ASSERT_EQ(chmod(row.dir.c_str(), row.mode), 0);
    // The registrations folder is refused on writing; the others on starting.
    auto r = sup.create_or_configure(config());
    if (r) r = sup.start("zz-test");
    EXPECT_FALSE(r) << "accepted";
    if (!r) {
      EXPECT_THAT(r.error().to_string(), HasSubstr(row.refusal));
    }
  }
}

TEST(ServiceProcess, UnknownProcessCannotBeOpened) {
  auto p = open_process(0x3ffffff0);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().to_string(), HasSubstr("(os error 3)"));
}

}  // namespace
}  // namespace zodazador::platform::service
