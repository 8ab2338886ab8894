/*
 * Turns a ConnectionClosed into a readable text and a typed Error, and builds
 * RecvStream::read_exact on the virtual read_some by looping until the buffer is full.
 */
#include "p2p/src/connection.hpp"

#include <fmt/format.h>

namespace zodazador::p2p {

// Only the Application and Transport kinds name who closed and the code, with transport codes in
// hex; a peer's application close with code 7 reads "connection closed by peer with code 7".
std::string describe(const ConnectionClosed& c) {
  const char* who = c.by_peer ? "by peer" : "locally";
  std::string text;
  switch (c.kind) {
    case ConnectionClosed::Kind::Application:
      text = fmt::format("connection closed {} with code {}", who, c.code);
      break;
    case ConnectionClosed::Kind::Transport:
      text = fmt::format("connection closed {} with transport error 0x{:x}", who, c.code);
      break;
    case ConnectionClosed::Kind::TimedOut:
      text = "connection timed out";
      break;
    case ConnectionClosed::Kind::EndpointClosed:
      text = "endpoint closed";
      break;
  }
  // A non-empty reason is appended after a colon, whatever the kind.
  if (!c.reason.empty()) text += fmt::format(": {}", c.reason);
  return text;
}

Error closed_error(const ConnectionClosed& c) { return Error::typed(c, describe(c)); }

asio::awaitable<Result<void>> RecvStream::read_exact(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A zero read means the peer finished the stream; EndedEarly records how many bytes already
    // sit in buf, such as 3 of 8.
    if (*n == 0) co_return fail(Error::typed(EndedEarly{got}, "stream ended early"));
    got += *n;
  }
  co_return Result<void>{};
}

}  // namespace zodazador::p2p
