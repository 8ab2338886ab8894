#include "platform/src/ids.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/src/signal_safe.hpp"

namespace zodazador::platform {

uid_t effective_uid() { return ::geteuid(); }

gid_t effective_gid() { return ::getegid(); }

pid_t own_pid() { return ::getpid(); }

std::optional<unsigned long long> process_start_time(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  char path[48] = "/proc/";
  char* end = signal_safe::put_number(path + 6, static_cast<unsigned long long>(pid));
  std::memcpy(end, "/stat", 6);
  int fd = -1;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  // The command name is at most 64 bytes; the whole line fits with room to spare.
  char stat[1024];
  size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, stat + got, sizeof stat - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof stat - 1) break;
  }
  ::close(fd);
  stat[got] = '\0';
  // The command name (field 2) may hold blanks and parentheses: count from its last ')'.
  const char* p = std::strrchr(stat, ')');
  if (p == nullptr) return std::nullopt;
  ++p;
  // Field 3 is the state: a process that ended but was not yet reaped by its parent runs no more.
  while (*p == ' ') ++p;
  if (*p == 'Z' || *p == 'X' || *p == '\0') return std::nullopt;
  // Fields 4 to 21, then the start time.
  for (int field = 3; field < 22; ++field) {
    while (*p != ' ' && *p != '\0') ++p;
    while (*p == ' ') ++p;
    if (*p == '\0') return std::nullopt;
  }
  if (*p < '0' || *p > '9') return std::nullopt;
  unsigned long long start = 0;
  while (*p >= '0' && *p <= '9') start = start * 10 + static_cast<unsigned long long>(*p++ - '0');
  return start;
}

}  // namespace zodazador::platform
