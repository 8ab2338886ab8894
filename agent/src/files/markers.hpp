#pragma once
// The state directory's marker files, whose presence alone counts, and the one rule by which
// every reader (the service, the console, the window) tells whether one is there.
//
// A marker is present when the state directory holds a regular file of its name. The name is not
// followed: a symbolic link, even one to a regular file, reads as absent, as does a folder of
// that name. So whoever may write beside the state directory cannot switch the service offline or
// its log on by pointing a link somewhere, and every reader gives the same answer.

#include <filesystem>
#include <string_view>

namespace zodazador::files {

inline constexpr std::string_view kOfflineMarker = "offline";
inline constexpr std::string_view kKeepOfflineMarker = "keep-offline";
inline constexpr std::string_view kAutostartOffMarker = "autostart-off";
inline constexpr std::string_view kLoggingOnMarker = "logging-on";

// Whether the marker `name` is present in `state_dir` (see above); false also when the folder
// cannot be read.
bool marker_present(const std::filesystem::path& state_dir, std::string_view name);

}  // namespace zodazador::files
