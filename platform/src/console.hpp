#pragma once
// The console a command runs in: whether a stream is a terminal, and a password read from the
// terminal itself with nothing echoed.

#include <string_view>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::platform {

// Whether the descriptor is a terminal.
bool is_terminal(int fd);

// Writes `prompt` to the controlling terminal and reads one line from it with echo off; the line
// end is not part of the result. Echo comes back on every way out: a return, an error, and
// Ctrl+C or another stop signal (the terminal is restored before the signal takes its course).
// Fails with "interrupted" or "unexpected end of file" and with the system's errors.
Result<WipedText> read_password(std::string_view prompt);

// The reading part of read_password, on any descriptor: one line of at most 4096 bytes. What was
// read is wiped whichever way the read ends (a signal, the end of input, an error).
Result<WipedText> read_password_line(int fd);

}  // namespace zodazador::platform
