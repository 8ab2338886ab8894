#pragma once
// Login entries that start the tray: XDG autostart desktop entries, one in the user's own
// folder and one machine-wide.

#include <filesystem>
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

// The current user's entry for the running program, and its removal.
Result<void> set_run_value();
Result<void> remove_run_value();

}  // namespace zodazador::platform::autostart
