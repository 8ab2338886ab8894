#pragma once
// Places counted in nested groups, widest first, each capped; above them all, the table itself.
// The endpoint keeps two kinds: the places of handshakes in flight (handshake_places.hpp) and
// those of accepted connections (connection_places.hpp). This is what both share: where a peer
// counts, and who makes room for a newcomer.
//
// A group is full at its cap. A table may make the caps per host, /56 and /48 shares: then they
// count only under pressure, once the table or a group of hard cap above them (the relayed
// places, a relay connection's) is full, and a group may hold more while places are free. When
// a group on a newcomer's way is full, the newcomer may take a place from a group beside its own
// that holds at least two more than its own (one more, when its own holds none): moving a place
// between groups one apart would change nothing but whose place is cut off, so a flood that is
// already spread evenly over its senders only churns its own places. Which place goes is the one
// longest without progress among a random sample of those groups' places: a place just taken (a
// device's handshake while its client computes its answer, its connection while its first stream
// is on the way) is almost never in reach, and no sender can foresee which place goes next. When
// its own host is the full group, the newcomer takes the place of that host that has gone
// longest without progress: whoever shares a host with others can push out only what has stood
// still, and only faster than a handshake or a pass comes. When the groups are even and its host
// is not full, the newcomer is refused: pushing out a place costs its holder's work, done again,
// where a refusal costs next to nothing. The caller says, in order of preference, which places
// may go, and whether its newcomer's own host gives them up too or only the groups beside it;
// others are never taken. Each step costs the depth of the groups, and the size of the
// newcomer's host, not the size of the table.
//
// Lives on the endpoint's strand.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "p2p/src/connection.hpp"
#include "p2p/src/endpoint.hpp"

namespace zodazador::p2p::quic {

// How long, on the clock (nanoseconds), a protection of `round_trips` of a peer's round trip
// lasts: the round trip `measured` (none: QUIC's first guess, 333 ms) counted within the limits'
// floor and cap (EndpointLimits::round_trip_floor).
uint64_t protection(double round_trips, std::optional<std::chrono::nanoseconds> measured,
                    const EndpointLimits& limits);

// Where a peer's packets come from, as the places count it: its direct address, or its id at the
// relay connection that carries them.
struct Origin {
  bool relayed = false;
  asio::ip::udp::endpoint from;  // direct
  std::string relay;             // relayed: the relay connection
  EndpointId sender{};           // relayed: the id the relay proved

  static Origin direct(const asio::ip::udp::endpoint& from) {
    Origin o;
    o.from = from;
    return o;
  }
  static Origin through(std::string_view relay, const EndpointId& sender) {
    Origin o;
    o.relayed = true;
    o.relay = std::string(relay);
    o.sender = sender;
    return o;
  }
};

// The key of the host behind `from`: an IPv4 address or an IPv6 /64.
std::string host_of(const asio::ip::udp::endpoint& from);

class Places {
 public:
  struct Group {
    std::string key;
    size_t cap = 0;
    bool share = false;  // the cap counts only under pressure (Caps::shares)
  };
  using Groups = std::vector<Group>;
  // The caps of where a place counts.
  struct Caps {
    size_t table = 0;
    size_t per_host = 0;  // an IPv4 address, an IPv6 /64, a relayed sender id
    size_t per_56 = 0;
    size_t per_48 = 0;
    size_t relayed = 0;    // every relayed place
    size_t per_relay = 0;  // one relay connection's
    // The caps per host, /56 and /48 are shares: they count only once the table, or a group of
    // hard cap above them, is full.
    bool shares = false;
  };
  // Whether a place may go now.
  using Fits = std::function<bool(uint64_t place)>;
  struct Choice {
    Fits fits;
    bool own_host = true;  // a place of the newcomer's own host may go by it too
  };
  struct Admission {
    bool admitted = false;
    std::optional<uint64_t> evict;  // the place that must go first
  };

  // `seed` 0: the draws are seeded at random.
  explicit Places(const Caps& caps, uint64_t seed = 0);
  ~Places();
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Where a peer from `origin` counts: a direct one in its IPv4 address, or in its IPv6 /48, /56
  // and /64; a relayed one in all relayed places, in its relay connection and in its sender id
  // there.
  Groups groups(const Origin& origin) const;

  // Whether a newcomer counting in `groups` gets a place, and whose it takes. `full`: the table
  // counts as full whatever it holds (the endpoint has no room left), so the newcomer gets in
  // only by taking a place. `choices`, in order of preference, say which places may go; a place
  // that fits an earlier one is always taken before one that fits only a later one.
  Admission admit(const Groups& groups, bool full, std::span<const Choice> choices);
  // Takes a place (after admit() said so, and its eviction was done). `since`: when its holder
  // last made progress.
  void add(uint64_t place, Groups groups, uint64_t since);
  void progress(uint64_t place, uint64_t since);
  std::optional<uint64_t> since(uint64_t place) const;
  void remove(uint64_t place);

  size_t total() const;
  size_t of(const std::string& key) const;

 private:
  struct Node;
  struct Place;
  Node* node(const std::string& key) const;
  // A place under `parent` whose group one level below holds at least `need` and is not `own`,
  // and that fits: the one longest without progress among a random sample of them.
  std::optional<uint64_t> draw(const Node& parent, const std::string& own, size_t need,
                               const Fits& fits);
  // The place under `group` that has gone longest without progress, of those that fit.
  std::optional<uint64_t> oldest(const Node& group, const Fits& fits) const;
  uint64_t next_random();

  Caps caps_;
  std::unique_ptr<Node> root_;  // the table
  std::unordered_map<std::string, Node*> nodes_;
  std::unordered_map<uint64_t, std::unique_ptr<Place>> places_;
  uint64_t random_state_;
};

}  // namespace zodazador::p2p::quic
