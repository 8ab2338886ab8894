/*
 * Reads the kernel's TCP socket tables from /proc as whole text and gives the process's effective
 * user id. read_tcp_table picks the file by family and hands it to a helper that reads until EOF,
 * giving nullopt for a missing file and an error naming the path for any other failure.
 */
#include "platform/src/tcp_table.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zodazador::platform {

namespace {

// Reads a /proc file to its end; such files report a size of 0, so it reads until EOF.
Result<std::optional<std::string>> read_proc_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal during a read retries the same read, and the text gathered so far is kept.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>{std::move(text)};
}

}  // namespace

Result<std::optional<std::string>> read_tcp_table(TcpFamily family) {
  return read_proc_file(family == TcpFamily::V4 ? "/proc/net/tcp" : "/proc/net/tcp6");
}

uint32_t effective_user_id() { return static_cast<uint32_t>(::geteuid()); }

}  // namespace zodazador::platform
