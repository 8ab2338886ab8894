#pragma once
// Replacing a system file whole (a service registration, a unit file, a login entry): readers
// find the old content or the new one, never a mix.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "base/src/error.hpp"

namespace zodazador::platform::fs {

// Writes `text` into "<path>.tmp" (a stale one deleted first; created anew with `mode`, never
// through a link), flushes it, renames it over `path` and flushes the folder. The system's error
// on failure, with the temporary file gone.
Result<void> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

}  // namespace zodazador::platform::fs
