#pragma once
// A relay client that speaks the protocol frame by frame, for tests that send what a well-behaved
// client never would. Every operation is bounded by the caller's run_for deadline.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "p2p/src/relay/protocol.hpp"

namespace zodazador::test {

class RawRelayClient {
 public:
  RawRelayClient(asio::io_context& io, std::string ca_pem);

  // TLS to 127.0.0.1:port, then `head` as the request (the upgrade request when empty); the
  // relay's answer head.
  asio::awaitable<Result<std::string>> open(uint16_t port, std::string head = {});
  asio::awaitable<Result<void>> write(std::span<const uint8_t> bytes);
  asio::awaitable<Result<void>> send(p2p::relay::FrameType type, std::span<const uint8_t> a,
                                     std::span<const uint8_t> b = {});
  // The next frame; an error at the end of the stream or on a malformed frame.
  asio::awaitable<Result<p2p::relay::Frame>> read();
  // Reads the challenge, answers it with a proof by `key` of `id` (the key's own when null) for
  // `host`, and returns the frame that follows (welcome or close).
  asio::awaitable<Result<p2p::relay::Frame>> prove(const Seed& key, std::string host,
                                                   const p2p::EndpointId* id = nullptr);

 private:
  asio::ssl::context ctx_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  p2p::relay::FrameReader reader_{p2p::relay::Side::Client};
  std::string last_head_;
};

// Runs `op` on `io` until it completes; a failed test (and an error) after `limit`, scaled
// (testing/support/time_scale.hpp).
template <class T>
Result<T> run_for(asio::io_context& io, asio::awaitable<Result<T>> op,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));

}  // namespace zodazador::test

#include "testing/relay/raw_client_impl.hpp"
