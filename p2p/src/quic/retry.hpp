#pragma once
// Address validation before any handshake state: a stateless Retry carries a token that the
// client must send back from the address it claims. A flood of first packets from addresses that
// never see our answers then costs a Retry packet each and no connection (the places of those
// that do see them: handshake_places.hpp).
//
// Free of ngtcp2's types so the token rules can be tried on their own with a clock of the test's.

#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "p2p/src/endpoint.hpp"

namespace zodazador::p2p::quic {

// How long a client has to come back with the token of a Retry.
inline constexpr std::chrono::seconds kRetryTokenLifetime{10};

// Retry tokens, sealed with a secret of this process: each names the client's address and port,
// the connection id of the Retry and the client's first destination id, and the time it was made.
// Beside the sealed part a token carries that time once more, for the client's round trip: from
// the Retry to the packet that brought its token back. That copy is not sealed (a client that
// alters it can only seem nearer or farther than it is, which it can as well by answering later),
// and it is offset by a number of this process, so that a token does not tell the process's clock.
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
    // Valid: how long ago the token was made, when that can be told (none: its copy of the time
    // was altered).
    std::optional<std::chrono::nanoseconds> round_trip;
  };
  // The token of an Initial of `version` from `from` sent to `dcid`.
  Checked check(std::span<const uint8_t> token, uint32_t version,
                const asio::ip::udp::endpoint& from, std::span<const uint8_t> dcid) const;

 private:
  Clock clock_;
  std::chrono::nanoseconds lifetime_;
};

}  // namespace zodazador::p2p::quic
