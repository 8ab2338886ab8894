#pragma once
// The places of accepted connections, from the end of their handshake to their close
// (places.hpp has the rule of the groups). Every one holds a place among all connections, under
// caps per address group and per peer key; one whose peer has shown no more than its key (a
// passless connection: the application has not called Connection::mark_paid) holds a second
// place among the passless ones, under caps of their own.
//
// When a cap is met, or the endpoint has no room left, a newcomer takes the place of another
// connection: of the key at its cap, or of the group that holds most, drawn as places.hpp says,
// the oldest of its sample first (a device's connection is young while its first stream is on
// its way); within its own host or key, the oldest first. Which one, in this order:
//  - a passless one whose pass is not on its way. A device shows its pass on the first stream
//    it opens, within a round trip or so: a passless connection's pass may be on its way for
//    EndpointLimits::first_stream_grace after its admission while it has opened no stream, and
//    after it opened its first while a stream is in use. Past that, or once its streams were
//    let go of, its streams hold it no longer, however many more follow;
//  - a passless one that has opened no stream EndpointLimits::first_stream_due of its round
//    trips (as its handshake measured them) after its admission, while its pass may still be on
//    its way: a device opens its first stream as its handshake ends, and it comes a round trip
//    later, so one still without a stream by then is more likely a neighbour's than a device's,
//    however far, whose pass is on the stream it opened. A neighbour that dials again at once
//    and opens no stream then churns its own places, not a device's;
//  - a passless one whose pass may be on its way: only a paid connection outranks it, for never
//    taking it would let a neighbour who dials again at once keep its address full of fresh
//    streams;
//  - a paid one with no stream in use.
// A paid one with a stream in use (busy: the application runs a tunnel on it, or reads a pass)
// is never taken.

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
  // What the peer of the connection holding a place did with the streams it opened.
  struct Streams {
    bool in_use = false;                   // one the application has not let go of
    std::optional<uint64_t> first_opened;  // when its first one opened, on the clock
  };
  using StreamsOf = std::function<Streams(uint64_t place)>;
  static Places::Caps caps(const EndpointLimits& limits);
  static Places::Caps passless_caps(const EndpointLimits& limits);

  // `seed` 0: the draws are seeded at random.
  ConnectionPlaces(const EndpointLimits& limits, Clock clock, StreamsOf streams, uint64_t seed = 0);

  struct Admission {
    bool admitted = false;
    std::vector<uint64_t> evict;  // the places that must go first
  };
  // Whether a connection from `origin` whose peer showed `key` gets a place, and whose it takes.
  Admission admit(const Origin& origin, const EndpointId& key);
  // The endpoint has no room left for a handshake from `origin`: the place that makes room, if
  // one may.
  std::optional<uint64_t> make_room(const Origin& origin);
  // Takes a passless place (after admit() said so, and its evictions were done). `round_trip`:
  // what the connection's handshake measured (none: nothing).
  uint64_t add(const Origin& origin, const EndpointId& key,
               std::optional<std::chrono::nanoseconds> round_trip = std::nullopt);
  // The peer showed the right to more than a key: the connection leaves the passless places.
  void paid(uint64_t place);
  void remove(uint64_t place);

  size_t total() const { return all_.total(); }
  size_t passless() const { return passless_.total(); }
  size_t of_key(const EndpointId& key) const;
  // How long after its admission a passless place's first stream is due, on the clock (none: no
  // such place).
  std::optional<uint64_t> first_stream_due(uint64_t place) const;

 private:
  struct Held {
    Origin origin;
    EndpointId key{};
    bool passless = true;
    uint64_t since = 0;       // its admission
    uint64_t stream_due = 0;  // first_stream_due, in its round trips, on the clock
  };
  // Who may go, as the header says, first to last; a passless connection stands no worse than
  // PassComing, and a busy one never goes.
  enum class Standing { NoPassComing, NoStreamYet, PassComing, IdlePaid, Busy };
  Standing standing(uint64_t place, uint64_t now) const;
  // Which places may go as of `now`, in the order they go, up to those that stand at `last`.
  std::vector<Places::Choice> order(uint64_t now, Standing last) const;
  std::optional<uint64_t> oldest_of_key(const EndpointId& key, const Places::Fits& fits) const;
  void take_out(uint64_t place);
  void put_back(uint64_t place, Held held);

  EndpointLimits limits_;
  uint64_t grace_;  // first_stream_grace, in the clock's nanoseconds
  Clock clock_;
  StreamsOf streams_;
  Places all_;
  Places passless_;
  std::unordered_map<uint64_t, Held> held_;
  // Ordered: peer keys are chosen by the peers, so no hash they could aim at.
  std::map<EndpointId, std::vector<uint64_t>> by_key_;
  uint64_t next_ = 1;
};

}  // namespace zodazador::p2p::quic
