#pragma once
// Login entries that start the tray: XDG autostart desktop entries, one in the user's own
// folder and one machine-wide. An entry of the same file name with Hidden=true in the user's
// folder is that user's opt-out of the machine-wide one.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace zodazador::platform::autostart {

inline constexpr std::string_view kEntryName = "ZODAZador Tray";
inline constexpr std::string_view kEntryFile = "zodazador-tray.desktop";
inline constexpr std::string_view kSystemDir = "/etc/xdg/autostart";

// The desktop entry that starts `program`; refused for a path with a control character, which
// could end the line and add keys of its own.
Result<std::string> format_entry(const std::filesystem::path& program);

// $XDG_CONFIG_HOME/autostart when that is an absolute path, else $HOME/.config/autostart, else
// the home folder of this process's user.
Result<std::filesystem::path> user_dir();

// Writes the entry for `program` into `dir` (made when missing) in one rename.
Result<void> write_entry(const std::filesystem::path& dir, const std::filesystem::path& program);
// Deletes the entry in `dir`; one that is not there counts as removed.
Result<void> remove_entry(const std::filesystem::path& dir);

// An entry as read back: the Exec value with the desktop-entry escapes undone, and whether it
// is hidden (an opt-out rather than an entry that starts anything).
struct EntryInfo {
  std::string exec;
  bool hidden = false;
};
// The entry in `dir`; none when there is none or it cannot be read.
std::optional<EntryInfo> read_entry(const std::filesystem::path& dir);
// The program an Exec value starts: its first word with the Exec quoting undone.
std::string exec_program(std::string_view exec);

// Writes the opt-out (Hidden=true) into `dir` in one rename, replacing an entry there.
Result<void> write_hidden_entry(const std::filesystem::path& dir);
// Deletes the entry in `dir` unless it is an opt-out; none there counts as removed.
Result<void> remove_visible_entry(const std::filesystem::path& dir);

// The current user's entry for the running program, and its removal (an opt-out stays).
Result<void> set_run_value();
Result<void> remove_run_value();

}  // namespace zodazador::platform::autostart
