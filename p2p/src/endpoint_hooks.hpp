#pragma once
// Test hooks on an endpoint made by Endpoint::bind, kept off the Endpoint interface that the
// layers above program against; tests reach them through testing/support/endpoint_probe.hpp. On
// any other endpoint they see nothing and do nothing.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/src/endpoint.hpp"

namespace zodazador::p2p::detail {

// How many peers reached through relays the endpoint keeps track of.
asio::awaitable<size_t> relay_peers_for_testing(Endpoint& ep);
// What the endpoint's places hold: handshakes in flight, accepted connections and of them the
// passless ones; and every connection it has, dialled ones too.
struct PlaceCounts {
  size_t handshakes = 0;
  size_t accepted = 0;
  size_t passless = 0;
  size_t connections = 0;
  friend bool operator==(const PlaceCounts&, const PlaceCounts&) = default;
};
asio::awaitable<PlaceCounts> place_counts_for_testing(Endpoint& ep);
// How long the protections of the endpoint's places last, each measured in its peer's round
// trips: the answer due of each handshake in flight, the first-stream due of each accepted
// connection.
struct Protections {
  std::vector<std::chrono::nanoseconds> answer_dues;
  std::vector<std::chrono::nanoseconds> first_stream_dues;
};
asio::awaitable<Protections> protections_for_testing(Endpoint& ep);
// Bytes that the streams of accepted connections received and the application has not read.
asio::awaitable<size_t> unread_for_testing(Endpoint& ep);
// Relayed connections neither send nor take packets on direct paths while `blocked`, as when a
// firewall drops them.
void block_direct_for_testing(Endpoint& ep, bool blocked);
// How many packets were dropped because a relay connection's queue was at its limit.
uint64_t relay_drops_for_testing(const Endpoint& ep);

}  // namespace zodazador::p2p::detail
