#pragma once
// The places of accepted connections, from the end of their handshake to their close
// (places.hpp has the rule of the groups). Every one holds a place among all connections, under
// caps per address group and per peer key; one whose peer has shown no more than its key (a
// passless connection: the application has not called Connection::mark_paid) holds a second
// place among the passless ones, under caps of their own.
//
// When a cap is met, or the endpoint has no room left, a newcomer takes the place of a connection
// that has no stream in use (busy: the application reads a stream's pass or runs a tunnel on it,
// or has yet to take a stream the peer opened): a passless one before a paid one, of the key at
// its cap, or of the group that holds most, drawn as places.hpp says, the oldest of its sample
// first (a device's connection is young while its first stream is on its way); within its own
// host or key, the oldest first. A busy connection is never taken.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "p2p/src/endpoint.hpp"
#include "p2p/src/quic/places.hpp"

namespace zodazador::p2p::quic {

class ConnectionPlaces {
 public:
  // Monotonic nanoseconds (the clock ngtcp2's timestamps use).
  using Clock = std::function<uint64_t()>;
  // Whether the connection holding `place` has a stream in use.
  using Busy = std::function<bool(uint64_t place)>;
  static Places::Caps caps(const EndpointLimits& limits);
  static Places::Caps passless_caps(const EndpointLimits& limits);

  // `seed` 0: the draws are seeded at random.
  ConnectionPlaces(const EndpointLimits& limits, Clock clock, Busy busy, uint64_t seed = 0);

  struct Admission {
    bool admitted = false;
    std::vector<uint64_t> evict;  // the places that must go first
  };
  // Whether a connection from `origin` whose peer showed `key` gets a place, and whose it takes.
  Admission admit(const Origin& origin, const EndpointId& key);
  // The endpoint has no room left for a handshake from `origin`: the place that makes room, if
  // one may.
  std::optional<uint64_t> make_room(const Origin& origin);
  // Takes a passless place (after admit() said so, and its evictions were done).
  uint64_t add(const Origin& origin, const EndpointId& key);
  // The peer showed the right to more than a key: the connection leaves the passless places.
  void paid(uint64_t place);
  void remove(uint64_t place);

  size_t total() const { return all_.total(); }
  size_t passless() const { return passless_.total(); }
  size_t of_key(const EndpointId& key) const;

 private:
  struct Held {
    Origin origin;
    EndpointId key{};
    bool passless = true;
    uint64_t since = 0;  // its admission
  };
  std::optional<uint64_t> oldest_of_key(const EndpointId& key, bool passless_only) const;
  void take_out(uint64_t place);
  void put_back(uint64_t place, Held held);

  size_t per_key_;
  Clock clock_;
  Busy busy_;
  Places all_;
  Places passless_;
  std::unordered_map<uint64_t, Held> held_;
  // Ordered: peer keys are chosen by the peers, so no hash they could aim at.
  std::map<EndpointId, std::vector<uint64_t>> by_key_;
  uint64_t next_ = 1;
};

}  // namespace zodazador::p2p::quic
