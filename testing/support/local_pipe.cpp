/*
 * Test side of local stream-socket conversations: socket pairs, clients that connect by path with
 * every read bounded by SO_RCVTIMEO and every client write and connect by SO_SNDTIMEO, a
 * per-thread uid switch so a connect carries another user's credentials, a /proc check that a
 * server listens, and a byte-by-byte line reader.
 */
#include "testing/support/local_pipe.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zodazador::test {

void set_read_deadline(int fd, std::chrono::milliseconds deadline) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 2500 ms gives tv_sec 2 and tv_usec 500000.
  tv.tv_sec = static_cast<time_t>(deadline.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((deadline.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SocketPair socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  SocketPair p{platform::Fd(fds[0]), platform::Fd(fds[1])};
  set_read_deadline(p.service.get());
  set_read_deadline(p.client.get());
  return p;
}

platform::Fd connect_client(const std::filesystem::path& path, WhenFull full) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& name = path.native();
  // sun_path needs room for the terminating zero that the zeroed addr supplies, so a name that
  // fills it is refused with an invalid Fd.
  if (name.size() >= sizeof addr.sun_path) return platform::Fd();
  std::memcpy(addr.sun_path, name.data(), name.size());
  const int nonblocking = full == WhenFull::fail ? SOCK_NONBLOCK : 0;
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | nonblocking, 0));
  if (!fd.valid()) return fd;
  // A server whose backlog stays full would hold a blocking connect for ever: the send time-out
  // bounds the connect (and every write) as the read deadline bounds the reads.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(kReadDeadline.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((kReadDeadline.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    // A signal retries the connect; any other failure, EAGAIN from a full backlog under
    // WhenFull::fail included, returns an invalid Fd with errno as connect left it.
    if (errno != EINTR) return platform::Fd();
  }
  // Clears O_NONBLOCK once connected, so later reads and writes wait, bounded by the time-outs,
  // instead of failing at once.
  if (nonblocking != 0 && ::fcntl(fd.get(), F_SETFL, 0) != 0) return platform::Fd();
  set_read_deadline(fd.get());
  return fd;
}

bool as_user(uid_t uid, const std::function<void()>& body) {
  // The raw system call changes this thread alone; the C library's wrapper would change every
  // thread of the test.
  if (::syscall(SYS_setresuid, -1, uid, -1) != 0) return false;
  body();
  // Keeps body's errno for the caller, since the switch back may overwrite it; failing to regain
  // root aborts rather than let the thread go on as another user.
  const int failure = errno;
  if (::syscall(SYS_setresuid, -1, 0, -1) != 0) std::abort();
  errno = failure;
  return true;
}

platform::Fd connect_client_as(const std::filesystem::path& path, uid_t uid, WhenFull full) {
  platform::Fd fd;
  (void)as_user(uid, [&] { fd = connect_client(path, full); });
  return fd;
}

bool listening(const std::filesystem::path& path) {
  constexpr unsigned long kAcceptsConnections = 0x10000;  // the kernel's __SO_ACCEPTCON
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, name;
    // Rows of unnamed sockets end before the path column, so the extraction fails and the row is
    // skipped; flags are hexadecimal.
    if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if (name == path.string() && (std::stoul(flags, nullptr, 16) & kAcceptsConnections) != 0)
      return true;
  }
  return false;
}

bool send_text(int fd, std::string_view text) { return platform::send_all(fd, text).has_value(); }

std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    // One byte per recv leaves everything after the line feed in the socket for the next call; a
    // passed deadline shows as a negative count.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return line;
    line += c;
    if (c == '\n') return line;
  }
}

}  // namespace zodazador::test
