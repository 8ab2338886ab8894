/*
 * Tests the window log and the folders and names it depends on: the marker file that turns logging
 * on, the line format, restarting past the size limit, and how data_dir, runtime_dir, runtime_file
 * and user_name come from the environment. Before each test the fixture points XDG_DATA_HOME at a
 * temporary folder. After each test it turns the logging flag off, so a flag set by one test does
 * not carry over to the next.
 */
#include "tray/src/core/app/log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/support/env.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::app {
namespace {

namespace fs = std::filesystem;

struct TrayLog : ::testing::Test {
  test::TempDir dir;
  test::ScopedEnv env;
  void SetUp() override { env.set("XDG_DATA_HOME", (dir / "data").string()); }
  void TearDown() override { set_logging_flag_for_testing(false); }
  // Reads the log as raw bytes, so a stray '\r' would still show up.
  std::string log_text() {
    std::ifstream in(window_log_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(TrayLog, WritesOnlyWhileTheMarkerIsAFile) {
  // A directory with the marker's name must not turn logging on.
  fs::create_directories(dir / "state" / "logging-on");  // a folder of that name is not the marker
  EXPECT_FALSE(logging_on(dir / "state"));
  log_line("dropped");
  // log_line while logging is off writes nothing and does not even create the data folder.
  EXPECT_FALSE(fs::exists(dir / "data")) << "no folder is made while logging is off";

  fs::remove(dir / "state" / "logging-on");
  // An empty regular file is enough to serve as the marker.
  test::put_file(dir / "state" / "logging-on", "");
  EXPECT_TRUE(logging_on(dir / "state"));
  log_line("first line");
  log_line("second");
  std::string text = log_text();
  ASSERT_EQ(window_log_path(), dir / "data" / "ZODAZador" / "Logs" / "window.log");
  auto space = text.find(' ');
  ASSERT_NE(space, std::string::npos);
  // Each line starts with a time stamp and a space; a value above 1.7e12 can only be milliseconds,
  // not seconds.
  EXPECT_GT(std::stoull(text.substr(0, space)), 1'700'000'000'000ull) << "milliseconds";
  EXPECT_NE(text.find(" first line\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(" second\n"));
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(TrayLog, StartsAfreshOnlyAboveTheLimit) {
  set_logging_flag_for_testing(true);
  fs::create_directories(window_log_path().parent_path());
  // Exactly 262144 bytes: the size limit under test.
  test::put_file(window_log_path(), std::string(262144, 'x'));
  log_line("kept");
  // A file at the limit is appended to. "kept" then pushes it past 262144 bytes, so the next line
  // starts the file again.
  EXPECT_TRUE(log_text().starts_with(std::string(262144, 'x'))) << "at the limit the log stays";
  log_line("fresh");
  std::string text = log_text();
  EXPECT_LT(text.size(), 100u) << "above the limit it is started again";
  EXPECT_TRUE(text.ends_with(" fresh\n"));
}

TEST_F(TrayLog, FoldersAndUserNameFromTheEnvironment) {
  // An empty XDG_DATA_HOME falls back to HOME/.local/share.
  env.set("XDG_DATA_HOME", "").set("HOME", dir.path().string());
  EXPECT_EQ(data_dir(), dir / ".local" / "share" / "ZODAZador");
  env.set("XDG_DATA_HOME", "relative/path");
  EXPECT_EQ(data_dir(), dir / ".local" / "share" / "ZODAZador") << "a relative value is ignored";
  env.set("HOME", std::nullopt);
  // With no usable XDG_DATA_HOME and no HOME, the system temporary folder is used.
  EXPECT_EQ(data_dir(), fs::temp_directory_path() / "ZODAZador");

  env.set("XDG_RUNTIME_DIR", (dir / "run" / "user").string());
  EXPECT_EQ(runtime_dir(), dir / "run" / "user");
  EXPECT_TRUE(fs::is_directory(dir / "run" / "user")) << "made when missing";

  // Without it, a folder of this user's own in the data directory, never the shared one.
  env.set("XDG_RUNTIME_DIR", std::nullopt).set("XDG_DATA_HOME", (dir / "data").string());
  const fs::path run = dir / "data" / "ZODAZador" / "run";
  EXPECT_EQ(runtime_dir(), run);
  // The fallback run folder is made with owner-only permissions (0700).
  EXPECT_EQ(fs::status(run).permissions(), fs::perms::owner_all);
  env.set("USER", "ana").set("USERNAME", std::nullopt);
  // With USERNAME unset, the lock file is named after USER: "zodazador-tray-ana.lock".
  EXPECT_EQ(runtime_file(".lock"), run / "zodazador-tray-ana.lock");
  fs::remove(run);
  fs::create_directory_symlink(dir.path(), run);
  // When a symbolic link sits where the run folder should be, runtime_dir gives an empty path.
  EXPECT_EQ(runtime_dir(), fs::path()) << "a link in its place is refused";
  EXPECT_EQ(runtime_file(".lock"), fs::path()) << "and no file is named in it";

  env.set("USERNAME", std::nullopt).set("USER", "ana");
  EXPECT_EQ(user_name(), "ana");
  env.set("USERNAME", "\xff").set("USER", "bo");
  EXPECT_EQ(user_name(), "bo") << "a value that is not text is skipped";
  env.set("USER", std::nullopt);
  // With both USERNAME and USER unusable or unset, the name is the empty text.
  EXPECT_EQ(user_name(), "");
}

}  // namespace
}  // namespace zodazador::app
