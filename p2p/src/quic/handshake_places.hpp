#pragma once
// The places of incoming handshakes in flight (places.hpp has the rule of the groups). Each holds
// one server handshake's state, from the first packet that got one until the handshake is done
// or fails; then the connection takes a place among the accepted ones (connection_places.hpp).
//
// A sender that fills the table holds many places per group and a newcomer none, so a newcomer
// always finds one; once in, it holds one place, which only a group with none can draw, so it
// keeps it while the flood comes from fewer groups than the table has places. From more groups
// than that, a draw takes the oldest of its sample, so a device's handshake, young while its
// client computes its answer, is not what a flood of fresh addresses churns. Within its own
// host, the handshakes that have gone longest without news go first, and a place whose peer has
// answered (sent its next flight) does not go at all before it has been quiet for the stall time.

#include <chrono>
#include <cstdint>
#include <functional>

#include "p2p/src/endpoint.hpp"
#include "p2p/src/quic/places.hpp"

namespace zodazador::p2p::quic {

class HandshakePlaces {
 public:
  // Monotonic nanoseconds (the clock ngtcp2's timestamps use).
  using Clock = std::function<uint64_t()>;
  using Groups = Places::Groups;
  using Admission = Places::Admission;
  static Places::Caps caps(const EndpointLimits& limits);

  // `seed` 0: the draws are seeded at random.
  HandshakePlaces(const EndpointLimits& limits, Clock clock, uint64_t seed = 0);

  Groups groups(const Origin& origin) const { return places_.groups(origin); }
  // Whether a newcomer counting in `groups` gets a place, and whose it takes. `full`: the
  // endpoint has no room left, so the newcomer gets in only by taking a place.
  Admission admit(const Groups& groups, bool full = false);
  // Takes a place (after admit() said so, and its eviction was done).
  uint64_t add(Groups groups);
  // The handshake's peer sent something new.
  void progress(uint64_t place);
  // The handshake's peer sent its next flight: its place is kept until it stalls.
  void answered(uint64_t place);
  void remove(uint64_t place);

  size_t total() const { return places_.total(); }
  size_t of(const std::string& key) const { return places_.of(key); }

 private:
  bool may_go(uint64_t place, uint64_t now) const;

  Clock clock_;
  std::chrono::nanoseconds stall_;
  Places places_;
  std::unordered_map<uint64_t, bool> answered_;  // by place
  uint64_t next_ = 1;
};

}  // namespace zodazador::p2p::quic
