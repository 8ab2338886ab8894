#pragma once
// Local stream sockets (Unix domain) for the link pipe between the agent service and the
// programs of the people at this computer.
//
// The socket lives in a folder that only root (or the service's own account) may write to, so no
// other process can put a socket of its own in its place, and each side learns the other's
// process and user from the kernel (SO_PEERCRED), not from anything the peer says. Writes never
// raise SIGPIPE. Watchdogs end a conversation with shutdown(), never with a close() that another
// thread may be blocked on.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::platform {

// Failures are fs::os_error's: the system's text with " (os error N)", and the errno as a typed
// payload (fs::os_number_of) for callers that branch on it.

// An owned file descriptor, closed when released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The process at the other end of a local socket, as the kernel recorded it at connect.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Makes sure `dir` exists as a directory (created with mode 0755 when missing, the last level
// only) that is owned by root or by this process's user and that nobody else may write to.
Result<void> prepare_socket_dir(const std::filesystem::path& dir);

// Who may connect to a socket: the system turns everyone else away at the connect, before the
// server hears of them.
enum class SocketAccess {
  everyone,
  owner,  // the user this process runs as, and root
};

// Binds and listens on `path` (its folder must pass prepare_socket_dir). A socket file that a
// live server answers on is left alone: the error carries EADDRINUSE. A stale one (connecting is
// refused) is removed and the bind tried once more; an entry that is not a socket is never
// removed.
Result<Fd> listen_local(const std::filesystem::path& path, int backlog,
                        SocketAccess access = SocketAccess::everyone);

// Removes the socket file at `path` when this process made it there with listen_local and it is
// still that very file; true when it did. A server that stops calls it: the file outlives the
// process, and clients would find a socket nobody answers on. A file another process put there
// since stays.
bool remove_own_socket(const std::filesystem::path& path);

// Takes clients of several listeners for one thread; each thread that serves them has an
// Acceptor of its own. A new client wakes one waiting thread, not every one, and the listeners
// are served in the order given: a client of the first never waits behind clients of the next,
// however many queue there.
class Acceptor {
 public:
  // The listeners stay the caller's; they are made non-blocking.
  static Result<Acceptor> over(std::vector<int> listeners);

  // Waits for the next client; EINTR is retried. After shutdown_both() on a listener it fails.
  Result<Fd> accept();

 private:
  Acceptor(Fd poller, std::vector<int> listeners)
      : poller_(std::move(poller)), listeners_(std::move(listeners)) {}
  Fd poller_;
  std::vector<int> listeners_;
};

// Connects to the socket at `path`.
Result<Fd> connect_local(const std::filesystem::path& path);

Result<PeerCredentials> peer_credentials(int fd);

// Ends both directions: a blocked read on the socket returns the end of the stream and a blocked
// write fails, in whichever thread they wait. The descriptor stays open.
void shutdown_both(int fd);

// Bytes this side wrote that the peer has not read yet (SIOCOUTQ).
Result<size_t> unread_by_peer(int fd);
// Waits at most `timeout_ms` for the peer to close (or shut down) its side; true when it has.
bool wait_peer_gone(int fd, int timeout_ms);

// Writes all of `bytes` (one send unless the kernel takes less); EINTR is retried.
Result<void> send_all(int fd, std::string_view bytes);
// Reads up to `size` bytes; 0 at the end of the stream.
Result<size_t> receive_some(int fd, char* data, size_t size);

// Waits until `fd` can be read, at most `timeout_ms` (negative: no limit); false on time-out.
Result<bool> wait_readable(int fd, int timeout_ms);

}  // namespace zodazador::platform
