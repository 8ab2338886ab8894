/*
 * Checks the atomic file writes of the state directory. temp_path gives each target a sibling
 * ".tmp" name, and writes go to that name and are then renamed onto the target. The tests check
 * the temporary file is gone after a write, the mode given to each FileKind, that a secret's
 * temporary file has mode 0640 before it is flushed, and that a rename that fails leaves the old
 * target whole. Empty marker files must set and clear idempotently, and their errors must name the
 * path.
 */
#include "agent/tests/files_fixture.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::files {
namespace {

namespace stdfs = std::filesystem;
using test::get_file;
using test::put_file;

TEST(TempPath, ReplacesTheExtension) {
  EXPECT_EQ(temp_path("/s/agent.key"), "/s/agent.tmp");
  EXPECT_EQ(temp_path("/s/state.json"), "/s/state.tmp");
  EXPECT_EQ(temp_path("/s/offline"), "/s/offline.tmp");
  // Only the last extension is replaced; a name without an extension gets ".tmp" appended.
  EXPECT_EQ(temp_path("/s/a.b.c"), "/s/a.b.tmp");
}

class AtomicWrite : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(ensure_dir(state.dir));
  }
};

TEST_F(AtomicWrite, LeavesNoTemporaryFileAndSurvivesAStaleOne) {
  // A leftover temporary file from an interrupted write must not block the next write of the same
  // name.
  put_file(state.dir / "status.tmp", "half a sta");
  ASSERT_TRUE(write_file(state.dir, "status.json", "{}", FileKind::Plain));
  ASSERT_TRUE(write_file(state.dir, "state.json", "{\"a\": 1}", FileKind::Config));
  EXPECT_EQ(get_file(state.dir / "status.json"), "{}");
  EXPECT_EQ(get_file(state.dir / "state.json"), "{\"a\": 1}");
  // Config files are written with mode 0664.
  EXPECT_EQ(mode_of(state.dir / "state.json"), 0664u);
  for (const auto& e : stdfs::directory_iterator(state.dir)) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

// The secret's temporary file is protected before its bytes go in (seen as it is flushed); a
// write that fails at the rename takes it away again, and the old target stays whole.
TEST_F(AtomicWrite, SecretIsProtectedFromCreationAndAFailedWriteKeepsTheTarget) {
  // A non-empty directory in place of agent.key makes the final rename fail after the temporary
  // file was written and flushed.
  stdfs::create_directories(state.dir / "agent.key" / "blocker");
  std::vector<uint32_t> flushed_modes;
  platform::fs::set_flush_hook_for_testing(
      [&](platform::fs::Flush what, const stdfs::path& path) -> Result<void> {
        // Only file flushes are recorded, with the file's mode at that moment.
        if (what == platform::fs::Flush::File) flushed_modes.push_back(mode_of(path));
        return {};
      });
  auto r =
      write_atomic(state.dir / "agent.key", "0123456789abcdef0123456789abcdef", FileKind::Secret);
  // The hook captures flushed_modes by reference, so it is cleared before any ASSERT can return
  // early and leave it in place.
  platform::fs::set_flush_hook_for_testing(nullptr);
  ASSERT_FALSE(r);
  // Exactly one file flush, and at 0640, which shows the mode was set before the bytes were
  // flushed.
  EXPECT_EQ(flushed_modes, std::vector<uint32_t>{0640u});
  EXPECT_FALSE(stdfs::exists(state.dir / "agent.tmp"));
  EXPECT_TRUE(stdfs::is_directory(state.dir / "agent.key" / "blocker"));

  stdfs::remove_all(state.dir / "agent.key");
  ASSERT_TRUE(
      write_atomic(state.dir / "agent.key", "0123456789abcdef0123456789abcdef", FileKind::Secret));
  EXPECT_EQ(mode_of(state.dir / "agent.key"), 0640u);
  EXPECT_FALSE(stdfs::exists(state.dir / "agent.tmp"));
}

TEST_F(AtomicWrite, AutostartMarkerIsSetOnceAndClearedWithoutFuss) {
  stdfs::path marker = state.dir / "autostart-off";
  // Setting the marker twice must succeed; the marker is an empty regular file.
  ASSERT_TRUE(set_autostart_off(state.dir, true));
  ASSERT_TRUE(set_autostart_off(state.dir, true));
  EXPECT_TRUE(stdfs::is_regular_file(marker));
  EXPECT_EQ(stdfs::file_size(marker), 0u);
  ASSERT_TRUE(set_autostart_off(state.dir, false));
  EXPECT_FALSE(stdfs::exists(marker));
  // Clearing a marker that is already absent also succeeds.
  ASSERT_TRUE(set_autostart_off(state.dir, false));
}

TEST_F(AtomicWrite, MarkerFailuresNameThePath) {
  // A non-empty directory named "offline" cannot be removed as a marker. The outermost error
  // context must give the operation and the full path.
  stdfs::create_directories(state.dir / "offline" / "x");
  auto off = set_marker(state.dir, "offline", false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().outermost(), "remove " + (state.dir / "offline").string());
  auto on = set_marker(state.dir / "missing", "offline", true);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().outermost(), "write " + (state.dir / "missing" / "offline").string());
}

}  // namespace
}  // namespace zodazador::files
