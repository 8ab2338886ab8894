#pragma once
// The datagram form of a UDP session: an 11-byte header in front of every QUIC datagram, the
// split of a local datagram that does not fit one QUIC datagram into two halves, and the join
// of those halves on the receiving side.
//
// Nothing here is retransmitted or reordered: a half whose partner never comes is pushed out by
// newer halves, and a datagram too large even for two halves is not sent at all.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zodazador::udp {

inline constexpr size_t kHeaderBytes = 11;
// Unmatched halves a lane keeps, oldest pushed out first.
inline constexpr size_t kPendingHalves = 4;

// Lanes: the local socket a payload belongs to (target port P, or P+1).
inline constexpr uint8_t kLanes = 2;
// Parts: the whole payload, or its first or second half.
inline constexpr uint8_t kWhole = 0;
inline constexpr uint8_t kFirstHalf = 1;
inline constexpr uint8_t kSecondHalf = 2;

// Flow id (8 bytes, big-endian), lane in the high and part in the low 4 bits of one byte, and
// the per-lane sequence (2 bytes, big-endian).
struct DatagramHeader {
  uint64_t flow_id = 0;
  uint8_t lane = 0;
  uint8_t part = kWhole;
  uint16_t sequence = 0;

  friend bool operator==(const DatagramHeader&, const DatagramHeader&) = default;
};

// The header followed by `payload`, in a buffer of its own.
std::vector<uint8_t> encode_datagram(uint64_t flow_id, uint8_t lane, uint8_t part,
                                     uint16_t sequence, std::span<const uint8_t> payload);

struct ReceivedDatagram {
  DatagramHeader header;
  std::span<const uint8_t> payload;  // points into the decoded datagram
};

// The header and payload of a device's datagram; nothing when it is shorter than the header or
// names a lane or part that does not exist (byte 8 must be one of 00 01 02 10 11 12).
std::optional<ReceivedDatagram> decode_datagram(std::span<const uint8_t> datagram);

// How a local datagram of `size` bytes travels when the connection takes datagrams of at most
// `max_datagram` bytes: whole, as two halves (the first one byte longer when `size` is odd), or
// not at all.
enum class Carry { Whole, Halves, Drop };
Carry plan_carry(size_t size, size_t max_datagram);
// The size of the first half of a split payload.
inline size_t first_half_size(size_t size) { return size - size / 2; }

// The halves of one lane that still wait for their partners.
class PendingHalves {
 public:
  // Joins `payload` with a waiting half of the same sequence and the other part, first half
  // first; without one, keeps it (pushing out the oldest when kPendingHalves already wait).
  std::optional<std::vector<uint8_t>> offer(uint16_t sequence, uint8_t part,
                                            std::vector<uint8_t> payload);
  size_t size() const { return pending_.size(); }

 private:
  struct Half {
    uint16_t sequence;
    uint8_t part;
    std::vector<uint8_t> payload;
  };
  std::deque<Half> pending_;
};

// When a session last carried a datagram: milliseconds since its start, kNothingYet before the
// first one.
using Activity = std::atomic<uint64_t>;
inline constexpr uint64_t kNothingYet = UINT64_MAX;

// Stores the whole milliseconds from `start` to `now` (0 when `now` is earlier).
void note_activity(std::chrono::steady_clock::time_point start, Activity& last_activity,
                   std::chrono::steady_clock::time_point now);

// The limit a session has reached at `now`: `start_limit` while nothing has passed yet,
// `idle_limit` of silence after that; nothing while neither is reached.
std::optional<std::chrono::steady_clock::duration> idle_limit_reached(
    std::chrono::steady_clock::time_point start, uint64_t last_activity,
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration idle_limit,
    std::chrono::steady_clock::duration start_limit);

// How often the idle watch looks: a quarter of the shorter limit, at least 100 ms.
std::chrono::steady_clock::duration idle_watch_period(
    std::chrono::steady_clock::duration idle_limit,
    std::chrono::steady_clock::duration start_limit);

// The end reason of an idle session, naming the limit in whole seconds.
std::string idle_reason(std::chrono::steady_clock::duration limit);

}  // namespace zodazador::udp
