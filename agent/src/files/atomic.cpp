/*
 * Routes whole-file writes through an opened directory's atomic write, which names the temporary
 * file by swapping the target's extension for tmp and picks Secret or ordinary file protection
 * from the kind. The string, folder-and-name and marker writers all end in the span overload.
 * Reads turn a missing file into none and accept only valid UTF-8. A marker is set by writing an
 * empty Plain file and cleared by removing its name, and a marker already gone counts as success.
 */
#include "agent/src/files/atomic.hpp"

#include <fmt/format.h>

#include <string>

#include "base/src/text.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::files {
namespace {

namespace pfs = platform::fs;

// Only Secret gets the secret protection; Config and Plain both map to the ordinary file
// protection.
pfs::Protection protection_of(FileKind kind) {
  return kind == FileKind::Secret ? pfs::Protection::Secret : pfs::Protection::File;
}

}  // namespace

std::filesystem::path temp_path(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  // replace_extension swaps only the last extension: state.json becomes state.tmp, and a name
  // without one, such as offline, gains it as offline.tmp.
  return p.replace_extension("tmp");
}

Result<void> write_atomic(const std::filesystem::path& target, std::span<const uint8_t> content,
                          FileKind kind) {
  std::filesystem::path folder = target.parent_path();
  // A bare file name has an empty parent, so the current directory is opened in its place.
  if (folder.empty()) folder = ".";
  ZZ_TRY(pfs::Dir dir, pfs::Dir::open(folder));
  // Both names are taken relative to the one opened folder, so the temporary file and the target
  // always share a directory.
  return dir.write_atomic(temp_path(target).filename().string(), target.filename().string(),
                          content, protection_of(kind));
}

Result<void> write_atomic(const std::filesystem::path& target, std::string_view content,
                          FileKind kind) {
  // Views the characters as bytes in place; the length is unchanged.
  return write_atomic(
      target, std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()), kind);
}

Result<void> write_file(const std::filesystem::path& folder, std::string_view name,
                        std::string_view content, FileKind kind) {
  return write_atomic(folder / name, content, kind);
}

Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  auto text = pfs::read_file(path);
  if (!text) {
    // A missing file is an answer, not an error.
    if (pfs::code_of(text.error()) == pfs::Errc::NotFound) return std::nullopt;
    return std::unexpected(std::move(text.error()));
  }
  if (!utf8::is_valid(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

Result<void> set_marker(const std::filesystem::path& folder, std::string_view name, bool present) {
  std::filesystem::path path = folder / name;
  if (present) {
    return with_context(write_file(folder, name, "", FileKind::Plain),
                        fmt::format("write {}", path.string()));
  }
  auto dir = pfs::Dir::open(folder);
  // A folder that cannot be opened is carried on as the removal's error, so a missing folder also
  // counts as a marker already gone.
  auto removed = dir ? dir->remove(name) : Result<void>(std::unexpected(std::move(dir.error())));
  if (!removed && pfs::code_of(removed.error()) != pfs::Errc::NotFound) {
    return fail(std::move(removed.error()).context(fmt::format("remove {}", path.string())));
  }
  return {};
}

Result<void> set_autostart_off(const std::filesystem::path& state_dir, bool off) {
  return set_marker(state_dir, kAutostartOffMarker, off);
}

}  // namespace zodazador::files
