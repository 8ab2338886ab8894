// The agent service end to end as root, with the program's own service manager, in a root of its own:
// install, start, status, stop and uninstall, the service process running the run loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/link_pipe/protocol.hpp"
#include "platform/src/service/manager.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/program_process.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using zodazador::test::get_file;
using zodazador::test::TempDir;

constexpr const char* kInstalled = "/opt/zodazador/zodazador";

// The program installed in a root of its own, where it runs as root.
struct InstalledRoot {
  // False when the root could not be made.
  bool prepare() {
    if (!prepare_root(root)) return false;
    std::filesystem::create_directories(root / "opt" / "zodazador");
    std::filesystem::copy_file(ZZ_PROGRAM, root / "opt" / "zodazador" / "zodazador");
    chmod((root / "opt" / "zodazador").c_str(), 0755);
    o.root = root;
    o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
    return true;
  }
  ProcessResult z(std::vector<std::string> args) {
    args.insert(args.begin(), kInstalled);
    ProcessResult r = run_process(args, o);
    EXPECT_FALSE(r.timed_out);
    return r;
  }
  // The service's process from the supervisor's pid file, 0 when there is none.
  pid_t service_pid() {
    std::istringstream pid_file(get_file(root / "run" / "zodazador-supervisor" / "zodazador.pid"));
    pid_t pid = 0;
    pid_file >> pid;
    return pid;
  }

  TempDir tmp;
  std::filesystem::path root = tmp / "root";
  ProcessOptions o;
};

// The keeper and the service end with the test, whether or not it got to its end.
struct UninstallAtEnd {
  InstalledRoot& root;
  ~UninstallAtEnd() { (void)root.z({"uninstall"}); }
};

TEST(ServiceEndToEnd, InstallStartStatusStopUninstall) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a service: root only";
  InstalledRoot installed;
  ASSERT_TRUE(installed.prepare());
  const std::filesystem::path& root = installed.root;
  auto z = [&](std::vector<std::string> args) { return installed.z(std::move(args)); };
  ProcessResult r = z({"install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This supervisor has no start at boot: the line says what it does.
  EXPECT_EQ(r.out,
            "Service ZODAZador installed (started by hand, user zodazador). Enrol, then run "
            "`/opt/zodazador/zodazador start`.\n");
  EXPECT_THAT(r.err, HasSubstr("Without systemd this computer does not start the service with "
                               "the system: it starts when asked, and again after it fails.\n"));
  EXPECT_THAT(get_file(root / "etc" / "passwd"), HasSubstr("\nzodazador:"));

  r = z({"start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  pid_t pid = installed.service_pid();
  ASSERT_GT(pid, 0);
  // Done, without a word, once the service holds its state directory.
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(files::running_agent(root / "var-lib" / "zodazador"),
            (files::RunningAgent{pid, files::AgentRole::Service}));
  auto process = platform::service::open_process(pid);
  ASSERT_TRUE(process) << process.error().to_string();
  std::string cmdline = get_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(cmdline, std::string(kInstalled) + '\0' + "service" + '\0');
  struct stat st {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u) << "the service runs as its own account";

  // The run loop writes the overall status at its first pass.
  std::filesystem::path status = root / "var-lib" / "zodazador" / "status.json";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(status); }, std::chrono::seconds(20)))
      << "no status.json from the service";
  r = z({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("State:          "));
  EXPECT_THAT(r.out, HasSubstr("Not linked yet."));
  // The link pipe's sockets, which the stopped service takes away with it. Only the service
  // account (and root) may connect to the trusted one.
  const std::filesystem::path socket = root / "run" / "zodazador" / "service.sock";
  const std::filesystem::path trusted = link_pipe::trusted_socket_path(socket);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(20)))
      << "no link pipe from the service";
  struct stat trusted_st {};
  ASSERT_EQ(::lstat(trusted.c_str(), &trusted_st), 0) << "no trusted socket from the service";
  EXPECT_EQ(trusted_st.st_uid, st.st_uid);
  EXPECT_EQ(trusted_st.st_mode & 07777, 0600u);

  r = z({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: start the service: an instance of the service is already running\n");

  // Stopped by someone (`kill -STOP`), it still ends on `stop`, which returns once it has.
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  r = z({"stop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_TRUE((*process)->wait_exit(std::chrono::milliseconds(0)))
      << "`stop` returned before the end";
  EXPECT_TRUE((*process)->wait_exit(test::scaled(std::chrono::seconds(30))))
      << "the service ignored SIGTERM";
  for (const auto& path : {socket, trusted}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
        << "the stopped service left " << path << " behind";
  }
  r = z({"stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // What it wrote is what it last wrote, and the service is stopped.
  r = z({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("State:          not running; last state written at "));
  EXPECT_THAT(r.out, HasSubstr("\nService:        stopped\n"));

  r = z({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Service removed. The state directory was left in place.\n");
  EXPECT_FALSE(
      std::filesystem::exists(root / "var-lib" / "zodazador-supervisor" / "zodazador.json"));
  EXPECT_TRUE(std::filesystem::exists(status));
  r = z({"status"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("State:          not running; last state written at "));
  EXPECT_THAT(r.out, HasSubstr("\nService:        not installed\n"));
  r = z({"status", "--json"});
  EXPECT_THAT(r.out, HasSubstr("\"service\": \"not-installed\""));
  EXPECT_THAT(r.out, HasSubstr("\"state\": \"not-running\""));
}

// A service that dies is left to its keeper, which starts it again after a wait (5 s for the
// first failure, see the supervisor's tests for the waits); meanwhile `status` tells that nothing
// runs and that the service is starting. Uninstalling ends the keeping.
TEST(ServiceEndToEnd, AKilledServiceIsToldAndKept) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a service: root only";
  InstalledRoot installed;
  ASSERT_TRUE(installed.prepare());
  const std::filesystem::path& root = installed.root;
  auto z = [&](std::vector<std::string> args) { return installed.z(std::move(args)); };
  ASSERT_EQ(z({"install", "--start"}).exit_code, 0);
  std::filesystem::path status = root / "var-lib" / "zodazador" / "status.json";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(status); }, std::chrono::seconds(20)))
      << "no status.json from the service";
  pid_t pid = installed.service_pid();
  ASSERT_GT(pid, 0);
  auto process = platform::service::open_process(pid);
  ASSERT_TRUE(process) << process.error().to_string();
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // A signal is only sent by kill(): the process may run on a moment.
  ASSERT_TRUE((*process)->wait_exit(test::scaled(std::chrono::seconds(10))));
  ProcessResult r = z({"status"});
  EXPECT_THAT(r.out, StartsWith("State:          not running; last state written at "));
  EXPECT_THAT(r.out,
              HasSubstr("\nService:        starting (failed; it is started again shortly)\n"));

  ASSERT_EQ(z({"uninstall"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(root / "run" / "zodazador-supervisor" / "zodazador.pid"))
      << "the keeper outlived the uninstall";
}

// With a foreground `run` serving the state directory, the service cannot start: `start` waits
// for its failure and fails with the reason, and `status` gives it on the service's row while
// the keeper waits to try again. Once the run has ended, a stop and a start serve it.
TEST(ServiceEndToEnd, AStartKeptOutByAForegroundRunSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a service: root only";
  InstalledRoot installed;
  ASSERT_TRUE(installed.prepare());
  auto z = [&](std::vector<std::string> args) { return installed.z(std::move(args)); };
  UninstallAtEnd uninstall{installed};
  ASSERT_EQ(z({"install"}).exit_code, 0);
  const std::filesystem::path status = installed.root / "var-lib" / "zodazador" / "status.json";
  std::string why;
  {
    PtyProcess run({kInstalled, "run"}, installed.o);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for("running, Ctrl+C to stop", std::chrono::seconds(20))) << run.screen();
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(status); }, std::chrono::seconds(20)))
        << "no status.json from the foreground run";
    why = "another agent serves this state directory: a foreground run, process " +
          std::to_string(run.pid());

    ProcessResult r = z({"start"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: the service cannot start: " + why +
                         " (it is tried again until it starts, or until `stop`)\n");
    r = z({"status"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("State:          "));
    EXPECT_THAT(r.out, HasSubstr("\nService:        starting (cannot start: " + why + ")\n"));
    r = z({"status", "--json"});
    EXPECT_THAT(r.out, HasSubstr("\"service_problem\": \"cannot start: " + why + "\""));
  }
  // The run has ended (killed: the kernel gave its lock back).
  ASSERT_EQ(z({"stop"}).exit_code, 0);
  ASSERT_TRUE(eventually(
      [&] { return z({"status"}).out.find("\nService:        stopped\n") != std::string::npos; },
      std::chrono::seconds(20)));
  ProcessResult r = z({"start"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// A service that ran and then fails on its own, its state directory now on a full disk: its keeper
// keeps what it wrote, so `start` and `status` give the cause, not only that it failed; once
// there is room, a stop and a start serve it.
TEST(ServiceEndToEnd, AStartThatFailsGivesItsCause) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a service: root only";
  InstalledRoot installed;
  ASSERT_TRUE(installed.prepare());
  // /var/lib of the root on a small file system of its own, filled up below.
  const std::filesystem::path var_lib = installed.root / "var-lib";
  if (mount("tmpfs", var_lib.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
    GTEST_SKIP() << "no tmpfs to fill: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{var_lib};
  auto z = [&](std::vector<std::string> args) { return installed.z(std::move(args)); };
  UninstallAtEnd uninstall{installed};
  ASSERT_EQ(z({"install", "--start"}).exit_code, 0);
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(var_lib / "zodazador" / "status.json"); },
      std::chrono::seconds(20)))
      << "no status.json from the service";
  ASSERT_EQ(z({"stop"}).exit_code, 0);
  ASSERT_TRUE(eventually(
      [&] { return z({"status"}).out.find("\nService:        stopped\n") != std::string::npos; },
      std::chrono::seconds(20)));
  const std::filesystem::path filler = var_lib / "filler";
  {
    std::ofstream fill(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size()) && fill.flush()) {
    }
  }
  const std::string cause = "write agent.pid: no space left on device (os error 28)";
  ProcessResult r = z({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: the service failed as it started: " + cause +
                       " (it is tried again until it starts, or until `stop`)\n");
  r = z({"status"});
  EXPECT_THAT(r.out, HasSubstr("\nService:        starting (failed: " + cause +
                               "; it is started again shortly)\n"));

  std::filesystem::remove(filler);
  ASSERT_EQ(z({"stop"}).exit_code, 0);
  ASSERT_TRUE(eventually(
      [&] { return z({"status"}).out.find("\nService:        stopped\n") != std::string::npos; },
      std::chrono::seconds(20)));
  r = z({"start"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
}

// The removal steps of README.md, as the shell lines they are.
std::string readme_removal() {
  std::ifstream readme(std::string(ZZ_SOURCE_DIR) + "/README.md");
  std::string script, line;
  bool after = false, in_block = false;
  while (std::getline(readme, line)) {
    if (!after) {
      after = line.starts_with("To remove it");
      continue;
    }
    if (line.starts_with("    ")) {
      in_block = true;
      script += line.substr(4) + "\n";
    } else if (in_block) {
      break;
    }
  }
  return script;
}

// Every path under `dir`, relative to it.
std::set<std::string> tree(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.insert(std::filesystem::relative(e.path(), dir).string());
  }
  return out;
}

// After an install as README gives it, a run of the service and its `autostart on`, README's
// removal leaves the machine as it was: no account or group, no folder the install, the service
// or its supervisor made, and what was there before (the debug folder a package owns) stays.
TEST(ServiceEndToEnd, TheReadmesRemovalLeavesNothingOfTheInstall) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a service: root only";
  if (!std::filesystem::is_directory("/usr/lib/debug")) {
    GTEST_SKIP() << "no /usr/lib/debug on this machine to stand the test's own on";
  }
  const std::string removal = readme_removal();
  ASSERT_THAT(removal, HasSubstr("uninstall")) << "README.md gives no removal steps";

  TempDir tmp;
  std::filesystem::path root = tmp / "root";
  ASSERT_TRUE(prepare_root(root));
  std::filesystem::create_directories(root / "usr-lib-debug");
  const std::vector<std::string> accounts = {"passwd", "group", "shadow", "gshadow"};
  std::map<std::string, std::string> etc_before;
  for (const std::string& f : accounts) etc_before[f] = get_file(root / "etc" / f);
  const std::vector<std::string> places = {"opt", "run", "var-lib", "usr-lib-debug"};
  // A machine without login entries: `autostart on` makes their folder.
  std::filesystem::remove_all(root / "etc" / "xdg" / "autostart");
  std::map<std::string, std::set<std::string>> before;
  for (const std::string& p : places) before[p] = tree(root / p);

  // What `cmake --install build/release` leaves, with its manifest in the clone.
  std::filesystem::create_directories(root / "opt" / "zodazador");
  chmod((root / "opt" / "zodazador").c_str(), 0755);
  std::filesystem::copy_file(ZZ_PROGRAM, root / "opt" / "zodazador" / "zodazador");
  std::filesystem::create_directories(root / "usr-lib-debug" / "opt" / "zodazador");
  put_file(root / "usr-lib-debug" / "opt" / "zodazador" / "zodazador.debug", "debug");
  std::filesystem::path clone = tmp / "clone";
  std::filesystem::create_directories(clone / "build" / "release");
  put_file(clone / "build" / "release" / "install_manifest.txt",
           "/opt/zodazador/zodazador\n/usr/lib/debug/opt/zodazador/zodazador.debug");

  ProcessOptions o;
  o.root = root;
  o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  auto run = [&](std::vector<std::string> args) {
    ProcessResult r = run_process(args, o);
    EXPECT_FALSE(r.timed_out) << args.back();
    return r;
  };
  ProcessResult r = run({kInstalled, "install", "--start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(eventually(
      [&] { return std::filesystem::exists(root / "var-lib" / "zodazador" / "status.json"); },
      std::chrono::seconds(20)))
      << "the service never ran";
  r = run({kInstalled, "autostart", "on"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(std::filesystem::exists(root / "etc" / "xdg" / "autostart" / "zodazador-tray.desktop"));

  o.deadline = std::chrono::seconds(60);
  r = run({"/bin/sh", "-ec", "cd " + clone.string() + "\n" + removal});
  EXPECT_EQ(r.exit_code, 0) << removal << r.out << r.err;

  for (const std::string& f : accounts) {
    EXPECT_EQ(get_file(root / "etc" / f), etc_before[f]) << "/etc/" << f;
  }
  for (const std::string& p : places) EXPECT_EQ(tree(root / p), before[p]) << p;
  EXPECT_FALSE(std::filesystem::exists(root / "etc" / "xdg" / "autostart" / "zodazador-tray.desktop"));
  // The login entries' folder that `autostart on` made goes too.
  EXPECT_FALSE(std::filesystem::exists(root / "etc" / "xdg" / "autostart"));
}

}  // namespace
}  // namespace zodazador::test
