/*
 * Packs and unpacks the 11-byte datagram header, decides whether a local datagram travels whole,
 * in two halves or not at all, and joins halves again per lane. It also keeps a session's last
 * activity as milliseconds since its start, checks that against a start limit and an idle limit,
 * and derives how often to check and the text used to end an idle session.
 */
#include "tunnel/src/udp/datagram.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zodazador::udp {

std::vector<uint8_t> encode_datagram(uint64_t flow_id, uint8_t lane, uint8_t part,
                                     uint16_t sequence, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(kHeaderBytes + payload.size());
  // Bytes 0 to 7 hold the flow id, most significant byte first; flow id 1, lane 1, part 2,
  // sequence 0x0102 gives seven zero bytes, then 01, 12, 01, 02.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(flow_id >> (56 - 8 * i));
  out[8] = static_cast<uint8_t>((lane << 4) | (part & 0x0f));
  out[9] = static_cast<uint8_t>(sequence >> 8);
  out[10] = static_cast<uint8_t>(sequence);
  std::copy(payload.begin(), payload.end(), out.begin() + kHeaderBytes);
  return out;
}

std::optional<ReceivedDatagram> decode_datagram(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeaderBytes) return std::nullopt;
  uint8_t lane_part = datagram[8];
  // Below 0x20 means lane 0 or 1, and a low nibble below 3 means a known part; 0x13 and 0x21 are
  // both rejected.
  if (lane_part >= 0x20 || (lane_part & 0x0f) >= 3) return std::nullopt;
  ReceivedDatagram r;
  for (int i = 0; i < 8; ++i) r.header.flow_id = (r.header.flow_id << 8) | datagram[i];
  r.header.lane = lane_part >> 4;
  r.header.part = lane_part & 0x0f;
  r.header.sequence = static_cast<uint16_t>((datagram[9] << 8) | datagram[10]);
  // The payload points into the caller's buffer, which must outlive the result.
  r.payload = datagram.subspan(kHeaderBytes);
  return r;
}

Carry plan_carry(size_t size, size_t max_datagram) {
  // Checking max_datagram against the header first keeps the unsigned subtraction from wrapping.
  // With max 1200 there are 1189 payload bytes: size 2000 splits into halves of 1000, while size
  // 2379 needs a 1190-byte first half and is dropped.
  if (max_datagram >= kHeaderBytes && size <= max_datagram - kHeaderBytes) return Carry::Whole;
  if (max_datagram >= kHeaderBytes && first_half_size(size) <= max_datagram - kHeaderBytes)
    return Carry::Halves;
  return Carry::Drop;
}

std::optional<std::vector<uint8_t>> PendingHalves::offer(uint16_t sequence, uint8_t part,
                                                         std::vector<uint8_t> payload) {
  auto partner = std::find_if(pending_.begin(), pending_.end(), [&](const Half& h) {
    return h.sequence == sequence && h.part != part;
  });
  if (partner != pending_.end()) {
    // The join always puts the first half first, whichever half arrived first.
    std::vector<uint8_t> first = std::move(part == kFirstHalf ? payload : partner->payload);
    const std::vector<uint8_t>& second = part == kFirstHalf ? partner->payload : payload;
    first.insert(first.end(), second.begin(), second.end());
    // The partner is erased only after its bytes were appended, because `second` may still refer
    // to them.
    pending_.erase(partner);
    return first;
  }
  if (pending_.size() >= kPendingHalves) pending_.pop_front();
  pending_.push_back({sequence, part, std::move(payload)});
  return std::nullopt;
}

void note_activity(std::chrono::steady_clock::time_point start, Activity& last_activity,
                   std::chrono::steady_clock::time_point now) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  last_activity.store(elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed));
}

std::optional<std::chrono::steady_clock::duration> idle_limit_reached(
    std::chrono::steady_clock::time_point start, uint64_t last_activity,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration idle_limit,
    std::chrono::steady_clock::duration start_limit) {
  auto since_start = now - start;
  // Before any activity, only the start limit applies.
  if (last_activity == kNothingYet) {
    if (since_start >= start_limit) return start_limit;
    return std::nullopt;
  }
  auto silent = since_start - std::chrono::milliseconds(last_activity);
  // Clamped to zero when the stored activity time lies past `now`.
  if (silent < std::chrono::steady_clock::duration::zero())
    silent = std::chrono::steady_clock::duration::zero();
  // The limit itself is returned, not the silence measured: with a 30 s limit and activity at 5000
  // ms, at 40 s the result is 30 s.
  if (silent >= idle_limit) return idle_limit;
  return std::nullopt;
}

std::chrono::steady_clock::duration idle_watch_period(
    std::chrono::steady_clock::duration idle_limit,
    std::chrono::steady_clock::duration start_limit) {
  std::chrono::steady_clock::duration floor = std::chrono::milliseconds(100);
  // A 60 s idle limit with a 10 s start limit gives 2.5 s; limits of 200 ms and 1 s give 50 ms,
  // which is raised to 100 ms.
  return std::max(std::min(idle_limit, start_limit) / 4, floor);
}

std::string idle_reason(std::chrono::steady_clock::duration limit) {
  // Seconds are truncated, so a 1500 ms limit is shown as 1 s.
  return fmt::format(
      "hp_idle: the High Performance session passed nothing for {} s; the agent ended it",
      std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

}  // namespace zodazador::udp
