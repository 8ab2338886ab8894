/*
 * Makes and checks the address-validation tokens that a server puts in Retry packets, and builds
 * those packets. Each token is ngtcp2's sealed retry token, bound to the client's address, the
 * Retry's new source id and the client's first destination id, followed by an 8-byte copy of the
 * time it was made. check() verifies the sealed part, gives back the first destination id, and
 * reads that time copy to measure how long the client took to come back.
 */
#include "p2p/src/quic/retry.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <array>

#include "p2p/src/quic/basics.hpp"

namespace zodazador::p2p::quic {

namespace {

// Made once per process: tokens need not outlive it, and nobody else can make or read them.
const std::array<uint8_t, 32>& token_secret() {
  // Filled on the first call, once per process, so tokens made before a restart never verify after
  // it.
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s;
    random_fill(s.data(), s.size());
    return s;
  }();
  return secret;
}

// The copy of the time a token was made, after its sealed part: 8 bytes, most significant first.
constexpr size_t kWhenLen = 8;

// Added to the clock in that copy.
uint64_t clock_offset() {
  // A random value, so the time bytes sent in the clear do not show the clock's own reading.
  static const uint64_t offset = [] {
    uint64_t o = 0;
    random_fill(reinterpret_cast<uint8_t*>(&o), sizeof o);
    return o;
  }();
  return offset;
}

// Ids longer than ngtcp2 allows are refused rather than cut short.
bool to_cid(std::span<const uint8_t> bytes, ngtcp2_cid& cid) {
  if (bytes.size() > NGTCP2_MAX_CIDLEN) return false;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return true;
}

// The sockaddr's length is passed beside it as from.size().
const ngtcp2_sockaddr* sa(const asio::ip::udp::endpoint& e) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(e.data());
}

}  // namespace

RetryTokens::RetryTokens(Clock clock, std::chrono::nanoseconds lifetime)
    : clock_(std::move(clock)), lifetime_(lifetime) {}

std::vector<uint8_t> RetryTokens::make(uint32_t version, const asio::ip::udp::endpoint& from,
                                       std::span<const uint8_t> retry_scid,
                                       std::span<const uint8_t> odcid) const {
  ngtcp2_cid rscid, ocid;
  if (!to_cid(retry_scid, rscid) || !to_cid(odcid, ocid)) return {};
  // Sized for the largest token ngtcp2 writes, then shrunk to the n bytes it actually wrote.
  std::vector<uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const auto& secret = token_secret();
  const uint64_t now = clock_();
  auto n = ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), version,
                                              sa(from), static_cast<ngtcp2_socklen>(from.size()),
                                              &rscid, &ocid, now);
  if (n < 0) return {};
  token.resize(static_cast<size_t>(n));
  const uint64_t when = now + clock_offset();
  // Most significant byte first: i runs from 7 down to 0, so a value of 0x0102 ends the token with
  // ..., 0x01, 0x02.
  for (size_t i = kWhenLen; i-- > 0;) token.push_back(static_cast<uint8_t>(when >> (8 * i)));
  return token;
}

std::vector<uint8_t> RetryTokens::retry_packet(uint32_t version,
                                               const asio::ip::udp::endpoint& from,
                                               std::span<const uint8_t> client_scid,
                                               std::span<const uint8_t> client_dcid) const {
  ngtcp2_cid dcid, odcid, scid;
  if (!to_cid(client_scid, dcid) || !to_cid(client_dcid, odcid)) return {};
  // The server's fresh id, which the client must use as its next destination; the token binds it
  // so that check() can compare it with that packet's dcid.
  scid.datalen = kCidLen;
  random_fill(scid.data, scid.datalen);
  auto token = make(version, from, {scid.data, scid.datalen}, client_dcid);
  if (token.empty()) return {};
  std::vector<uint8_t> out(1200);
  auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), version, &dcid, &scid, &odcid,
                                     token.data(), token.size());
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

RetryTokens::Checked RetryTokens::check(std::span<const uint8_t> token, uint32_t version,
                                        const asio::ip::udp::endpoint& from,
                                        std::span<const uint8_t> dcid) const {
  // Other tokens (a NEW_TOKEN of some other server) mean nothing here: as if there were none.
  if (token.empty() || token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) return {};
  ngtcp2_cid to, odcid;
  // The token needs at least one sealed byte before its 8 time bytes.
  if (!to_cid(dcid, to) || token.size() <= kWhenLen) return {Verdict::Invalid, {}, {}};
  const auto sealed = token.first(token.size() - kWhenLen);
  const auto& secret = token_secret();
  const uint64_t now = clock_();
  if (ngtcp2_crypto_verify_retry_token(&odcid, sealed.data(), sealed.size(), secret.data(),
                                       secret.size(), version, sa(from),
                                       static_cast<ngtcp2_socklen>(from.size()), &to,
                                       static_cast<ngtcp2_duration>(lifetime_.count()), now) != 0)
    return {Verdict::Invalid, {}, {}};
  uint64_t when = 0;
  for (auto b : token.last(kWhenLen)) when = when << 8 | b;
  // The unsigned subtraction undoes the added offset modulo 2^64, even when the addition wrapped.
  const uint64_t made = when - clock_offset();
  Checked out{Verdict::Valid, {odcid.data, odcid.data + odcid.datalen}, std::nullopt};
  // A round trip is reported only for a time not in the future and within the lifetime: made 1000
  // and now 1400 give 400 ns.
  if (made <= now && now - made <= static_cast<uint64_t>(lifetime_.count()))
    out.round_trip = std::chrono::nanoseconds(now - made);
  return out;
}

}  // namespace zodazador::p2p::quic
