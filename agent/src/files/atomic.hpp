#pragma once
// Whole-file writes into the state directory, and its marker files.
//
// A file is never rewritten in place: the content goes into a fresh temporary file next to the
// target (the target's extension replaced by "tmp"), is flushed to disk and renamed over the
// target, so every reader, in any process, finds the old or the new file. Secret files are
// protected from the moment the temporary file exists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/src/files/markers.hpp"
#include "base/src/error.hpp"

namespace zodazador::files {

enum class FileKind {
  Secret,  // agent.key: readable by root and the service group only
  Config,  // state.json
  Plain,   // status.json and the marker files
};

// The temporary file a write of `target` goes through: agent.key -> agent.tmp, offline ->
// offline.tmp.
std::filesystem::path temp_path(const std::filesystem::path& target);

// Writes `content` as `target` atomically; the operating system's error on failure (callers add
// their context). The folder must exist.
Result<void> write_atomic(const std::filesystem::path& target, std::span<const uint8_t> content,
                          FileKind kind);
Result<void> write_atomic(const std::filesystem::path& target, std::string_view content,
                          FileKind kind);
// write_atomic of `folder`/`name`; does not create the folder.
Result<void> write_file(const std::filesystem::path& folder, std::string_view name,
                        std::string_view content, FileKind kind);

// The whole of a plain file as UTF-8 text, none when it does not exist; the operating system's
// error, or "stream did not contain valid UTF-8" (callers add their context). A link in place of
// the file is refused.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path);

// Sets (an empty file, context "write {}") or clears (context "remove {}"; a marker that is not
// there is no error) the marker `name` in `folder`.
Result<void> set_marker(const std::filesystem::path& folder, std::string_view name, bool present);
// The `autostart` command's switch: `autostart-off` in the state directory.
Result<void> set_autostart_off(const std::filesystem::path& state_dir, bool off);

}  // namespace zodazador::files
