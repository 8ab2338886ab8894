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
// table itself. When a group on a newcomer's way is full, a handshake whose peer has sent
// nothing new for a while gives way first; else the newcomer takes the oldest place of the
// heaviest group beside its own, as long as its own holds fewer. A sender that fills the table
// then holds many places per group, a newcomer few, so a newcomer always finds one, and keeps it
// until the heaviest group's older places have all been taken back. Lives on the endpoint's
// strand.
class HandshakePlaces {
 public:
  using Clock = RetryTokens::Clock;
  struct Group {
    std::string key;
    size_t cap = 0;
  };
  using Groups = std::vector<Group>;

  HandshakePlaces(const EndpointLimits& limits, Clock clock);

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
  // Whether a newcomer counting in `groups` gets a place, and whose it takes.
  Admission admit(const Groups& groups) const;
  // Takes a place (after admit() said so, and its eviction was done).
  uint64_t add(Groups groups);
  // The handshake's peer sent something new.
  void progress(uint64_t place);
  void remove(uint64_t place);

  size_t total() const { return places_.size(); }
  size_t of(const std::string& key) const;

 private:
  struct Place {
    uint64_t id;
    Groups groups;
    uint64_t progress;  // when the peer last sent something new
  };
  // Whether `p` counts in `groups[level - 1]` (level 0: the table).
  static bool under(const Place& p, const Groups& groups, size_t level);
  // The key of the heaviest group one level below `groups[level - 1]` (the oldest place breaks a
  // tie), with its count.
  std::pair<const std::string*, size_t> heaviest_below(const Groups& groups, size_t level) const;
  // The oldest place of the heaviest group at each level from `groups[level - 1]` down.
  uint64_t oldest_of_heaviest(Groups groups, size_t level) const;

  size_t cap_;
  std::chrono::nanoseconds stall_;
  Clock clock_;
  size_t per_host_, per_56_, per_48_, relayed_, per_relay_;
  std::vector<Place> places_;  // oldest first
  std::unordered_map<std::string, size_t> counts_;
  uint64_t next_ = 1;
};

}  // namespace zodazador::p2p::quic
