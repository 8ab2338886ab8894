/*
 * Answers whether a marker is present by checking for a plain file of that name in the state
 * directory.
 */
#include "agent/src/files/markers.hpp"

#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::files {

bool marker_present(const std::filesystem::path& state_dir, std::string_view name) {
  return platform::fs::is_plain_file(state_dir / name);
}

}  // namespace zodazador::files
