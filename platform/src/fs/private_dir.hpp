#pragma once
// A folder that belongs to the running account alone, for files whose mere presence means
// something (locks, requests): nobody else may have put them there.

#include <filesystem>

#include "base/src/error.hpp"

namespace zodazador::platform::fs {

// Makes `dir` (mode 0700, missing parents as usual) unless it exists, then checks it through a
// handle opened without following a link: it must be a directory, owned by this process's
// effective user, with no access for group or others. Any other folder is refused, never
// repaired: what someone else could have put in it stays unused.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

}  // namespace zodazador::platform::fs
