// The agent service end to end as root, with the program's own supervisor, in a root of its own:
// install, start, status, stop and uninstall, the service process running the run loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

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

TEST(ServiceEndToEnd, InstallStartStatusStopUninstall) {
  if (geteuid() != 0) GTEST_SKIP() << "installs a service: root only";
  TempDir tmp;
  std::filesystem::path root = tmp / "root";
  ASSERT_TRUE(prepare_root(root));
  std::filesystem::create_directories(root / "opt" / "zodazador");
  std::filesystem::copy_file(ZZ_PROGRAM, root / "opt" / "zodazador" / "zodazador");
  chmod((root / "opt" / "zodazador").c_str(), 0755);

  ProcessOptions o;
  o.root = root;
  o.env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"};
  auto z = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kInstalled);
    ProcessResult r = run_process(args, o);
    EXPECT_FALSE(r.timed_out);
    return r;
  };

  ProcessResult r = z({"install"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This supervisor has no start at boot and no restart: the line says what it does.
  EXPECT_EQ(r.out,
            "Service ZODAZador installed (started by hand, user zodazador). Enrol, then run "
            "`/opt/zodazador/zodazador start`.\n");
  EXPECT_THAT(r.err, HasSubstr("Without systemd this computer starts the service only when "
                               "asked: not with the system, and not again after it ends.\n"));
  EXPECT_THAT(get_file(root / "etc" / "passwd"), HasSubstr("\nzodazador:"));

  r = z({"start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  std::istringstream pid_file(get_file(root / "run" / "zodazador-supervisor" / "zodazador.pid"));
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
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
  // The link pipe, which the stopped service takes away with it.
  std::filesystem::path socket = root / "run" / "zodazador" / "service.sock";
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(20)))
      << "no link pipe from the service";

  r = z({"start"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: start the service: an instance of the service is already running\n");

  r = z({"stop"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE((*process)->wait_exit(test::scaled(std::chrono::seconds(30))))
      << "the service ignored SIGTERM";
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket)))
      << "the stopped service left its socket behind";
  r = z({"stop"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  r = z({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Service removed. The state directory was left in place.\n");
  EXPECT_FALSE(
      std::filesystem::exists(root / "var-lib" / "zodazador-supervisor" / "zodazador.json"));
  EXPECT_TRUE(std::filesystem::exists(status));
}

}  // namespace
}  // namespace zodazador::test
