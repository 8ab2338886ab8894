#include "p2p/src/quic/retry.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <map>

#include "base/src/net.hpp"
#include "p2p/src/quic/basics.hpp"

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

// A group of the table: the places under it, and how many of its own groups hold each count,
// so that the heaviest is known without a look at the others.
struct HandshakePlaces::Node {
  std::string key;
  Node* parent = nullptr;
  size_t depth = 0;  // 0: the table
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  std::map<size_t, size_t> child_counts;  // places held -> groups below holding as many
  std::vector<Place*> places;             // every place under it, in no order
};

struct HandshakePlaces::Place {
  uint64_t id = 0;
  Groups groups;
  uint64_t progress = 0;  // when the peer last sent something new
  bool answered = false;  // the peer sent its next flight
  std::vector<Node*> way;     // the table, then its groups widest first
  std::vector<size_t> slots;  // its index in each node's `places`, along `way`
};

namespace {

void count_change(std::map<size_t, size_t>& counts, size_t from, size_t to) {
  if (from > 0) {
    auto it = counts.find(from);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
  }
  if (to > 0) ++counts[to];
}

}  // namespace

HandshakePlaces::Caps HandshakePlaces::handshake_caps(const EndpointLimits& l) {
  return {.table = l.max_handshakes,
          .per_host = l.max_handshakes_per_host,
          .per_56 = l.max_handshakes_per_56,
          .per_48 = l.max_handshakes_per_48,
          .relayed = l.max_relayed_handshakes,
          .per_relay = l.max_handshakes_per_relay,
          .stall = l.handshake_stall};
}

HandshakePlaces::Caps HandshakePlaces::unpaid_caps(const EndpointLimits& l) {
  // No cap of the table's own: the endpoint's connections are. No place is kept for answering:
  // a peer that has finished its handshake answers keep-alives for ever.
  return {.table = l.max_connections,
          .per_host = l.max_unpaid_per_host,
          .per_56 = l.max_unpaid_per_56,
          .per_48 = l.max_unpaid_per_48,
          .relayed = l.max_unpaid_relayed,
          .per_relay = l.max_unpaid_per_relay};
}

HandshakePlaces::HandshakePlaces(const EndpointLimits& l, Clock clock, uint64_t seed)
    : HandshakePlaces(handshake_caps(l), std::move(clock), seed) {}

HandshakePlaces::HandshakePlaces(const Caps& caps, Clock clock, uint64_t seed)
    : caps_(caps), clock_(std::move(clock)), root_(std::make_unique<Node>()), random_state_(seed) {
  if (random_state_ == 0) random_fill(reinterpret_cast<uint8_t*>(&random_state_), 8);
}

HandshakePlaces::~HandshakePlaces() = default;

uint64_t HandshakePlaces::next_random() {
  // splitmix64: the draws need to be unforeseeable by a sender, not secret.
  uint64_t z = (random_state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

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
  Groups g{{"d", caps_.table}};
  auto host = host_of(from);
  if (host.size() == 4) {
    g.push_back({"4" + host, caps_.per_host});
    return g;
  }
  g.push_back({"6" + host.substr(0, 6), caps_.per_48});
  g.push_back({"6" + host.substr(0, 7), caps_.per_56});
  g.push_back({"6" + host, caps_.per_host});
  return g;
}

HandshakePlaces::Groups HandshakePlaces::relayed(std::string_view relay,
                                                 const EndpointId& sender) const {
  std::string conn = "r" + std::string(relay);
  std::string id = conn;
  id.push_back('\0');
  id.append(sender.begin(), sender.end());
  return {
      {"r", caps_.relayed}, {std::move(conn), caps_.per_relay}, {std::move(id), caps_.per_host}};
}

size_t HandshakePlaces::total() const { return root_->places.size(); }

HandshakePlaces::Node* HandshakePlaces::node(const std::string& key) const {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second;
}

size_t HandshakePlaces::of(const std::string& key) const {
  auto* n = node(key);
  return n ? n->places.size() : 0;
}

bool HandshakePlaces::protected_now(const Place& p, uint64_t now) const {
  return p.answered && now - p.progress < static_cast<uint64_t>(caps_.stall.count());
}

std::optional<uint64_t> HandshakePlaces::draw(const Node& parent, const std::string& own,
                                              size_t need, uint64_t now) {
  auto fits = [&](const Place* p) {
    const Node* group = p->way[parent.depth + 1];
    return group->key != own && group->places.size() >= need && !protected_now(*p, now);
  };
  // Places are drawn evenly, so a group gives in proportion to what it holds. Most draws hit
  // at once; when the places that may go are few, they are looked for.
  for (int i = 0; i < 32; ++i) {
    const Place* p = parent.places[next_random() % parent.places.size()];
    if (fits(p)) return p->id;
  }
  std::vector<const Place*> fit;
  for (const auto* p : parent.places)
    if (fits(p)) fit.push_back(p);
  if (fit.empty()) return std::nullopt;
  return fit[next_random() % fit.size()]->id;
}

HandshakePlaces::Admission HandshakePlaces::admit(const Groups& groups, bool full_table) {
  // The narrowest full group on the newcomer's way (0: the table); a place freed in it is freed
  // in every group above.
  std::optional<size_t> full;
  if (full_table || total() >= caps_.table) full = 0;
  for (size_t i = 0; i < groups.size(); ++i)
    if (of(groups[i].key) >= groups[i].cap) full = i + 1;
  if (!full) return {true, {}};
  // A full host is its own limit: it may not push its own or anyone else's out.
  if (*full == groups.size()) return {};
  auto now = clock_();
  // Down the newcomer's way from the full group: the first level where a group beside the
  // newcomer's holds enough more than its own gives up a place.
  for (size_t level = *full; level < groups.size(); ++level) {
    const Node* parent = level == 0 ? root_.get() : node(groups[level - 1].key);
    if (!parent || parent->child_counts.empty()) return {};
    size_t own = of(groups[level].key);
    size_t need = own == 0 ? 1 : own + 2;
    if (parent->child_counts.rbegin()->first < need) continue;
    if (auto victim = draw(*parent, groups[level].key, need, now)) return {true, victim};
  }
  return {};
}

uint64_t HandshakePlaces::add(Groups groups) {
  auto p = std::make_unique<Place>();
  p->id = next_++;
  p->progress = clock_();
  Node* n = root_.get();
  p->way.push_back(n);
  for (const auto& g : groups) {
    auto& child = n->children[g.key];
    if (!child) {
      child = std::make_unique<Node>();
      child->key = g.key;
      child->parent = n;
      child->depth = n->depth + 1;
      nodes_[g.key] = child.get();
    }
    n = child.get();
    p->way.push_back(n);
  }
  for (auto* w : p->way) {
    if (w->parent) count_change(w->parent->child_counts, w->places.size(), w->places.size() + 1);
    p->slots.push_back(w->places.size());
    w->places.push_back(p.get());
  }
  p->groups = std::move(groups);
  auto id = p->id;
  places_.emplace(id, std::move(p));
  return id;
}

void HandshakePlaces::progress(uint64_t place) {
  if (auto it = places_.find(place); it != places_.end()) it->second->progress = clock_();
}

void HandshakePlaces::answered(uint64_t place) {
  auto it = places_.find(place);
  if (it == places_.end()) return;
  it->second->answered = true;
  it->second->progress = clock_();
}

void HandshakePlaces::remove(uint64_t place) {
  auto it = places_.find(place);
  if (it == places_.end()) return;
  Place& p = *it->second;
  // Deepest first, so that a group left empty goes before its parent is looked at.
  for (size_t i = p.way.size(); i-- > 0;) {
    Node* w = p.way[i];
    size_t slot = p.slots[i];
    Place* last = w->places.back();
    w->places[slot] = last;
    last->slots[i] = slot;  // `last` has `w` at the same depth of its way
    w->places.pop_back();
    if (!w->parent) continue;
    count_change(w->parent->child_counts, w->places.size() + 1, w->places.size());
    if (w->places.empty()) {
      std::string key = std::move(w->key);
      nodes_.erase(key);
      w->parent->children.erase(key);  // frees `w`
    }
  }
  places_.erase(it);
}

}  // namespace zodazador::p2p::quic
