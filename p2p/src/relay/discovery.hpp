#pragma once
// Address discovery on a relay's UDP port 7842 (p2p/RELAY.md, section 3): the request an
// endpoint sends from its QUIC socket and the answer that names the address the relay saw.

#include <array>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::p2p::relay {

inline constexpr uint16_t kDiscoveryPort = 7842;
inline constexpr size_t kDiscoveryRequestSize = 48;
using TxId = std::array<uint8_t, 12>;

std::vector<uint8_t> discovery_request(const TxId& txid);
// The transaction id of a well-formed request; anything else gives none (and gets no answer).
std::optional<TxId> read_discovery_request(std::span<const uint8_t> bytes);

std::vector<uint8_t> discovery_answer(const TxId& txid, const asio::ip::udp::endpoint& seen);
struct DiscoveryAnswer {
  TxId txid{};
  asio::ip::udp::endpoint seen;
};
Result<DiscoveryAnswer> read_discovery_answer(std::span<const uint8_t> bytes);

}  // namespace zodazador::p2p::relay
