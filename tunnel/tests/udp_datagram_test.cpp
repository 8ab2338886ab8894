/*
 * Tests datagram framing and the arithmetic around it. The 11-byte header holds an 8-byte flow id,
 * a byte with the lane in the high nibble and the part in the low nibble, and a 2-byte sequence,
 * all big-endian. plan_carry and first_half_size choose between whole, halves and drop for a given
 * maximum datagram size. PendingHalves pairs halves by sequence in a bounded buffer. The activity
 * and idle helpers turn clock readings into millisecond counts and idle decisions.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "tunnel/src/udp/datagram.hpp"

namespace zodazador::udp {
namespace {

using namespace std::chrono_literals;

// Gives n bytes counting up from first, wrapping at 256.
std::vector<uint8_t> bytes_of(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(UdpDatagram, HeaderIsElevenBytesBigEndian) {
  std::vector<uint8_t> payload = {0xaa, 0xbb};
  auto d = encode_datagram(0x0102030405060708ull, 1, kSecondHalf, 0xfffe, payload);
  // Byte 8 is 0x12: lane 1 in the high nibble and kSecondHalf, which is 2, in the low nibble.
  EXPECT_EQ(d, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0x12, 0xff, 0xfe, 0xaa, 0xbb}));
  auto r = decode_datagram(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header, (DatagramHeader{0x0102030405060708ull, 1, kSecondHalf, 0xfffe}));
  EXPECT_EQ(std::vector<uint8_t>(r->payload.begin(), r->payload.end()), payload);
}

TEST(UdpDatagram, DecodeKeepsOnlyRealLanesAndParts) {
  struct Case {
    size_t size;
    uint8_t lane_part;
    bool used;
  } cases[] = {
      {10, 0x00, false},  // shorter than the header
      {11, 0x00, true},   // empty payload, lane 0, whole
      {11, 0x01, true},  {11, 0x02, true},  {11, 0x10, true},  {11, 0x11, true},  {11, 0x12, true},
      {11, 0x03, false}, {11, 0x13, false}, {11, 0x20, false}, {11, 0xf0, false}, {11, 0x0f, false},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> d(c.size, 0);
    // Only the lane and part byte is set; the flow id and sequence stay zero.
    if (c.size > 8) d[8] = c.lane_part;
    auto r = decode_datagram(d);
    EXPECT_EQ(r.has_value(), c.used) << "size " << c.size << " byte " << int(c.lane_part);
    if (r) {
      EXPECT_EQ(r->header.lane, c.lane_part >> 4);
      EXPECT_EQ(r->header.part, c.lane_part & 0x0f);
      EXPECT_TRUE(r->payload.empty());
    }
  }
}

TEST(UdpDatagram, CarryAtMaximumDatagramSize1200) {
  struct Case {
    size_t size;
    Carry carry;
  } cases[] = {
      {0, Carry::Whole},     {1189, Carry::Whole}, {1190, Carry::Halves}, {2377, Carry::Halves},
      {2378, Carry::Halves}, {2379, Carry::Drop},  {65535, Carry::Drop},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_carry(c.size, 1200), c.carry) << c.size;
  EXPECT_EQ(first_half_size(2378) + kHeaderBytes, 1200u);
  // An odd size gives the first half the extra byte: 1191 splits into 596 and 595.
  EXPECT_EQ(first_half_size(1191), 596u);
  EXPECT_EQ(1191 - first_half_size(1191), 595u);
  // A connection that takes no datagrams (size 0) or only tiny ones carries nothing.
  EXPECT_EQ(plan_carry(0, 0), Carry::Drop);
  // A maximum below the 11-byte header cannot carry even an empty payload.
  EXPECT_EQ(plan_carry(0, 10), Carry::Drop);
  EXPECT_EQ(plan_carry(0, 11), Carry::Whole);
}

TEST(UdpDatagram, HalvesJoinInOrderWhicheverArrivesFirst) {
  auto whole = bytes_of(1191);
  auto h = first_half_size(whole.size());
  std::vector<uint8_t> first(whole.begin(), whole.begin() + h),
      second(whole.begin() + h, whole.end());
  for (bool second_first : {false, true}) {
    PendingHalves p;
    auto a = second_first ? p.offer(9, kSecondHalf, second) : p.offer(9, kFirstHalf, first);
    EXPECT_FALSE(a);
    auto b = second_first ? p.offer(9, kFirstHalf, first) : p.offer(9, kSecondHalf, second);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, whole);
    EXPECT_EQ(p.size(), 0u);
  }
}

TEST(UdpDatagram, HalvesOfOtherSequencesOrTheSamePartDoNotJoin) {
  PendingHalves p;
  // After these offers, three halves wait: seq 1 with {1}, seq 2 with {2} and seq 1 with {3}. The
  // {4} half then joins {1}, the oldest, and {3} is left waiting.
  EXPECT_FALSE(p.offer(1, kFirstHalf, {1}));
  EXPECT_FALSE(p.offer(2, kSecondHalf, {2}));  // other sequence
  EXPECT_FALSE(p.offer(1, kFirstHalf, {3}));   // same part again
  EXPECT_EQ(p.size(), 3u);
  // The oldest half with the sequence and the other part is the partner.
  auto joined = p.offer(1, kSecondHalf, {4});
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (std::vector<uint8_t>{1, 4}));
}

TEST(UdpDatagram, FifthUnmatchedHalfPushesOutTheOldest) {
  PendingHalves p;
  // After five first halves the buffer holds kPendingHalves of them, because seq 0 has been pushed
  // out.
  for (uint16_t s = 0; s < 5; ++s) EXPECT_FALSE(p.offer(s, kFirstHalf, {uint8_t(s)}));
  EXPECT_EQ(p.size(), kPendingHalves);
  // The partner of the pushed-out half 0 is kept as a new pending half, pushing out half 1.
  EXPECT_FALSE(p.offer(0, kSecondHalf, {100}));
  EXPECT_EQ(p.size(), kPendingHalves);
  EXPECT_FALSE(p.offer(1, kSecondHalf, {101}));
  // Halves 2 to 4 are still there.
  auto joined = p.offer(4, kSecondHalf, {104});
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, (std::vector<uint8_t>{4, 104}));
}

TEST(UdpDatagram, ActivityIsWholeMillisecondsSinceStart) {
  // Starting 1000 s past the epoch lets start - 1s stay a valid time point.
  auto start = std::chrono::steady_clock::time_point{} + 1000s;
  Activity a{kNothingYet};
  // 2.999999 s is cut down to 2000 ms. A time before start is recorded as 0.
  note_activity(start, a, start + 2s + 999999ns);
  EXPECT_EQ(a.load(), 2000u);
  note_activity(start, a, start - 1s);
  EXPECT_EQ(a.load(), 0u);
}

TEST(UdpDatagram, IdleLimits) {
  auto start = std::chrono::steady_clock::time_point{} + 1000s;
  auto reached = [&](uint64_t last, std::chrono::milliseconds at) {
    // last is in milliseconds since start. kNothingYet is checked against the 120 s limit from
    // start; any other value is checked against 30 s after it. For example, last 5000 at 35 s is
    // 30 s of silence.
    return idle_limit_reached(start, last, start + at, 30s, 120s);
  };
  EXPECT_FALSE(reached(kNothingYet, 119999ms));
  EXPECT_EQ(reached(kNothingYet, 120s), std::optional<std::chrono::steady_clock::duration>(120s));
  EXPECT_FALSE(reached(5000, 34999ms));
  EXPECT_EQ(reached(5000, 35s), std::optional<std::chrono::steady_clock::duration>(30s));
  // Activity noted after the watch read the clock counts as no silence.
  EXPECT_FALSE(reached(50000, 40s));
  EXPECT_EQ(idle_watch_period(30s, 120s), 7500ms);
  // 30 s gives a period of 7500 ms, while 200 ms gives 100 ms rather than a quarter of it.
  EXPECT_EQ(idle_watch_period(200ms, 120s), 100ms);
  EXPECT_EQ(idle_reason(120s),
            "hp_idle: the High Performance session passed nothing for 120 s; the agent ended it");
}

}  // namespace
}  // namespace zodazador::udp
