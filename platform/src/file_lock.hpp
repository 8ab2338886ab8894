#pragma once
// A lock file that marks one running instance of a program: the tray of one user, the agent of
// one state directory.
//
// The lock is an exclusive flock on an open file: the kernel frees it when the holding process
// ends, however it ends, so a crashed holder never leaves a stale lock. The file is opened
// close-on-exec: a program the holder starts must not inherit the descriptor and keep the lock
// after the holder has gone.

#include <filesystem>
#include <string_view>

#include "base/src/error.hpp"
#include "platform/src/local_socket.hpp"  // Fd

namespace zodazador::platform {

// Opens the file for reading and writing, creating it (mode 0600) when missing and keeping its
// content.
Result<Fd> open_lock_file(const std::filesystem::path& path);
// Opens the file read-only, creating it with the permissions `mode` when missing. A lock needs no
// write access, and anyone who can open a file can lock it and keep it locked: a lock that must
// not be stolen lives in a file only its holders can open.
Result<Fd> open_lock_file_read_only(const std::filesystem::path& path, unsigned mode);
// Takes the exclusive lock without waiting: false when another open file holds it.
Result<bool> try_lock_exclusive(int fd);
// Takes the exclusive lock, waiting while another open file holds it.
Result<void> lock_exclusive(int fd);
// Makes `text` the file's whole content.
Result<void> rewrite_lock_file(int fd, std::string_view text);

}  // namespace zodazador::platform
