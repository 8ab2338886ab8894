#pragma once
// Status-file fixtures for the tray's tests.

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/support/temp_dir.hpp"

namespace zodazador::test {

// Writes `content` to `path`, creating its folders.
inline void put(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  test::put_file(path, content);
}

// A 64-character agent id made of one repeated hex digit.
inline std::string agent_id(char digit) { return std::string(64, digit); }

// A binding folder's status.json under `state_dir`.
inline void put_link(const std::filesystem::path& state_dir, const std::string& id,
                     std::string_view status_json) {
  put(state_dir / "links" / id / "status.json", status_json);
}

}  // namespace zodazador::test
