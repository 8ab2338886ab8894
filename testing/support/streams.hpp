#pragma once
// Bytes and texts over the p2p stream interface, for tests.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "base/src/text.hpp"
#include "p2p/src/connection.hpp"

namespace zodazador::test {

using text::bytes;

inline std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// Reads until the peer finishes the stream; an error text in place of the data on failure.
inline asio::awaitable<std::string> read_all(p2p::RecvStream& r) {
  std::string out;
  uint8_t buf[4096];
  while (true) {
    auto n = co_await r.read_some(buf);
    if (!n) co_return "error: " + n.error().to_string();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

}  // namespace zodazador::test
