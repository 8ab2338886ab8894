#pragma once
// The places of incoming handshakes in flight (places.hpp has the rule of the groups). Each holds
// one server handshake's state, from the first packet that got one until the handshake is done
// or fails; then the connection takes a place among the accepted ones (connection_places.hpp).
//
// The caps per host, /56 and /48 are shares: while places are free a host may hold more, so a
// neighbour that keeps its share taken (with first packets it never follows up, or handshakes it
// answers once and dials again as their hold ends) does not lock out the devices behind its
// address; it must take the whole table. Once the table is full, a host over its share gives up
// its own places to its newcomers, and the others take from it.
//
// A sender that fills the table holds many places per group and a newcomer none, so a newcomer
// always finds one; once in, it holds one place, which only a group with none can draw, so it
// keeps it while the flood comes from fewer groups than the table has places. From more groups
// than that, a draw takes the oldest of its sample, so a device's handshake, young while its
// client computes its answer, is not what a flood of fresh addresses churns. Within its own
// host, the handshakes that have gone longest without news go first.
//
// A place is protected for a number of its peer's own round trips (EndpointLimits, from
// round_trip_floor on): for the answer due from its taking while its peer has yet to answer, and
// for the answer hold from the peer's first answer (the first bytes of its next flight). The due
// covers a device's round trip however far it is, so a neighbour that re-dials at once, each new
// place answered and held within a moment, cannot take the device's place while its answer is
// on the way; a neighbour next door is protected for the floor's worth, so first packets it never
// follows up leave places that may go. A device's last flight comes whole with its first bytes,
// or within a few round trips after a loss, and its handshake ends with it; later bytes renew
// nothing, so a peer that sends its flight a byte at a time holds its place no longer than one
// that answers at once. When no place of a group beside its own that holds two more may go, a
// newcomer takes one of it still in its hold: a flood that keeps every place held (answering each
// once and dialling again as its hold ends) would otherwise lock out every fresh device. A place
// whose peer has yet to answer is never taken before its due, nor is any protected place by a
// newcomer of its own host: a device's handshake is held only while a lost packet of its last
// flight is sent again, and unanswered while its answer is on the way. A handshake that goes is
// not told (the endpoint's evict): a peer that heard of it would dial again at once and push out
// the next.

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
  // Takes a place (after admit() said so, and its eviction was done). `round_trip`: its peer's,
  // from its Retry to the first packet that brought the token back (none: it came without one).
  uint64_t add(Groups groups, std::optional<std::chrono::nanoseconds> round_trip = std::nullopt);
  // The handshake's peer sent something new.
  void progress(uint64_t place);
  // The handshake's peer sent bytes of its next flight: its place is kept for the answer hold
  // from the first of them.
  void answered(uint64_t place);
  void remove(uint64_t place);

  size_t total() const { return places_.total(); }
  size_t of(const std::string& key) const { return places_.of(key); }
  // How long the place's answer due lasts, on the clock (none: no such place).
  std::optional<uint64_t> answer_due(uint64_t place) const;

 private:
  bool may_go(uint64_t place, uint64_t now) const;
  bool held(uint64_t place) const;  // its peer answered (in its hold, unless it may go)

  Clock clock_;
  EndpointLimits limits_;
  Places places_;
  // By place, on the clock: when it was taken, how long its answer due and its answer hold last,
  // and when its peer first answered (none: not yet).
  struct Times {
    uint64_t created;
    uint64_t due;
    uint64_t hold;
    std::optional<uint64_t> answered;
  };
  std::unordered_map<uint64_t, Times> times_;
  uint64_t next_ = 1;
};

}  // namespace zodazador::p2p::quic
