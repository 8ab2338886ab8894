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
    : clock_(std::move(clock)), stall_(limits.handshake_stall), places_(caps(limits), seed) {}

bool HandshakePlaces::may_go(uint64_t place, uint64_t now) const {
  auto it = answered_.find(place);
  if (it == answered_.end() || !it->second) return true;
  return now - places_.since(place).value_or(0) >= static_cast<uint64_t>(stall_.count());
}

HandshakePlaces::Admission HandshakePlaces::admit(const Groups& groups, bool full) {
  const auto now = clock_();
  const Places::Fits fits[] = {[&](uint64_t place) { return may_go(place, now); }};
  return places_.admit(groups, full, fits);
}

uint64_t HandshakePlaces::add(Groups groups) {
  auto id = next_++;
  places_.add(id, std::move(groups), clock_());
  answered_.emplace(id, false);
  return id;
}

void HandshakePlaces::progress(uint64_t place) { places_.progress(place, clock_()); }

void HandshakePlaces::answered(uint64_t place) {
  auto it = answered_.find(place);
  if (it == answered_.end()) return;
  it->second = true;
  places_.progress(place, clock_());
}

void HandshakePlaces::remove(uint64_t place) {
  places_.remove(place);
  answered_.erase(place);
}

}  // namespace zodazador::p2p::quic
