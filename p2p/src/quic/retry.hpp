#pragma once
// Address validation before any handshake state: a stateless Retry carries a token that the
// client must send back from the address it claims, and the handshakes in flight hold places
// counted per sending host, prefix and relay. A flood of first packets from addresses that never
// see our answers then costs a Retry packet each and no connection, and senders that do see
// them cannot keep a newcomer out.
//
// Free of ngtcp2's types so the token rules can be tried on their own with a clock of the test's.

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

#include "p2p/src/endpoint.hpp"

namespace zodazador::p2p::quic {

// How long a client has to come back with the token of a Retry.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};

// Retry tokens, sealed with a secret of this process: each names the client's address and port,
// the connection id of the Retry and the client's first destination id, and the time it was made.
class RetryTokens {
 public:
  // Monotonic nanoseconds (the clock ngtcp2's timestamps use).
  using Clock = std::function<uint64_t()>;
  explicit RetryTokens(Clock clock, std::chrono::nanoseconds lifetime = kRetryTokenLifetime);

  // The token for a client at `from` whose first Initial of `version` went to `odcid`, to be
  // sent back to the Retry's own id `retry_scid`. Empty when it cannot be made.
  std::vector<uint8_t> make(uint32_t version, const asio::ip::udp::endpoint& from,
                            std::span<const uint8_t> retry_scid,
                            std::span<const uint8_t> odcid) const;

  // The Retry packet answering a first Initial from `from` (ids as that packet has them); empty
  // when it cannot be made.
  std::vector<uint8_t> retry_packet(uint32_t version, const asio::ip::udp::endpoint& from,
                                    std::span<const uint8_t> client_scid,
                                    std::span<const uint8_t> client_dcid) const;

  enum class Verdict {
    None,     // no token of ours: the client has not been through a Retry
    Valid,    // the address was validated; `original_dcid` is the client's first id
    Invalid,  // a Retry token that is forged, altered, expired or from elsewhere
  };
  struct Checked {
    Verdict verdict = Verdict::None;
    std::vector<uint8_t> original_dcid;
  };
  // The token of an Initial of `version` from `from` sent to `dcid`.
  Checked check(std::span<const uint8_t> token, uint32_t version,
                const asio::ip::udp::endpoint& from, std::span<const uint8_t> dcid) const;

 private:
  Clock clock_;
  std::chrono::nanoseconds lifetime_;
};

// The places of handshakes in flight. Each handshake counts in nested groups, widest first, each
// capped: a direct one in its IPv4 address, or in its IPv6 /48, /56 and /64; a relayed one in all
// relayed handshakes, in its relay connection and in its sender id there. Above them all, the
// table itself. A second table under caps of its own holds the connections whose peer has not
// paid yet (handshakes done, nothing shown beyond a key): the same groups and the same draw.
//
// When a group on a newcomer's way is full, the newcomer may take a place only from a group
// beside its own that holds at least two more than its own (one more, when its own holds none):
// moving a place between groups one apart would change nothing but whose handshake is cut off,
// so a flood that is already spread evenly over its senders only churns its own places once
// they time out. Which place goes is drawn at random among those groups' places (random early
// drop), so that no arrival rate, however high, reaches a given place at a known time; and a
// place whose peer has answered (sent its next flight) does not go before it has been quiet for
// the stall time. A sender that fills the table holds many places per group and a newcomer
// none, so a newcomer always finds one; once in, it holds one place, which only a group with
// none can draw, so it keeps it while the flood comes from fewer groups than the table has
// places. Lives on the endpoint's strand; each step costs the depth of the groups, not the size
// of the table.
class HandshakePlaces {
 public:
  using Clock = RetryTokens::Clock;
  struct Group {
    std::string key;
    size_t cap = 0;
  };
  using Groups = std::vector<Group>;
  struct Caps {
    size_t table = 0;
    size_t per_host = 0;  // an IPv4 address, an IPv6 /64, a relayed sender id
    size_t per_56 = 0;
    size_t per_48 = 0;
    size_t relayed = 0;                 // every relayed place
    size_t per_relay = 0;               // one relay connection's
    std::chrono::nanoseconds stall{0};  // how long a quiet place whose peer answered is kept
  };
  static Caps handshake_caps(const EndpointLimits& limits);
  static Caps unpaid_caps(const EndpointLimits& limits);

  // `seed` 0: the draws are seeded at random.
  HandshakePlaces(const EndpointLimits& limits, Clock clock, uint64_t seed = 0);
  HandshakePlaces(const Caps& caps, Clock clock, uint64_t seed = 0);
  ~HandshakePlaces();
  HandshakePlaces(const HandshakePlaces&) = delete;
  HandshakePlaces& operator=(const HandshakePlaces&) = delete;

  // The key of the host behind `from`: an IPv4 address or an IPv6 /64.
  static std::string host_of(const asio::ip::udp::endpoint& from);
  // Where a handshake from `from` counts.
  Groups direct(const asio::ip::udp::endpoint& from) const;
  // Where a handshake of `sender` through the relay connection `relay` counts.
  Groups relayed(std::string_view relay, const EndpointId& sender) const;

  struct Admission {
    bool admitted = false;
    std::optional<uint64_t> evict;  // the place that must go first
  };
  // Whether a newcomer counting in `groups` gets a place, and whose it takes. `full`: the table
  // counts as full whatever it holds (the endpoint has no room left), so the newcomer gets in
  // only by taking a place.
  Admission admit(const Groups& groups, bool full = false);
  // Takes a place (after admit() said so, and its eviction was done).
  uint64_t add(Groups groups);
  // The handshake's peer sent something new.
  void progress(uint64_t place);
  // The handshake's peer sent its next flight: its place is kept until it stalls.
  void answered(uint64_t place);
  void remove(uint64_t place);

  size_t total() const;
  size_t of(const std::string& key) const;

 private:
  struct Node;
  struct Place;
  Node* node(const std::string& key) const;
  bool protected_now(const Place& p, uint64_t now) const;
  // A place under `parent` whose group one level below holds at least `need` and is not
  // `own`, and that may be taken now; drawn at random.
  std::optional<uint64_t> draw(const Node& parent, const std::string& own, size_t need,
                               uint64_t now);
  uint64_t next_random();

  Caps caps_;
  Clock clock_;
  std::unique_ptr<Node> root_;  // the table
  std::unordered_map<std::string, Node*> nodes_;
  std::unordered_map<uint64_t, std::unique_ptr<Place>> places_;
  uint64_t next_ = 1;
  uint64_t random_state_;
};

}  // namespace zodazador::p2p::quic
