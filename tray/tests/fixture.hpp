#pragma once
// Status-file fixtures for the tray's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/src/files/agent_lock.hpp"
#include "testing/support/temp_dir.hpp"

namespace zodazador::test {

// Writes `content` to `path`, creating its folders.
inline void put(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  test::put_file(path, content);
}

// A 64-character agent id made of one repeated hex digit.
inline std::string agent_id(char digit) { return std::string(64, digit); }

// The agent that writes the status files of `state_dir` runs: this process holds the state
// directory for it until the lock is dropped.
inline std::optional<files::AgentLock> agent_runs(const std::filesystem::path& state_dir) {
  std::filesystem::create_directories(state_dir);
  auto held = files::hold_agent_lock(state_dir, files::AgentRole::Service);
  EXPECT_TRUE(held) << held.error().to_string();
  if (!held) return std::nullopt;
  return std::move(*held);
}

// Sets when `file` was last written.
inline void written_at(const std::filesystem::path& file, std::chrono::sys_seconds t) {
  std::filesystem::last_write_time(
      file, std::chrono::file_clock::from_sys(
                std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

// A binding folder's status.json under `state_dir`.
inline void put_link(const std::filesystem::path& state_dir, const std::string& id,
                     std::string_view status_json) {
  put(state_dir / "links" / id / "status.json", status_json);
}

}  // namespace zodazador::test
