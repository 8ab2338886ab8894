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

namespace zodazador::system {

// The error of the service control and of the pipe connect, as a typed payload of Error: the
// service is not registered at all, or anything else failed (the error's text says what).
struct ServiceError {
  enum class Kind { Missing, Failed };
  Kind kind = Kind::Failed;
  // The caller is not taken: the system refused the connect (by number, never by text), or the
  // service refused it in its line.
  bool access_denied = false;
  // With access_denied: the service takes no one but root and its own account here, since the
  // machine keeps no login sessions; not a refusal of this caller's session (an SSH login).
  bool no_login_sessions = false;
  // The service does not run, and the service manager refused this caller its start: a refusal
  // of the start, not of this caller's session (access_denied is not set).
  bool start_refused = false;
  // With access_denied, set by the service's line: the caller is in no login session of its own
  // account (a process outside any login, or started with another account's rights, as `su` and
  // `setpriv` do), not in a remote one.
  bool outside_session = false;
};
Error service_error(ServiceError::Kind kind, std::string text, bool access_denied = false);
// The kind of a service control error; Failed for an error without the payload.
ServiceError::Kind kind_of(const Error& e);
bool access_denied(const Error& e);
bool no_login_sessions(const Error& e);
bool start_refused(const Error& e);
bool outside_session(const Error& e);

// The payload of a read that gave up waiting for the service's line.
struct NoAnswerInTime {};

inline constexpr std::string_view kPipeServiceName = "ZODAZador";

// How the connect reaches the service and how long it tries.
struct PipeClientSettings {
  // The service's socket; the trusted one beside it (link_pipe::trusted_socket_path) is tried
  // first.
  std::filesystem::path socket_path;
  // The running service's process id, or a ServiceError (Failed "the service is Stopped" when
  // it does not run).
  std::function<Result<pid_t>()> service_pid;
  // Starts the service and waits until it runs, or a ServiceError.
  std::function<Result<void>()> start_service;
  std::chrono::milliseconds connect_limit{15'000};
  std::chrono::milliseconds retry_pause{200};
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
  // caller is a ServiceError with access_denied set, as a refused connect is.
  Result<std::optional<std::string>> read_line(
      std::optional<std::chrono::milliseconds> limit = std::nullopt);

  int fd() const { return fd_.get(); }

 private:
  platform::Fd fd_;
  std::string buffer_;
};

// Connects to the service's link pipe (see the settings for how). Errors are ServiceErrors.
Result<PipeConnection> connect_link_pipe(const PipeClientSettings& settings);

}  // namespace zodazador::system
