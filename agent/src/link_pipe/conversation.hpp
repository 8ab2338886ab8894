#pragma once
// The service's side of one link pipe connection: a buffered reader of lines and a writer of
// whole lines over the client's socket.
//
// The connection itself belongs to the server's instance thread, which closes it; a watchdog that
// ends the conversation early shuts the socket down and marks the conversation timed out, so the
// read it cuts short reports a time-out rather than a client that went away.

#include <array>
#include <atomic>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "agent/src/link_pipe/lines.hpp"
#include "base/src/error.hpp"

namespace zodazador::link_pipe {

class Conversation {
 public:
  static constexpr size_t kBufferBytes = 8192;

  // Reads and writes `fd`, which the caller keeps open for the conversation's life.
  explicit Conversation(int fd) : fd_(fd) {}
  ~Conversation();
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  int fd() const { return fd_; }
  // From the watchdog's thread, just before it shuts the socket down.
  void mark_timed_out() { timed_out_.store(true); }
  bool timed_out() const { return timed_out_.load(); }

 private:
  friend Result<std::optional<std::string>> read_line(Conversation& conversation);

  int fd_;
  std::atomic<bool> timed_out_{false};
  // Request lines carry passwords: the buffer is zeroed when the conversation ends.
  std::array<char, kBufferBytes> buffer_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

// One line, line feed included, or none at the end of the stream. Errors: a line longer than
// kMaxLineBytes, text that is not UTF-8, and failures of the read ("read from the ZODAZador
// window" before the system's text; a time-out when the watchdog cut the conversation).
Result<std::optional<std::string>> read_line(Conversation& conversation);

// The value's line (line_text) in one write; context "write to the ZODAZador window".
Result<void> write_line(Conversation& conversation, const nlohmann::json& value);

// Reads and checks the request line: "the ZODAZador window sent no request" when the client
// closed without one. The line's bytes are zeroed once checked.
Result<LinkRequest> read_request(Conversation& conversation);

}  // namespace zodazador::link_pipe
