#pragma once
// Moving a tunnel's bytes between the device's QUIC stream and the target's TCP connection.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/src/error.hpp"
#include "p2p/src/connection.hpp"

namespace zodazador::async {
class Sleeper;
}

namespace zodazador::agent {

// The buffer of each relay direction.
inline constexpr size_t kRelayBuffer = 8192;
// How long the target has to accept a tunnel's TCP connection.
inline constexpr std::chrono::seconds kConnectTimeout{15};

// The device's stream with the tunnel's byte counters: what was written to the device adds to
// `tx`, what was read from it to `rx`.
struct CountedStream {
  p2p::SendStream& send;
  p2p::RecvStream& recv;
  std::atomic<uint64_t>& tx;
  std::atomic<uint64_t>& rx;
};

// Connects a TCP socket (on the caller's executor) to `target`, giving up after `timeout` on
// `sleeper` with a timed-out error "no answer within {} s".
asio::awaitable<Result<asio::ip::tcp::socket>> connect_target(asio::ip::tcp::endpoint target,
                                                              std::chrono::seconds timeout,
                                                              async::Sleeper& sleeper);

// Copies both ways at once until both directions have ended or either fails. The end of one
// side is passed on as a half-close of the other (a finished QUIC stream, a shut-down TCP send
// direction) and the other direction goes on. Errors end the relay without a report.
asio::awaitable<void> relay_tcp(CountedStream device, asio::ip::tcp::socket& target);

}  // namespace zodazador::agent
