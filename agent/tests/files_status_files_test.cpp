// The one reading of the status files: when a running agent's file is old, and what the state
// directory's file system says of itself then.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/atomic.hpp"
#include "agent/src/files/markers.hpp"
#include "agent/src/files/status_files.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::files {
namespace {

constexpr uint64_t kNow = 1772366400;  // 2026-03-01T12:00:00Z, the reader's clock
const std::string kLink(64, 'a');

void put(const std::filesystem::path& folder, const std::string& text, int64_t age) {
  std::filesystem::create_directories(folder);
  test::put_file(folder / "status.json", text);
  std::filesystem::last_write_time(
      folder / "status.json",
      std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
          std::chrono::seconds(static_cast<int64_t>(kNow) - age))));
}

std::string status_text(std::string_view state) {
  return fmt::format(R"({{"state": "{}", "portal": "", "version": "1.2.3", "active_tunnels": []}})",
                     state);
}

class StaleStatus : public ::testing::Test {
 protected:
  void TearDown() override { platform::fs::set_volume_query_for_testing({}); }

  // The agent that writes the files runs: this process holds the state directory for it.
  void agent_runs() {
    std::filesystem::create_directories(dir.path());
    auto held = hold_agent_lock(dir.path(), AgentRole::Service);
    ASSERT_TRUE(held) << held.error().to_string();
    agent.emplace(std::move(*held));
  }

  test::TempDir dir;
  std::optional<AgentLock> agent;
};

// A running writer rewrites every file each few seconds: one it has left for longer is stale,
// unless nothing was to rewrite it (the service switched offline stops every supervisor; a revoked
// link is served no more), or its date lies after the reader's now (the clock was set back since
// the write: the file is new). Once the writer has gone, no file is stale: each is told with when
// it was written.
TEST_F(StaleStatus, WhichFilesAreOld) {
  struct Row {
    std::string name;
    int64_t overall_age, link_age;  // seconds before the reader's now; negative: after it
    bool switched_offline = false;
    std::string link_state = "connected";
    bool runs = true;
    bool overall_stale = false, link_stale = false;
  };
  const Row rows[] = {
      {"both rewritten a moment ago", 2, 3},
      {"a link left for 40 s", 2, 40, false, "connected", true, false, true},
      {"a link left for 31 s", 2, 31, false, "connected", true, false, true},
      {"a link left for 30 s", 2, 30},
      {"the overall file left for 40 s", 40, 3, false, "connected", true, true, false},
      {"the clock set back a minute since the writes", -60, -70},
      {"the clock set back a day since the writes", -86400, -86400},
      {"switched offline: the supervisors no longer write", 2, 600, true},
      {"a revoked link", 2, 600, false, "revoked"},
      {"the writer has gone", 600, 600, false, "connected", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    agent.reset();
    std::filesystem::remove_all(dir.path());
    if (row.runs) agent_runs();
    put(dir.path(), status_text("connected"), row.overall_age);
    put(dir / "links" / kLink, status_text(row.link_state), row.link_age);
    ASSERT_TRUE(set_marker(dir.path(), kOfflineMarker, row.switched_offline));

    const StatusFiles read = read_status_files(dir.path(), Tolerance::Strict, kNow);
    ASSERT_TRUE(read.overall.was_read());
    EXPECT_EQ(read.overall.stale, row.overall_stale);
    EXPECT_EQ(read.overall.status.problem == Problem::StatusStale, row.overall_stale);
    ASSERT_EQ(read.links.size(), 1u);
    const LinkFiles& link = read.links[0];
    ASSERT_TRUE(link.shown);
    EXPECT_EQ(link.shown->problem == Problem::StatusStale, row.link_stale);
    EXPECT_EQ(read.any_stale(), row.overall_stale || row.link_stale);
    if (!row.runs) {
      EXPECT_EQ(link.status.written_at, kNow - row.link_age);
      EXPECT_EQ(read.overall.written_at, kNow - row.overall_age);
    } else if (row.link_stale) {
      EXPECT_EQ(link.status.written_at, kNow - row.link_age);
    }
  }
}

// Why the files of a running writer are old: what the file system of the state directory says of
// itself, asked only then. Full is full for the service's own account, which may not take the
// blocks the file system keeps for root.
TEST_F(StaleStatus, TheStateDirectorysFileSystemSaysWhy) {
  struct Row {
    std::string name;
    int answer;  // statvfs's return
    unsigned long flags;
    fsblkcnt_t blocks, free_blocks, available_blocks;
    bool read_only, full;
  };
  const Row rows[] = {
      {"room to write", 0, 0, 1000, 400, 350, false, false},
      {"mounted read-only", 0, ST_RDONLY, 1000, 400, 350, true, false},
      {"full", 0, 0, 1000, 0, 0, false, true},
      {"full but for the blocks kept for root", 0, 0, 1000, 50, 0, false, true},
      {"read-only and full", 0, ST_RDONLY, 1000, 0, 0, true, true},
      {"a file system without blocks (proc-like)", 0, 0, 0, 0, 0, false, false},
      {"cannot be asked", -1, ST_RDONLY, 1000, 0, 0, false, false},
  };
  agent_runs();
  put(dir.path(), status_text("connected"), 2);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> asked;
    platform::fs::set_volume_query_for_testing([&](const char* path, struct ::statvfs* out) {
      asked.emplace_back(path);
      std::memset(out, 0, sizeof *out);
      out->f_flag = row.flags;
      out->f_blocks = row.blocks;
      out->f_bfree = row.free_blocks;
      out->f_bavail = row.available_blocks;
      return row.answer;
    });
    put(dir / "links" / kLink, status_text("connected"), 3);
    StatusFiles read = read_status_files(dir.path(), Tolerance::Lenient, kNow);
    EXPECT_THAT(asked, ::testing::IsEmpty()) << "asked though nothing is old";
    EXPECT_FALSE(read.state_dir_read_only || read.state_dir_full);

    put(dir / "links" / kLink, status_text("connected"), 90);
    read = read_status_files(dir.path(), Tolerance::Lenient, kNow);
    EXPECT_THAT(asked, ::testing::ElementsAre(dir.path().string()));
    EXPECT_EQ(read.state_dir_read_only, row.read_only);
    EXPECT_EQ(read.state_dir_full, row.full);
  }
}

}  // namespace
}  // namespace zodazador::files
