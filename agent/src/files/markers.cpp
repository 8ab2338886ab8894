#include "agent/src/files/markers.hpp"

#include <system_error>

namespace zodazador::files {

bool marker_present(const std::filesystem::path& state_dir, std::string_view name) {
  std::error_code ec;
  return std::filesystem::symlink_status(state_dir / name, ec).type() ==
         std::filesystem::file_type::regular;
}

}  // namespace zodazador::files
