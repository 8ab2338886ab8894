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
// host, the handshakes that have gone longest without news go first; a place does not go at all
// for the answer due from its taking while its peer has yet to answer, nor for the answer hold
// from the peer's first answer (the first bytes of its next flight). The due covers a device's
// round trip, so a neighbour that re-dials at once, each new place answered and held within a
// moment, cannot take the device's place while its answer is on the way; and it is short, so a
// host full of first packets never followed up still has places that may go. A device's last
// flight comes whole within a round trip or two of its first bytes, and its handshake ends with
// it; later bytes renew nothing, so a peer that sends its flight a byte at a time holds its place
// no longer than one that answers at once. A handshake that goes is not told (the endpoint's
// evict): a peer that heard of it would dial again at once and push out the next.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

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
  // The handshake's peer sent bytes of its next flight: its place is kept for the answer hold
  // from the first of them.
  void answered(uint64_t place);
  void remove(uint64_t place);

  size_t total() const { return places_.total(); }
  size_t of(const std::string& key) const { return places_.of(key); }

 private:
  bool may_go(uint64_t place, uint64_t now) const;

  Clock clock_;
  std::chrono::nanoseconds due_;
  std::chrono::nanoseconds hold_;
  Places places_;
  // By place, on the clock: when it was taken, and when its peer first answered (none: not yet).
  struct Times {
    uint64_t created;
    std::optional<uint64_t> answered;
  };
  std::unordered_map<uint64_t, Times> times_;
  uint64_t next_ = 1;
};

}  // namespace zodazador::p2p::quic
