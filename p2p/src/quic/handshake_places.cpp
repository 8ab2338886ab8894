/*
 * Tracks the timing of each incoming handshake's place beside the group counts kept by Places.
 * add() gives a place a fresh id, records it in Places and stores its creation time with its due
 * and hold lengths, derived by protection() from the peer's round trip when one is known.
 * answered() stamps the peer's first answer. admit() hands Places two rules for which places a
 * newcomer may take. Call admit() before add(); remove() erases a place from both maps.
 */
#include "p2p/src/quic/handshake_places.hpp"

namespace zodazador::p2p::quic {

Places::Caps HandshakePlaces::caps(const EndpointLimits& l) {
  return {.table = l.max_handshakes,
          .per_host = l.max_handshakes_per_host,
          .per_56 = l.max_handshakes_per_56,
          .per_48 = l.max_handshakes_per_48,
          .relayed = l.max_relayed_handshakes,
          .per_relay = l.max_handshakes_per_relay,
          .shares = true};
}

HandshakePlaces::HandshakePlaces(const EndpointLimits& limits, Clock clock, uint64_t seed)
    : clock_(std::move(clock)), limits_(limits), places_(caps(limits), seed) {}

bool HandshakePlaces::held(uint64_t place) const {
  auto it = times_.find(place);
  return it != times_.end() && it->second.answered;
}

// A place with no timing record may go. An unanswered place may go once `due` has passed since it
// was taken; an answered one once `hold` has passed since its first answer. For example, created
// at 100 with due 50, it stays at 149 and may go at 150.
bool HandshakePlaces::may_go(uint64_t place, uint64_t now) const {
  auto it = times_.find(place);
  if (it == times_.end()) return true;
  const auto& t = it->second;
  if (!t.answered) return now - t.created >= t.due;
  return now - *t.answered >= t.hold;
}

// The rules are listed in this order: places that may go first, then places still in their hold.
HandshakePlaces::Admission HandshakePlaces::admit(const Groups& groups, bool full) {
  const auto now = clock_();
  const Places::Choice choices[] = {
      {[&](uint64_t place) { return may_go(place, now); }, true},
      // Held too, from a group beside the newcomer's that holds two more than its own.
      {[&](uint64_t place) { return held(place); }, false}};
  return places_.admit(groups, full, choices);
}

uint64_t HandshakePlaces::add(Groups groups, std::optional<std::chrono::nanoseconds> round_trip) {
  auto id = next_++;
  const auto now = clock_();
  places_.add(id, std::move(groups), now);
  times_.emplace(id, Times{.created = now,
                           .due = protection(limits_.handshake_answer_due, round_trip, limits_),
                           .hold = protection(limits_.handshake_answer_hold, round_trip, limits_),
                           .answered = std::nullopt});
  return id;
}

void HandshakePlaces::progress(uint64_t place) { places_.progress(place, clock_()); }

// Only the first answer is stamped, so later answers never extend the hold; they only count as
// progress in Places.
void HandshakePlaces::answered(uint64_t place) {
  auto it = times_.find(place);
  if (it == times_.end()) return;
  const auto now = clock_();
  if (!it->second.answered) it->second.answered = now;
  places_.progress(place, now);
}

// Returns the length of the due, not the time it ends.
std::optional<uint64_t> HandshakePlaces::answer_due(uint64_t place) const {
  auto it = times_.find(place);
  if (it == times_.end()) return std::nullopt;
  return it->second.due;
}

void HandshakePlaces::remove(uint64_t place) {
  places_.remove(place);
  times_.erase(place);
}

}  // namespace zodazador::p2p::quic
