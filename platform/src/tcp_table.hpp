#pragma once
// The kernel's table of TCP sockets with the user that owns each one, as the system shows it.
// Parsing the text is the caller's business; this only reads it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/src/error.hpp"

namespace zodazador::platform {

enum class TcpFamily { V4, V6 };

// The socket table of one family (/proc/net/tcp or /proc/net/tcp6). Nullopt when the system has
// no table of that family (IPv6 turned off); any other failure to read it is an error.
Result<std::optional<std::string>> read_tcp_table(TcpFamily family);

// The user id the running process acts as towards the files and sockets it creates.
uint32_t effective_user_id();

}  // namespace zodazador::platform
