#pragma once
// What tests see of a real endpoint (p2p::Endpoint::bind) and do to it beyond the interface the
// layers above program against. On any other endpoint they see nothing and do nothing.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>

#include "p2p/src/endpoint_hooks.hpp"

namespace zodazador::test {

// How many peers reached through relays the endpoint keeps track of.
inline asio::awaitable<size_t> relay_peers(p2p::Endpoint& ep) {
  return p2p::detail::relay_peers_for_testing(ep);
}

// What the endpoint's places hold (handshakes, accepted and passless connections) and how many
// connections it has.
inline asio::awaitable<p2p::detail::PlaceCounts> place_counts(p2p::Endpoint& ep) {
  return p2p::detail::place_counts_for_testing(ep);
}

// How long the protections of the endpoint's places last, in their peers' round trips.
inline asio::awaitable<p2p::detail::Protections> protections(p2p::Endpoint& ep) {
  return p2p::detail::protections_for_testing(ep);
}

// Bytes that the streams of accepted connections received and the application has not read.
inline asio::awaitable<size_t> unread(p2p::Endpoint& ep) {
  return p2p::detail::unread_for_testing(ep);
}

// Relayed connections neither send nor take packets on direct paths while `blocked`, as when a
// firewall drops them.
inline void block_direct(p2p::Endpoint& ep, bool blocked) {
  p2p::detail::block_direct_for_testing(ep, blocked);
}

// How many packets were dropped because a relay connection's queue was at its limit.
inline uint64_t relay_drops(const p2p::Endpoint& ep) {
  return p2p::detail::relay_drops_for_testing(ep);
}

}  // namespace zodazador::test
