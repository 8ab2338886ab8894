#include "agent/src/system/pipe_client.hpp"

#include <fmt/format.h>

#include <thread>

#include "agent/src/link_pipe/protocol.hpp"
#include "base/src/text.hpp"

namespace zodazador::system {
namespace {

namespace ps = platform::service;
using Clock = std::chrono::steady_clock;

// The service's refusal of this caller, which comes as its only line, as the same typed error as
// a refused connect; any other line as it is.
Result<std::optional<std::string>> unless_refused(std::string line) {
  auto read = link_pipe::ServiceLine::parse(line);
  if (read && read->is_final() && read->text("error") == link_pipe::kAccessDenied) {
    const auto reason = read->text("reason");
    const ps::ServiceErrc code = reason == link_pipe::kNoLoginSessions ? ps::ServiceErrc::NoLoginSessions
                                 : reason == link_pipe::kOutsideSession
                                     ? ps::ServiceErrc::OutsideSession
                                     : ps::ServiceErrc::AccessDenied;
    return std::unexpected(
        ps::service_error(code, read->text("message").value_or("access is denied")));
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace

bool missing(const Error& e) { return ps::code_of(e) == ps::ServiceErrc::DoesNotExist; }

bool access_denied(const Error& e) {
  const ps::ServiceErrc code = ps::code_of(e);
  return code == ps::ServiceErrc::AccessDenied || code == ps::ServiceErrc::NoLoginSessions ||
         code == ps::ServiceErrc::OutsideSession;
}

bool no_login_sessions(const Error& e) {
  return ps::code_of(e) == ps::ServiceErrc::NoLoginSessions;
}

WaitClock real_clock() {
  return WaitClock{[] { return Clock::now(); },
                   [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
}

bool start_refused(const Error& e) { return ps::code_of(e) == ps::ServiceErrc::StartRefused; }

bool outside_session(const Error& e) { return ps::code_of(e) == ps::ServiceErrc::OutsideSession; }

Result<void> PipeConnection::write_request(const WipedText& line) {
  auto sent = platform::send_all(fd_.get(), line.view());
  if (sent) return sent;
  // The service answers some callers with one line and closes without reading their request (a
  // refusal of the caller, "busy"), so on a busy machine the write can come after the close. That
  // line then already waits here and is the answer, not the broken pipe.
  auto waiting = read_line(std::chrono::milliseconds(0));
  if (!waiting) {
    if (access_denied(waiting.error())) return std::unexpected(waiting.error());
    return sent;
  }
  if (!*waiting) return sent;
  // Kept for the caller's next read, which takes it before asking the socket again.
  buffer_.insert(0, **waiting);
  return {};
}

Result<std::optional<std::string>> PipeConnection::read_line(
    std::optional<std::chrono::milliseconds> limit) {
  auto deadline = limit ? std::optional(Clock::now() + *limit) : std::nullopt;
  for (;;) {
    if (size_t lf = buffer_.find('\n'); lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      if (!utf8::is_valid(line)) return fail("the service sent text that is not UTF-8");
      return unless_refused(std::move(line));
    }
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      ZZ_TRY(bool ready, platform::wait_readable(
                             fd_.get(), static_cast<int>(std::max<int64_t>(left.count(), 0))));
      if (!ready) return fail(Error::typed(NoAnswerInTime{}, "no answer in time"));
    }
    char chunk[8192];
    ZZ_TRY(size_t n, platform::receive_some(fd_.get(), chunk, sizeof chunk));
    if (n == 0) {
      if (buffer_.empty()) return std::optional<std::string>();
      std::string rest = std::move(buffer_);
      buffer_.clear();
      if (!utf8::is_valid(rest)) return fail("the service sent text that is not UTF-8");
      return unless_refused(std::move(rest));
    }
    buffer_.append(chunk, n);
  }
}

Result<PipeConnection> connect_link_pipe(const PipeClientSettings& s) {
  if (auto pid = s.service_pid(); !pid) {
    // A service that is not registered is not there to start, and what a manager answers to
    // the start of nothing (the own service manager refuses a caller who is not root first) would
    // hide that.
    if (missing(pid.error())) return std::unexpected(std::move(pid.error()));
    if (auto started = s.start_service(); !started) {
      // The manager's refusal to start the service says nothing of whether the service would
      // take this caller once it runs: told as such, it read as a refusal of their session.
      if (ps::code_of(started.error()) == ps::ServiceErrc::AccessDenied) {
        return std::unexpected(
            ps::service_error(ps::ServiceErrc::StartRefused, started.error().to_string()));
      }
      return std::unexpected(std::move(started.error()));
    }
  }
  const auto deadline = s.clock.now() + s.connect_limit;
  platform::Fd fd;
  for (;;) {
    // Root and the service account get in by their own socket, where no caller the service
    // refuses can queue before them; the system turns anyone else away from it at once.
    auto connected = platform::connect_local(link_pipe::trusted_socket_path(s.socket_path));
    if (!connected) connected = platform::connect_local(s.socket_path);
    if (connected) {
      fd = std::move(*connected);
      break;
    }
    if (s.clock.now() >= deadline) return std::unexpected(std::move(connected.error()));
    s.clock.sleep(s.retry_pause);
  }
  ZZ_TRY(platform::PeerCredentials peer, platform::peer_credentials(fd.get()));
  ZZ_TRY(pid_t pid, s.service_pid());
  if (peer.pid == 0 || peer.pid != pid) {
    return fail(fmt::format("the link pipe is served by process {}, not by the {} service ({})",
                            peer.pid, kPipeServiceName, pid));
  }
  return PipeConnection(std::move(fd));
}

}  // namespace zodazador::system
