#pragma once
// Both ends of link pipe conversations in tests: connected socket pairs and a client's line
// reader, every read under a deadline so that a regression fails instead of hanging the run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/local_socket.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {

// Scaled for this machine (time_scale.hpp).
inline const std::chrono::milliseconds kReadDeadline = scaled(std::chrono::seconds(10));

// Gives every read on `fd` at most `deadline`; a read that waits longer fails.
void set_read_deadline(int fd, std::chrono::milliseconds deadline = kReadDeadline);

// Two connected local stream sockets, both with the read deadline.
struct SocketPair {
  platform::Fd service;
  platform::Fd client;
};
SocketPair socket_pair();

// True once a server listens on the socket at `path` (read from /proc/net/unix, so the server
// sees no connection). The file appears at bind, a moment before it listens and takes the mode
// that lets every user connect: a client that only waits for the file can be refused.
bool listening(const std::filesystem::path& path);

// What a connect does when the server's backlog is full: wait for room, or fail at once with
// EAGAIN in errno, as a caller that connects without blocking does.
enum class WhenFull { wait, fail };

// Connects to the socket at `path` with the read deadline set; a connect or a write that waits
// longer than that deadline fails. The connection itself blocks either way.
platform::Fd connect_client(const std::filesystem::path& path, WhenFull full = WhenFull::wait);

// Runs `body` with only the calling thread taking `uid` as its effective uid (the kernel records
// it as the peer's of a connect made meanwhile), then goes back to root. Needs root: false, and
// `body` not run, without it.
bool as_user(uid_t uid, const std::function<void()>& body);

// Connects as user `uid` (as_user).
platform::Fd connect_client_as(const std::filesystem::path& path, uid_t uid,
                               WhenFull full = WhenFull::wait);

// Writes all of `text`; false when the write fails.
bool send_text(int fd, std::string_view text);

// One line as a client reads it, line feed included: what came before the end of the stream
// when no line feed came (possibly ""), none when the read failed or its deadline passed.
std::optional<std::string> read_line(int fd);

}  // namespace zodazador::test
