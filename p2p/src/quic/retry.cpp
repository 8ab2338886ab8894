#include "p2p/src/quic/retry.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "base/src/net.hpp"
#include "p2p/src/quic/endpoint_core.hpp"

namespace zodazador::p2p::quic {

namespace {

// Made once per process: tokens need not outlive it, and nobody else can make or read them.
const std::array<uint8_t, 32>& token_secret() {
  static const std::array<uint8_t, 32> secret = [] {
    std::array<uint8_t, 32> s;
    random_fill(s.data(), s.size());
    return s;
  }();
  return secret;
}

bool to_cid(std::span<const uint8_t> bytes, ngtcp2_cid& cid) {
  if (bytes.size() > NGTCP2_MAX_CIDLEN) return false;
  ngtcp2_cid_init(&cid, bytes.data(), bytes.size());
  return true;
}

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
  std::vector<uint8_t> token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  const auto& secret = token_secret();
  auto n = ngtcp2_crypto_generate_retry_token(token.data(), secret.data(), secret.size(), version,
                                              sa(from), static_cast<ngtcp2_socklen>(from.size()),
                                              &rscid, &ocid, clock_());
  if (n < 0) return {};
  token.resize(static_cast<size_t>(n));
  return token;
}

std::vector<uint8_t> RetryTokens::retry_packet(uint32_t version,
                                               const asio::ip::udp::endpoint& from,
                                               std::span<const uint8_t> client_scid,
                                               std::span<const uint8_t> client_dcid) const {
  ngtcp2_cid dcid, odcid, scid;
  if (!to_cid(client_scid, dcid) || !to_cid(client_dcid, odcid)) return {};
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
  if (!to_cid(dcid, to)) return {Verdict::Invalid, {}};
  const auto& secret = token_secret();
  if (ngtcp2_crypto_verify_retry_token(
          &odcid, token.data(), token.size(), secret.data(), secret.size(), version, sa(from),
          static_cast<ngtcp2_socklen>(from.size()), &to,
          static_cast<ngtcp2_duration>(lifetime_.count()), clock_()) != 0)
    return {Verdict::Invalid, {}};
  return {Verdict::Valid, {odcid.data, odcid.data + odcid.datalen}};
}

HandshakePlaces::HandshakePlaces(const EndpointLimits& l, Clock clock)
    : cap_(l.max_handshakes),
      stall_(l.handshake_stall),
      clock_(std::move(clock)),
      per_host_(l.max_handshakes_per_host),
      per_56_(l.max_handshakes_per_56),
      per_48_(l.max_handshakes_per_48),
      relayed_(l.max_relayed_handshakes),
      per_relay_(l.max_handshakes_per_relay) {}

std::string HandshakePlaces::host_of(const asio::ip::udp::endpoint& from) {
  auto ip = net::unmapped(from.address());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = ip.to_v6().to_bytes();
  return std::string(b.begin(), b.begin() + 8);
}

HandshakePlaces::Groups HandshakePlaces::direct(const asio::ip::udp::endpoint& from) const {
  // The direct ones have no cap of their own: only the relayed ones are held back.
  Groups g{{"d", cap_}};
  auto host = host_of(from);
  if (host.size() == 4) {
    g.push_back({"4" + host, per_host_});
    return g;
  }
  g.push_back({"6" + host.substr(0, 6), per_48_});
  g.push_back({"6" + host.substr(0, 7), per_56_});
  g.push_back({"6" + host, per_host_});
  return g;
}

HandshakePlaces::Groups HandshakePlaces::relayed(std::string_view relay,
                                                 const EndpointId& sender) const {
  std::string conn = "r" + std::string(relay);
  std::string id = conn;
  id.push_back('\0');
  id.append(sender.begin(), sender.end());
  return {{"r", relayed_}, {std::move(conn), per_relay_}, {std::move(id), per_host_}};
}

size_t HandshakePlaces::of(const std::string& key) const {
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

bool HandshakePlaces::under(const Place& p, const Groups& groups, size_t level) {
  // Keys name their whole way down (a sender id names its relay), so one key decides.
  return level == 0 ||
         (p.groups.size() >= level && p.groups[level - 1].key == groups[level - 1].key);
}

std::pair<const std::string*, size_t> HandshakePlaces::heaviest_below(const Groups& groups,
                                                                      size_t level) const {
  const std::string* key = nullptr;
  size_t most = 0;
  for (const auto& p : places_) {  // oldest first: the first of the heaviest holds the oldest
    if (!under(p, groups, level) || p.groups.size() <= level) continue;
    size_t n = of(p.groups[level].key);
    if (n > most) {
      most = n;
      key = &p.groups[level].key;
    }
  }
  return {key, most};
}

uint64_t HandshakePlaces::oldest_of_heaviest(Groups groups, size_t level) const {
  // `groups` leads down to a group that holds places; `level` counts the groups given.
  while (true) {
    auto [key, n] = heaviest_below(groups, level);
    if (!key) break;  // a group without groups below: its places are its own
    groups.resize(level);
    groups.push_back({*key, 0});
    ++level;
  }
  for (const auto& p : places_)
    if (under(p, groups, level)) return p.id;
  return 0;  // not reached: the group holds places
}

HandshakePlaces::Admission HandshakePlaces::admit(const Groups& groups) const {
  // The narrowest full group on the newcomer's way (0: the table); a place freed in it is freed
  // in every group above.
  std::optional<size_t> full;
  if (places_.size() >= cap_) full = 0;
  for (size_t i = 0; i < groups.size(); ++i)
    if (of(groups[i].key) >= groups[i].cap) full = i + 1;
  if (!full) return {true, {}};
  // A full host is its own limit: it may not push its own or anyone else's out.
  if (*full == groups.size()) return {};
  auto now = clock_();
  for (const auto& p : places_)
    if (under(p, groups, *full) && now - p.progress >= static_cast<uint64_t>(stall_.count()))
      return {true, p.id};
  // Down the newcomer's way from the full group: the first level where some group beside the
  // newcomer's holds more than its own gives up its oldest place.
  for (size_t level = *full; level < groups.size(); ++level) {
    auto [key, most] = heaviest_below(groups, level);
    if (key && of(groups[level].key) < most) {
      auto down = Groups(groups.begin(), groups.begin() + static_cast<ptrdiff_t>(level));
      down.push_back({*key, 0});
      return {true, oldest_of_heaviest(std::move(down), level + 1)};
    }
  }
  return {};
}

uint64_t HandshakePlaces::add(Groups groups) {
  for (const auto& g : groups) ++counts_[g.key];
  places_.push_back({next_, std::move(groups), clock_()});
  return next_++;
}

void HandshakePlaces::progress(uint64_t place) {
  for (auto& p : places_)
    if (p.id == place) p.progress = clock_();
}

void HandshakePlaces::remove(uint64_t place) {
  auto it =
      std::find_if(places_.begin(), places_.end(), [&](const Place& p) { return p.id == place; });
  if (it == places_.end()) return;
  for (const auto& g : it->groups)
    if (auto c = counts_.find(g.key); c != counts_.end() && --c->second == 0) counts_.erase(c);
  places_.erase(it);
}

}  // namespace zodazador::p2p::quic
