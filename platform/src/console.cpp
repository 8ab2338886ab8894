#include "platform/src/console.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>

#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/local_socket.hpp"

namespace zodazador::platform {
namespace {

// A password line longer than this is no password; reading stops instead of growing forever.
constexpr size_t kMaxPasswordBytes = 4096;

// What the signal handler needs to put the terminal back. Only one password read runs at a time
// in a process (the console asks one question after another).
volatile sig_atomic_t g_restore_armed = 0;
int g_tty_fd = -1;
struct termios g_saved_termios {};

constexpr std::array<int, 5> kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void restore_and_reraise(int sig) {
  if (g_restore_armed) {
    tcsetattr(g_tty_fd, TCSAFLUSH, &g_saved_termios);
    // The line end the user did not see, so the shell prompt starts on a line of its own.
    [[maybe_unused]] ssize_t n = write(g_tty_fd, "\n", 1);
    g_restore_armed = 0;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

// Turns echo off on construction and restores the terminal and the signal dispositions on
// destruction, whichever way the read ends.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {}
  Result<void> arm() {
    if (tcgetattr(fd_, &saved_) != 0) return std::unexpected(fs::os_error(errno));
    g_saved_termios = saved_;
    g_tty_fd = fd_;
    struct sigaction sa {};
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      sigaction(kStopSignals[i], &sa, &previous_[i]);
    }
    g_restore_armed = 1;
    armed_ = true;
    struct termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return std::unexpected(fs::os_error(errno));
    return {};
  }
  ~EchoOff() {
    if (!armed_) return;
    tcsetattr(fd_, TCSAFLUSH, &saved_);
    g_restore_armed = 0;
    for (size_t i = 0; i < kStopSignals.size(); ++i) {
      sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  bool armed_ = false;
  struct termios saved_ {};
  std::array<struct sigaction, kStopSignals.size()> previous_{};
};

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fs::os_error(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

bool is_terminal(int fd) { return isatty(fd) == 1; }

Result<WipedText> read_password(std::string_view prompt) {
  Fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) return std::unexpected(fs::os_error(errno));
  ZZ_CHECK(write_all(tty.get(), prompt));

  EchoOff echo_off(tty.get());
  ZZ_CHECK(echo_off.arm());

  return read_password_line(tty.get());
}

Result<WipedText> read_password_line(int fd) {
  // Every byte read lands here and nowhere else, and the buffer is wiped on every way out; one
  // byte more than a password may have, to see whether the line ends there.
  SecretBuffer buffer(kMaxPasswordBytes + 1);
  char* line = reinterpret_cast<char*>(buffer.data());
  size_t size = 0;
  for (;;) {
    ssize_t n = read(fd, line + size, 1);
    if (n < 0) {
      if (errno == EINTR) return fail("interrupted");
      return std::unexpected(fs::os_error(errno));
    }
    if (n == 0) return fail("unexpected end of file");
    if (line[size] == '\n') break;
    if (size == kMaxPasswordBytes) return fail("the password line is too long");
    ++size;
  }
  if (size > 0 && line[size - 1] == '\r') --size;
  return WipedText(std::string_view(line, size));
}

}  // namespace zodazador::platform
