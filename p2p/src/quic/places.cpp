#include "p2p/src/quic/places.hpp"

#include <algorithm>
#include <map>

#include "base/src/net.hpp"
#include "p2p/src/quic/basics.hpp"

namespace zodazador::p2p::quic {

// A group of the table: the places under it, and how many of its own groups hold each count,
// so that the heaviest is known without a look at the others.
struct Places::Node {
  std::string key;
  Node* parent = nullptr;
  size_t depth = 0;  // 0: the table
  std::unordered_map<std::string, std::unique_ptr<Node>> children;
  std::map<size_t, size_t> child_counts;  // places held -> groups below holding as many
  std::vector<Place*> places;             // every place under it, in no order
};

struct Places::Place {
  uint64_t id = 0;
  uint64_t since = 0;         // when its holder last made progress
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

std::string host_of(const asio::ip::udp::endpoint& from) {
  auto ip = net::unmapped(from.address());
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return std::string(b.begin(), b.end());
  }
  auto b = ip.to_v6().to_bytes();
  return std::string(b.begin(), b.begin() + 8);
}

uint64_t protection(double round_trips, std::optional<std::chrono::nanoseconds> measured,
                    const EndpointLimits& limits) {
  // QUIC's initial round trip, before any was measured.
  constexpr std::chrono::nanoseconds kFirstGuess = std::chrono::milliseconds(333);
  const std::chrono::nanoseconds floor = limits.round_trip_floor;
  const std::chrono::nanoseconds cap =
      std::max(floor, std::chrono::nanoseconds(limits.round_trip_cap));
  const auto rtt = std::clamp(measured.value_or(kFirstGuess), floor, cap);
  return static_cast<uint64_t>(std::max(0.0, round_trips) * static_cast<double>(rtt.count()));
}

Places::Places(const Caps& caps, uint64_t seed)
    : caps_(caps), root_(std::make_unique<Node>()), random_state_(seed) {
  if (random_state_ == 0) random_fill(reinterpret_cast<uint8_t*>(&random_state_), 8);
}

Places::~Places() = default;

uint64_t Places::next_random() {
  // splitmix64: the draws need to be unforeseeable by a sender, not secret.
  uint64_t z = (random_state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

Places::Groups Places::groups(const Origin& origin) const {
  if (origin.relayed) {
    std::string conn = "r" + origin.relay;
    std::string id = conn;
    id.push_back('\0');
    id.append(origin.sender.begin(), origin.sender.end());
    return {{"r", caps_.relayed},
            {std::move(conn), caps_.per_relay},
            {std::move(id), caps_.per_host, caps_.shares}};
  }
  // The direct ones have no cap of their own: only the relayed ones are held back.
  Groups g{{"d", caps_.table}};
  auto host = host_of(origin.from);
  if (host.size() == 4) {
    g.push_back({"4" + host, caps_.per_host, caps_.shares});
    return g;
  }
  g.push_back({"6" + host.substr(0, 6), caps_.per_48, caps_.shares});
  g.push_back({"6" + host.substr(0, 7), caps_.per_56, caps_.shares});
  g.push_back({"6" + host, caps_.per_host, caps_.shares});
  return g;
}

size_t Places::total() const { return root_->places.size(); }

Places::Node* Places::node(const std::string& key) const {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second;
}

size_t Places::of(const std::string& key) const {
  auto* n = node(key);
  return n ? n->places.size() : 0;
}

std::optional<uint64_t> Places::since(uint64_t place) const {
  auto it = places_.find(place);
  if (it == places_.end()) return std::nullopt;
  return it->second->since;
}

std::optional<uint64_t> Places::draw(const Node& parent, const std::string& own, size_t need,
                                     const Fits& fits) {
  auto may_go = [&](const Place* p) {
    const Node* group = p->way[parent.depth + 1];
    return group->key != own && group->places.size() >= need && fits(p->id);
  };
  // The sample's oldest goes: a place just taken is almost never in reach, so what a flood
  // churns is its own older places, not a newcomer's while its first word is under way, and a
  // sender still cannot aim at a given place. When the places that may go are too few for the
  // sample to hit, they are looked for.
  constexpr int kSample = 32;
  const Place* best = nullptr;
  for (int i = 0; i < kSample; ++i) {
    const Place* p = parent.places[next_random() % parent.places.size()];
    if (may_go(p) && (!best || p->since < best->since)) best = p;
  }
  if (best) return best->id;
  for (const auto* p : parent.places)
    if (may_go(p) && (!best || p->since < best->since)) best = p;
  if (!best) return std::nullopt;
  return best->id;
}

std::optional<uint64_t> Places::oldest(const Node& group, const Fits& fits) const {
  const Place* best = nullptr;
  for (const auto* p : group.places) {
    if (best && std::pair{p->since, p->id} >= std::pair{best->since, best->id}) continue;
    if (fits(p->id)) best = p;
  }
  if (!best) return std::nullopt;
  return best->id;
}

Places::Admission Places::admit(const Groups& groups, bool full_table,
                                std::span<const Choice> choices) {
  // The narrowest full group on the newcomer's way (0: the table); a place freed in it is freed
  // in every group above. Shares below it count only under that pressure.
  std::optional<size_t> full;
  if (full_table || total() >= caps_.table) full = 0;
  for (size_t i = 0; i < groups.size(); ++i)
    if (!groups[i].share && of(groups[i].key) >= groups[i].cap) full = i + 1;
  if (!full) return {true, {}};
  for (size_t i = *full; i < groups.size(); ++i)
    if (groups[i].share && of(groups[i].key) >= groups[i].cap) full = i + 1;
  for (const auto& [fits, own_host] : choices) {
    // Down the newcomer's way from the full group: the first level where a group beside the
    // newcomer's holds enough more than its own gives up a place.
    for (size_t level = *full; level < groups.size(); ++level) {
      const Node* parent = level == 0 ? root_.get() : node(groups[level - 1].key);
      if (!parent || parent->child_counts.empty()) break;
      size_t own = of(groups[level].key);
      size_t need = own == 0 ? 1 : own + 2;
      if (parent->child_counts.rbegin()->first < need) continue;
      if (auto victim = draw(*parent, groups[level].key, need, fits)) return {true, victim};
    }
    // Only a full host gives up its own places: a flood spread over its senders, each holding
    // a place or two, would otherwise push out its own on every packet, each a handshake's work
    // thrown away and made again, where a refusal costs next to nothing.
    if (own_host && !groups.empty() && *full == groups.size())
      if (const Node* host = node(groups.back().key))
        if (auto victim = oldest(*host, fits)) return {true, victim};
  }
  return {};
}

void Places::add(uint64_t id, Groups groups, uint64_t since) {
  auto p = std::make_unique<Place>();
  p->id = id;
  p->since = since;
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
  places_.emplace(id, std::move(p));
}

void Places::progress(uint64_t place, uint64_t since) {
  if (auto it = places_.find(place); it != places_.end()) it->second->since = since;
}

void Places::remove(uint64_t place) {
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
