// What a program the tray starts (the opener, and the browser the opener starts in turn) finds
// open: none of the tray's own descriptors.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "agent/src/system/pipe_client.hpp"
#include "platform/src/file_lock.hpp"
#include "platform/src/local_socket.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/oauth/sign_in.hpp"
#include "tray/src/system/shell.hpp"

namespace zodazador {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What /proc shows for a descriptor of this process: "socket:[inode]" or the file's path.
std::string identity(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// The descriptor of this process that listens on 127.0.0.1:`port`.
std::optional<int> listener_on(uint16_t port) {
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in a{};
    socklen_t size = sizeof a;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 || a.sin_family != AF_INET)
      continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0) continue;
    if (listening && ntohs(a.sin_port) == port) return fd;
  }
  return std::nullopt;
}

// The descriptors a child started through the tray's opener holds, as it sees them. One of them
// (the shell's listing of its own folder) may be gone by the time readlink looks at it.
std::set<std::string> held_by_a_child(const fs::path& dir) {
  const fs::path out = dir / "child-fds";
  auto ran = system::run_opener(
      {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\" || :; done > \"$0\"",
       out.string()});
  EXPECT_TRUE(ran) << ran.error().to_string();
  std::set<std::string> held;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) held.insert(line);
  EXPECT_FALSE(held.empty()) << "the child listed nothing";
  return held;
}

TEST(Inheritance, AChildOfTheTrayHoldsNoneOfItsDescriptors) {
  test::TempDir dir;

  // The sign-in's listener and a connection it accepted.
  asio::io_context io;
  auto listener = oauth::Listener::open(io);
  ASSERT_TRUE(listener) << listener.error().to_string();
  const std::optional<int> listening = listener_on(listener->port());
  ASSERT_TRUE(listening);
  const int browser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener->port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(browser, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  oauth::SignInTiming timing;
  auto accepted = listener->accept_callback(
      std::chrono::steady_clock::now() + 5s, [] { return false; }, "", timing,
      [](const asio::ip::tcp::endpoint&, const asio::ip::tcp::endpoint&) {
        return platform::ConnectionOwner::same_user();
      });
  auto* callback = std::get_if<oauth::Callback>(&accepted);
  ASSERT_TRUE(callback);

  // The single-instance lock.
  auto lock = platform::open_lock_file(dir / "zodazador-tray-tester.lock");
  ASSERT_TRUE(lock);

  // A connection to the service's pipe (served here, so this process is the service).
  auto served = platform::listen_local(dir / "service.sock", 4);
  ASSERT_TRUE(served);
  system::PipeClientSettings settings;
  settings.socket_path = dir / "service.sock";
  settings.service_pid = []() -> Result<pid_t> { return ::getpid(); };
  settings.start_service = []() -> Result<void> { return {}; };
  settings.connect_limit = 2s;
  auto pipe = system::connect_link_pipe(settings);
  ASSERT_TRUE(pipe) << pipe.error().to_string();

  const std::pair<std::string, int> ours[] = {
      {"sign-in listener", *listening},
      {"accepted browser connection", callback->socket().native_handle()},
      {"lock file", lock->get()},
      {"pipe connection", pipe->fd()},
  };
  const std::set<std::string> held = held_by_a_child(dir.path());
  for (const auto& [what, fd] : ours) {
    const std::string id = identity(fd);
    ASSERT_FALSE(id.empty()) << what;
    EXPECT_FALSE(held.contains(id)) << "the child holds the " << what << " (" << id << ")";
  }
  ::close(browser);
}

}  // namespace
}  // namespace zodazador
