#pragma once
// The tray's own folders and its log. The log is written only while the agent's "logging-on"
// marker exists, so one switch in the window turns both logs on and off.
//
// Everything here is best effort: a folder that cannot be made or a line that cannot be written
// is silently dropped, since the tray must never fail because of its own diagnostics.

#include <filesystem>
#include <string>
#include <string_view>

namespace zodazador::app {

// Per-user settings, the saved language, markers and the log: XDG_DATA_HOME, else
// ~/.local/share, else the temporary directory, joined with "ZODAZador". Not created here.
std::filesystem::path data_dir();
// XDG_RUNTIME_DIR, created when missing (a failure is ignored). Without it, "run" in the data
// directory: a folder of this user's alone (made 0700; owner, mode and kind checked, never a
// link), since in the shared temporary folder another account could plant a lock or a request.
// Empty when that folder is refused.
std::filesystem::path runtime_dir();
// <runtime dir>/zodazador-tray-<user><suffix>: the single-instance files of this user. Empty
// when there is no runtime folder, so nothing is opened, written or removed.
std::filesystem::path runtime_file(std::string_view suffix);
// USERNAME, else USER (each only when valid text), else "".
std::string user_name();
// <data dir>/Logs/window.log
std::filesystem::path window_log_path();
// Whether "logging-on" in the state directory is a regular file; the answer becomes the
// process-wide logging flag.
bool logging_on(const std::filesystem::path& state_dir);
// Appends "<ms since the epoch> <text>\n" to window.log while the logging flag is set. A log
// above 256 KiB is started afresh before the line.
void log_line(std::string_view text);

// A text from outside as a log line shows it: between double quotes, with JSON's backslash
// escapes, invalid UTF-8 replaced.
std::string quoted(std::string_view text);

// The flag as last set by logging_on.
bool logging_flag();
void set_logging_flag_for_testing(bool on);

}  // namespace zodazador::app
