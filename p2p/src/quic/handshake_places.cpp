#include "p2p/src/quic/handshake_places.hpp"

namespace zodazador::p2p::quic {

Places::Caps HandshakePlaces::caps(const EndpointLimits& l) {
  return {.table = l.max_handshakes,
          .per_host = l.max_handshakes_per_host,
          .per_56 = l.max_handshakes_per_56,
          .per_48 = l.max_handshakes_per_48,
          .relayed = l.max_relayed_handshakes,
          .per_relay = l.max_handshakes_per_relay};
}

HandshakePlaces::HandshakePlaces(const EndpointLimits& limits, Clock clock, uint64_t seed)
    : clock_(std::move(clock)), hold_(limits.handshake_answer_hold), places_(caps(limits), seed) {}

bool HandshakePlaces::may_go(uint64_t place, uint64_t now) const {
  auto it = answered_.find(place);
  if (it == answered_.end() || !it->second) return true;
  return now - *it->second >= static_cast<uint64_t>(hold_.count());
}

HandshakePlaces::Admission HandshakePlaces::admit(const Groups& groups, bool full) {
  const auto now = clock_();
  const Places::Fits fits[] = {[&](uint64_t place) { return may_go(place, now); }};
  return places_.admit(groups, full, fits);
}

uint64_t HandshakePlaces::add(Groups groups) {
  auto id = next_++;
  places_.add(id, std::move(groups), clock_());
  answered_.emplace(id, std::nullopt);
  return id;
}

void HandshakePlaces::progress(uint64_t place) { places_.progress(place, clock_()); }

void HandshakePlaces::answered(uint64_t place) {
  auto it = answered_.find(place);
  if (it == answered_.end()) return;
  const auto now = clock_();
  if (!it->second) it->second = now;
  places_.progress(place, now);
}

void HandshakePlaces::remove(uint64_t place) {
  places_.remove(place);
  answered_.erase(place);
}

}  // namespace zodazador::p2p::quic
