#pragma once
// Facts about this computer that the agent reports to the portal.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zodazador::platform {

// The computer's host name as the operating system gives it, repaired to valid UTF-8; "unknown"
// when it cannot be read or is empty.
std::string host_name();

// The operating system word the portal is told ("linux" here).
std::string_view os_word();

// The full path of the running program file, none when the system cannot tell.
std::optional<std::filesystem::path> program_path();

}  // namespace zodazador::platform
