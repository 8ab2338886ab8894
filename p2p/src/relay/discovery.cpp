/*
 * Builds and reads the two UDP address-discovery messages: a fixed-size request carrying a 12-byte
 * transaction id, and an answer that echoes the id and then gives the address the relay saw. Both
 * begin with a 17-byte prefix of magic, version byte and id, which starts_with checks. The
 * answer's address tail is written and read by append_address and read_address from the protocol
 * code.
 */
#include "p2p/src/relay/discovery.hpp"

#include <algorithm>
#include <cstring>

#include "p2p/src/relay/protocol.hpp"

namespace zodazador::p2p::relay {

namespace {

constexpr std::array<uint8_t, 4> kRequestMagic{0x00, 'Z', 'D', 'Q'};
constexpr std::array<uint8_t, 4> kAnswerMagic{0x00, 'Z', 'D', 'A'};
constexpr uint8_t kVersion = 1;
// Magic, version and transaction id: 4 + 1 + 12 = 17 bytes, so the id always starts at offset 5.
constexpr size_t kPrefix = 4 + 1 + 12;

bool starts_with(std::span<const uint8_t> b, const std::array<uint8_t, 4>& magic) {
  return b.size() >= kPrefix && std::equal(magic.begin(), magic.end(), b.begin()) &&
         b[4] == kVersion;
}

}  // namespace

std::vector<uint8_t> discovery_request(const TxId& txid) {
  std::vector<uint8_t> out(kRequestMagic.begin(), kRequestMagic.end());
  out.push_back(kVersion);
  out.insert(out.end(), txid.begin(), txid.end());
  // Pads with zeros to 48 bytes, 31 past the prefix; the reader accepts only that exact length.
  out.resize(kDiscoveryRequestSize, 0);
  return out;
}

std::optional<TxId> read_discovery_request(std::span<const uint8_t> b) {
  if (b.size() != kDiscoveryRequestSize || !starts_with(b, kRequestMagic)) return std::nullopt;
  TxId id;
  std::memcpy(id.data(), b.data() + 5, id.size());
  return id;
}

std::vector<uint8_t> discovery_answer(const TxId& txid, const asio::ip::udp::endpoint& seen) {
  std::vector<uint8_t> out(kAnswerMagic.begin(), kAnswerMagic.end());
  out.push_back(kVersion);
  out.insert(out.end(), txid.begin(), txid.end());
  append_address(out, seen);
  return out;
}

Result<DiscoveryAnswer> read_discovery_answer(std::span<const uint8_t> b) {
  // starts_with guarantees at least 17 bytes, so the id copy stays in bounds. The tail must then
  // be exactly 7 (IPv4) or 19 (IPv6) bytes for read_address to succeed.
  if (!starts_with(b, kAnswerMagic)) return fail("not a discovery answer");
  DiscoveryAnswer a;
  std::memcpy(a.txid.data(), b.data() + 5, a.txid.size());
  auto seen = read_address(b.subspan(kPrefix));
  if (!seen) return fail(std::move(seen.error()).context("discovery answer"));
  a.seen = *seen;
  return a;
}

}  // namespace zodazador::p2p::relay
