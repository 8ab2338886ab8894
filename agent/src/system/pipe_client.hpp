#pragma once
// The client's end of the link pipe, shared by the console's `unlink` and the tray: connect to
// the agent service's socket (starting the service when it does not run), make sure the socket is
// served by the service's own process, write the request line and read the service's lines.
//
// Every operation blocks its caller; the tray calls them from worker threads only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/local_socket.hpp"
#include "platform/src/service/manager.hpp"

namespace zodazador::system {

// What the service control and the pipe connect failed with is told by the platform's one
// vocabulary, platform::service::ServiceErrc (code_of): DoesNotExist when the service is not
// registered at all, AccessDenied, NoLoginSessions or OutsideSession when this caller is not
// taken (the system refused the connect, or the service refused it in its line), StartRefused
// when the service does not run and its manager refused this caller its start, anything else
// with its text.
// The service is not registered.
bool missing(const Error& e);
// The caller is not taken, for whatever reason.
bool access_denied(const Error& e);
// Not taken because the machine keeps no login sessions: no refusal of this caller's session.
bool no_login_sessions(const Error& e);
// Not taken because the caller runs in no login session of its own account.
bool outside_session(const Error& e);
// The service does not run and its manager would not start it for this caller.
bool start_refused(const Error& e);

// How a thread that waits on the service passes time: the monotonic clock it reads and how it
// pauses between two looks. Every such wait (the service's start and stop, the pipe's connect,
// `uninstall`) takes one, so that tests run them in virtual time.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// The steady clock and real sleeps.
WaitClock real_clock();

// The payload of a read that gave up waiting for the service's line.
struct NoAnswerInTime {};

inline constexpr std::string_view kPipeServiceName = "ZODAZador";

// How the connect reaches the service and how long it tries.
struct PipeClientSettings {
  // The service's socket; the trusted one beside it (link_pipe::trusted_socket_path) is tried
  // first.
  std::filesystem::path socket_path;
  // The running service's process id, or why there is none ("the service is stopped" when it
  // does not run).
  std::function<Result<pid_t>()> service_pid;
  // Starts the service and waits until it serves, or why it does not.
  std::function<Result<void>()> start_service;
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds retry_pause{200};
  WaitClock clock = real_clock();
};

// One connection to the service: one request, then the service's lines.
class PipeConnection {
 public:
  explicit PipeConnection(platform::Fd fd) : fd_(std::move(fd)) {}

  // A request line (link_pipe/protocol.hpp) in one write. A write that the service's one answer
  // and close came before is not a failure when that answer is a line: the next read_line gives
  // it, and when it refuses this caller the write fails with the refusal (see read_line).
  Result<void> write_request(const WipedText& line);
  // One line up to and including its line feed (no length limit of the client's own), none when
  // the service closed the connection first; the text must be UTF-8. With a limit, a line that
  // does not come in time is an error carrying NoAnswerInTime. The service's refusal of this
  // caller is AccessDenied (or NoLoginSessions), as a refused connect is.
  Result<std::optional<std::string>> read_line(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);

  int fd() const { return fd_.get(); }

 private:
  platform::Fd fd_;
  std::string buffer_;
};

// Connects to the service's link pipe (see the settings for how).
Result<PipeConnection> connect_link_pipe(const PipeClientSettings& settings);

}  // namespace zodazador::system
