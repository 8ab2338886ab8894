#include "p2p/src/quic/connection_places.hpp"

#include <algorithm>

namespace zodazador::p2p::quic {

Places::Caps ConnectionPlaces::caps(const EndpointLimits& l) {
  return {.table = l.max_connections,
          .per_host = l.max_connections_per_host,
          .per_56 = l.max_connections_per_56,
          .per_48 = l.max_connections_per_48,
          .relayed = l.max_relayed_connections,
          .per_relay = l.max_connections_per_relay};
}

Places::Caps ConnectionPlaces::passless_caps(const EndpointLimits& l) {
  return {.table = l.max_connections,
          .per_host = l.max_passless_per_host,
          .per_56 = l.max_passless_per_56,
          .per_48 = l.max_passless_per_48,
          .relayed = l.max_passless_relayed,
          .per_relay = l.max_passless_per_relay};
}

ConnectionPlaces::ConnectionPlaces(const EndpointLimits& limits, Clock clock, Busy busy,
                                   uint64_t seed)
    : per_key_(limits.max_connections_per_key),
      clock_(std::move(clock)),
      busy_(std::move(busy)),
      all_(caps(limits), seed),
      passless_(passless_caps(limits), seed == 0 ? 0 : seed + 1) {}

size_t ConnectionPlaces::of_key(const EndpointId& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second.size();
}

std::optional<uint64_t> ConnectionPlaces::oldest_of_key(const EndpointId& key,
                                                        bool passless_only) const {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  std::optional<uint64_t> best;
  uint64_t best_since = 0;
  for (auto place : it->second) {
    const auto& h = held_.at(place);
    if ((passless_only && !h.passless) || busy_(place)) continue;
    if (!best || std::pair{h.since, place} < std::pair{best_since, *best}) {
      best = place;
      best_since = h.since;
    }
  }
  return best;
}

ConnectionPlaces::Admission ConnectionPlaces::admit(const Origin& origin, const EndpointId& key) {
  auto idle = [&](uint64_t place) { return !busy_(place); };
  auto idle_passless = [&](uint64_t place) { return held_.at(place).passless && !busy_(place); };
  // Each place chosen to go leaves the tables while the next cap is looked at, so that one place
  // that frees two caps is not followed by a second; all come back before the answer.
  std::vector<std::pair<uint64_t, Held>> out;
  Admission result{true, {}};
  auto choose = [&](std::optional<uint64_t> place) {
    if (!place) {
      result.admitted = false;
      return;
    }
    result.evict.push_back(*place);
    out.emplace_back(*place, held_.at(*place));
    take_out(*place);
  };
  if (of_key(key) >= per_key_) {
    auto place = oldest_of_key(key, true);
    choose(place ? place : oldest_of_key(key, false));
  }
  if (result.admitted) {
    const Places::Fits choices[] = {idle_passless, idle};
    auto a = all_.admit(all_.groups(origin), false, choices);
    if (!a.admitted || a.evict) choose(a.evict);
  }
  if (result.admitted) {
    const Places::Fits choices[] = {idle};
    auto a = passless_.admit(passless_.groups(origin), false, choices);
    if (!a.admitted || a.evict) choose(a.evict);
  }
  for (auto it = out.rbegin(); it != out.rend(); ++it) put_back(it->first, std::move(it->second));
  if (!result.admitted) result.evict.clear();
  return result;
}

std::optional<uint64_t> ConnectionPlaces::make_room(const Origin& origin) {
  auto idle = [&](uint64_t place) { return !busy_(place); };
  auto idle_passless = [&](uint64_t place) { return held_.at(place).passless && !busy_(place); };
  const Places::Fits choices[] = {idle_passless, idle};
  if (auto room = all_.admit(all_.groups(origin), true, choices).evict) return room;
  // Every newcomer starts passless: a host at its passless cap makes room with its own oldest.
  const Places::Fits passless_choices[] = {idle};
  return passless_.admit(passless_.groups(origin), false, passless_choices).evict;
}

uint64_t ConnectionPlaces::add(const Origin& origin, const EndpointId& key) {
  auto place = next_++;
  put_back(place, {origin, key, true, clock_()});
  return place;
}

void ConnectionPlaces::put_back(uint64_t place, Held held) {
  all_.add(place, all_.groups(held.origin), held.since);
  if (held.passless) passless_.add(place, passless_.groups(held.origin), held.since);
  by_key_[held.key].push_back(place);
  held_.emplace(place, std::move(held));
}

void ConnectionPlaces::paid(uint64_t place) {
  auto it = held_.find(place);
  if (it == held_.end() || !it->second.passless) return;
  it->second.passless = false;
  passless_.remove(place);
}

void ConnectionPlaces::remove(uint64_t place) {
  if (held_.contains(place)) take_out(place);
}

void ConnectionPlaces::take_out(uint64_t place) {
  auto it = held_.find(place);
  all_.remove(place);
  if (it->second.passless) passless_.remove(place);
  auto k = by_key_.find(it->second.key);
  std::erase(k->second, place);
  if (k->second.empty()) by_key_.erase(k);
  held_.erase(it);
}

}  // namespace zodazador::p2p::quic
