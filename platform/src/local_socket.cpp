#include "platform/src/local_socket.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/src/mutex.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::platform {
namespace {

using fs::os_error;

using fs::os_fail;

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path) {
    return fail("the socket path " + s + " is empty or too long");
  }
  std::memcpy(addr.sun_path, s.data(), s.size());
  return addr;
}

Result<Fd> new_socket(int flags = 0) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
  if (fd < 0) return os_fail(errno);
  return Fd(fd);
}

// Connects `fd` to `addr`; the errno on failure, 0 on success.
int connect_to(int fd, const sockaddr_un& addr) {
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int bind_to(int fd, const sockaddr_un& addr) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// The socket files this process bound, each with the identity it had once made: only these are
// its own to remove. The change time is part of it, since a file system may give a freed inode
// number to the next file made.
struct BoundFile {
  std::string path;
  dev_t dev;
  ino_t ino;
  timespec ctime;
};

bool same_file(const BoundFile& b, const struct stat& st) {
  return st.st_dev == b.dev && st.st_ino == b.ino && st.st_ctim.tv_sec == b.ctime.tv_sec &&
         st.st_ctim.tv_nsec == b.ctime.tv_nsec;
}
Mutex bound_mutex;
std::vector<BoundFile> bound_files ZZ_GUARDED_BY(bound_mutex);

void remember_bound(const std::filesystem::path& path) {
  struct stat st {};
  // The folder is writable by root or this process's user only (prepare_socket_dir): what lies at
  // the path right after the bind is the socket just made.
  if (::lstat(path.c_str(), &st) != 0) return;
  MutexLock lock(bound_mutex);
  std::erase_if(bound_files, [&](const BoundFile& b) { return b.path == path.native(); });
  bound_files.push_back(BoundFile{path.native(), st.st_dev, st.st_ino, st.st_ctim});
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> prepare_socket_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(os_error(errno).context("create " + dir.string()));
  }
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d.valid()) return std::unexpected(os_error(errno).context("open " + dir.string()));
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) {
    return std::unexpected(os_error(errno).context("open " + dir.string()));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return fail(dir.string() + " belongs to another user; the link pipe is not put there");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(dir.string() + " may be written by others; the link pipe is not put there");
  }
  return {};
}

Result<Fd> listen_local(const std::filesystem::path& path, int backlog, SocketAccess access) {
  ZZ_TRY(sockaddr_un addr, address_of(path));
  ZZ_TRY(Fd fd, new_socket());
  int err = bind_to(fd.get(), addr);
  if (err == EADDRINUSE) {
    // Someone's socket file: a live server keeps it; only a dead one's file may go. The probe
    // does not wait: a live server whose backlog is full would hold a blocking connect forever.
    ZZ_TRY(Fd probe, new_socket(SOCK_NONBLOCK));
    int probed = connect_to(probe.get(), addr);
    if (probed == 0) return os_fail(EADDRINUSE);
    struct stat st {};
    if (probed != ECONNREFUSED || ::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      return os_fail(EADDRINUSE);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_fail(errno);
    err = bind_to(fd.get(), addr);
  }
  if (err != 0) return os_fail(err);
  // A connect needs write permission on the socket file; root has it whatever the mode. The
  // server judges each peer by its credentials all the same.
  if (::chmod(path.c_str(), access == SocketAccess::everyone ? 0666 : 0600) != 0) {
    return os_fail(errno);
  }
  remember_bound(path);
  if (::listen(fd.get(), backlog) != 0) return os_fail(errno);
  return fd;
}

bool remove_own_socket(const std::filesystem::path& path) {
  MutexLock lock(bound_mutex);
  auto it = std::find_if(bound_files.begin(), bound_files.end(),
                         [&](const BoundFile& b) { return b.path == path.native(); });
  if (it == bound_files.end()) return false;
  BoundFile made = *it;
  bound_files.erase(it);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !same_file(made, st)) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

Result<Acceptor> Acceptor::over(std::vector<int> listeners) {
  Fd poller(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller.valid()) return os_fail(errno);
  for (int listener : listeners) {
    int flags = ::fcntl(listener, F_GETFL);
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) return os_fail(errno);
    // Exclusive: a client wakes one of the threads that wait on the listener, not all of them.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.fd = listener;
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener, &event) != 0) return os_fail(errno);
  }
  return Acceptor(std::move(poller), std::move(listeners));
}

Result<Fd> Acceptor::accept() {
  for (;;) {
    bool waiting = true;
    for (int listener : listeners_) {
      // The client's socket blocks; only the listener does not.
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) return Fd(fd);
      if (errno == EINTR || errno == ECONNABORTED) {
        waiting = false;
        break;
      }
      if (errno != EAGAIN) return os_fail(errno);
    }
    if (!waiting) continue;
    // Woken, the thread looks at every listener again from the first; a wake-up that another
    // thread was quicker to take finds nothing and waits anew.
    epoll_event event{};
    int ready = ::epoll_wait(poller_.get(), &event, 1, -1);
    if (ready < 0 && errno != EINTR) return os_fail(errno);
    // A listener shut down has no client to give ever again (its accept says "try again").
    if (ready > 0 && (event.events & (EPOLLHUP | EPOLLERR)) != 0) return os_fail(EINVAL);
  }
}

Result<Fd> connect_local(const std::filesystem::path& path) {
  ZZ_TRY(sockaddr_un addr, address_of(path));
  ZZ_TRY(Fd fd, new_socket());
  if (int err = connect_to(fd.get(), addr); err != 0) return os_fail(err);
  return fd;
}

Result<PeerCredentials> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return os_fail(errno);
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

void shutdown_both(int fd) { ::shutdown(fd, SHUT_RDWR); }

Result<size_t> unread_by_peer(int fd) {
  int pending = 0;
  if (::ioctl(fd, SIOCOUTQ, &pending) != 0) return os_fail(errno);
  return static_cast<size_t>(pending < 0 ? 0 : pending);
}

bool wait_peer_gone(int fd, int timeout_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  if (::poll(&p, 1, timeout_ms) < 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Result<void> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> receive_some(int fd, char* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_fail(errno);
  }
}

Result<bool> wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return os_fail(errno);
  }
}

}  // namespace zodazador::platform
