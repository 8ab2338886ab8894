/*
 * Reads request lines from the client's socket through the conversation's fixed buffer and writes
 * answer lines back, zeroing each copy of what was read. read_line calls receive_some only once
 * the buffer is drained, copies bytes up to a line feed or one past the line limit, zeroes the
 * buffer bytes it took, and hands the result to check_line. read_request then parses that line and
 * zeroes it once parsed.
 */
#include "agent/src/link_pipe/conversation.hpp"

#include <algorithm>
#include <cstring>

#include "base/src/secret.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/local_socket.hpp"

namespace zodazador::link_pipe {
namespace {

constexpr std::string_view kReadContext = "read from the ZODAZador window";

}  // namespace

// Bytes taken into a line were zeroed as they were copied; only bytes received but never taken are
// still here.
Conversation::~Conversation() { secure_wipe(buffer_.data(), buffer_.size()); }

Result<std::optional<std::string>> read_line(Conversation& c) {
  std::string line;
  line.reserve(256);
  // Each pass takes at most the room left below kMaxLineBytes + 1, so the loop ends with at most
  // 16385 bytes, and check_line refuses such a line when no line feed ends it.
  while (line.size() <= kMaxLineBytes) {
    if (c.start_ == c.end_) {
      c.start_ = c.end_ = 0;
      auto n = platform::receive_some(c.fd_, c.buffer_.data(), c.buffer_.size());
      // Checked before the receive's own result: a socket the watchdog shut down reads as an end
      // or a failure, and it must be reported as a time-out.
      if (c.timed_out()) {
        secure_wipe(line.data(), line.capacity());
        return std::unexpected(platform::fs::timed_out_error().context(std::string(kReadContext)));
      }
      if (!n) {
        secure_wipe(line.data(), line.capacity());
        return std::unexpected(std::move(n.error()).context(std::string(kReadContext)));
      }
      // End of stream: what was gathered, perhaps nothing and without a line feed, goes to
      // check_line, which makes an empty result none.
      if (*n == 0) break;
      c.end_ = *n;
    }
    size_t room = kMaxLineBytes + 1 - line.size();
    size_t avail = std::min(room, c.end_ - c.start_);
    const char* from = c.buffer_.data() + c.start_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', avail));
    size_t take = lf ? static_cast<size_t>(lf - from) + 1 : avail;
    if (line.capacity() < line.size() + take) {
      // Growing would leave the old bytes behind in freed memory: move them by hand.
      std::string bigger;
      bigger.reserve(std::max(line.capacity() * 2, line.size() + take));
      bigger = line;
      secure_wipe(line.data(), line.capacity());
      line.swap(bigger);
    }
    line.append(from, take);
    // The buffer's copy of the taken bytes is zeroed at once, not left until the destructor.
    secure_wipe(c.buffer_.data() + c.start_, take);
    c.start_ += take;
    if (lf) break;
  }
  return check_line(std::move(line));
}

Result<void> write_line(Conversation& c, const nlohmann::json& value) {
  auto sent = platform::send_all(c.fd(), line_text(value));
  if (!sent)
    return std::unexpected(std::move(sent.error()).context("write to the ZODAZador window"));
  return {};
}

Result<LinkRequest> read_request(Conversation& c) {
  ZZ_TRY(std::optional<std::string> line, read_line(c));
  if (!line) return fail("the ZODAZador window sent no request");
  WipeOnExit wipe{*line};
  return parse_request(*line);
}

}  // namespace zodazador::link_pipe
