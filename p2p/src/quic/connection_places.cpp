/*
 * Decides which accepted connections keep their places when a newcomer arrives. Each place is
 * entered in two Places tables, one for all connections and one for passless ones, plus a per-key
 * index. The tables and the index are kept in step by put_back and take_out. admit takes would-be
 * evictees out of all three, one cap at a time, then puts them all back before answering, so
 * admit's only lasting effect is the list it returns.
 */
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

// The table cap is the same max_connections in both tables; only the per-group caps differ.
Places::Caps ConnectionPlaces::passless_caps(const EndpointLimits& l) {
  return {.table = l.max_connections,
          .per_host = l.max_passless_per_host,
          .per_56 = l.max_passless_per_56,
          .per_48 = l.max_passless_per_48,
          .relayed = l.max_passless_relayed,
          .per_relay = l.max_passless_per_relay};
}

ConnectionPlaces::ConnectionPlaces(const EndpointLimits& limits, Clock clock, StreamsOf streams,
                                   uint64_t seed)
    : limits_(limits),
      grace_(static_cast<uint64_t>(std::chrono::nanoseconds(limits.first_stream_grace).count())),
      clock_(std::move(clock)),
      streams_(std::move(streams)),
      all_(caps(limits), seed),
      passless_(passless_caps(limits), seed == 0 ? 0 : seed + 1) {}

size_t ConnectionPlaces::of_key(const EndpointId& key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? 0 : it->second.size();
}

std::optional<uint64_t> ConnectionPlaces::first_stream_due(uint64_t place) const {
  auto it = held_.find(place);
  if (it == held_.end()) return std::nullopt;
  return it->second.stream_due;
}

// For example, with a 2 s grace and a 0.5 s stream due, a passless place admitted at 10 s with no
// stream stands PassComing at 10.3 s, NoStreamYet at 10.6 s and NoPassComing from 12 s. If its
// first stream opened at 11 s and is still in use, the grace runs from 11 s. If that stream was
// let go of, the place stands NoPassComing at once.
ConnectionPlaces::Standing ConnectionPlaces::standing(uint64_t place, uint64_t now) const {
  const auto& held = held_.at(place);
  const auto s = streams_(place);
  if (!held.passless) return s.in_use ? Standing::Busy : Standing::IdlePaid;
  // The grace runs once: from the first stream, or from the admission while there is none. Later
  // streams renew nothing, and one let go of took its pass, if any, with it.
  const bool waiting = s.in_use || !s.first_opened;
  const uint64_t from = s.first_opened.value_or(held.since);
  if (!waiting || now >= from + grace_) return Standing::NoPassComing;
  return !s.first_opened && now >= held.since + held.stream_due ? Standing::NoStreamYet
                                                                : Standing::PassComing;
}

// Choice k accepts places that stand at k or better. For example, last = PassComing gives three
// ever-wider choices. Busy is never reached, so a busy place is never chosen.
std::vector<Places::Choice> ConnectionPlaces::order(uint64_t now, Standing last) const {
  std::vector<Places::Choice> out;
  for (auto s = Standing::NoPassComing; s <= last && s < Standing::Busy;
       s = static_cast<Standing>(static_cast<int>(s) + 1))
    out.push_back({[this, s, now](uint64_t place) { return standing(place, now) <= s; }});
  return out;
}

std::optional<uint64_t> ConnectionPlaces::oldest_of_key(const EndpointId& key,
                                                        const Places::Fits& fits) const {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  std::optional<uint64_t> best;
  uint64_t best_since = 0;
  for (auto place : it->second) {
    const auto& h = held_.at(place);
    // Places not older than the best so far are skipped before fits runs. Ties on since go to the
    // lower place number.
    if (best && std::pair{h.since, place} >= std::pair{best_since, *best}) continue;
    if (!fits(place)) continue;
    best = place;
    best_since = h.since;
  }
  return best;
}

ConnectionPlaces::Admission ConnectionPlaces::admit(const Origin& origin, const EndpointId& key) {
  const auto now = clock_();
  const auto all_order = order(now, Standing::IdlePaid);
  const auto passless_order = order(now, Standing::PassComing);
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
  // Each cap is tried in turn: the key's own cap, then all connections, then passless ones. A
  // refusal at any cap stops the rest.
  if (of_key(key) >= limits_.max_connections_per_key) {
    std::optional<uint64_t> place;
    for (const auto& choice : all_order)
      if (!place) place = oldest_of_key(key, choice.fits);
    choose(place);
  }
  if (result.admitted) {
    auto a = all_.admit(all_.groups(origin), false, all_order);
    // An admitted answer with no evictee needs nothing. A refusal with no evictee makes
    // choose(nullopt) refuse the newcomer.
    if (!a.admitted || a.evict) choose(a.evict);
  }
  if (result.admitted) {
    auto a = passless_.admit(passless_.groups(origin), false, passless_order);
    if (!a.admitted || a.evict) choose(a.evict);
  }
  // Reverse order puts the places back as they were before they were taken out.
  for (auto it = out.rbegin(); it != out.rend(); ++it) put_back(it->first, std::move(it->second));
  if (!result.admitted) result.evict.clear();
  return result;
}

std::optional<uint64_t> ConnectionPlaces::make_room(const Origin& origin) {
  const auto now = clock_();
  if (auto room = all_.admit(all_.groups(origin), true, order(now, Standing::IdlePaid)).evict)
    return room;
  // Every newcomer starts passless: a host at its passless cap makes room with its own oldest.
  return passless_.admit(passless_.groups(origin), false, order(now, Standing::PassComing)).evict;
}

uint64_t ConnectionPlaces::add(const Origin& origin, const EndpointId& key,
                               std::optional<std::chrono::nanoseconds> round_trip) {
  // next_ starts at 1, so 0 never names a place.
  auto place = next_++;
  put_back(place, {.origin = origin,
                   .key = key,
                   .passless = true,
                   .since = clock_(),
                   .stream_due = protection(limits_.first_stream_due, round_trip, limits_)});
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
  // Unknown or already-paid places are left unchanged.
  if (it == held_.end() || !it->second.passless) return;
  it->second.passless = false;
  passless_.remove(place);
}

void ConnectionPlaces::remove(uint64_t place) {
  if (held_.contains(place)) take_out(place);
}

// The place must be held: the held_ lookup is dereferenced without a check. A key's entry goes
// once it is empty, so of_key returns 0 for that key.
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
