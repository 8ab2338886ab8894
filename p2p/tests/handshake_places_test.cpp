// The places of handshakes in flight, on their own with a clock of the test's.

#include "p2p/src/quic/handshake_places.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace zodazador::p2p::quic {
namespace {

using namespace std::chrono_literals;

TEST(HandshakePlacesTest, CountsPerIpv4AddressAndIpv6Slash64) {
  auto host = [](const char* ip, uint16_t port) {
    return host_of({asio::ip::make_address(ip), port});
  };
  EXPECT_EQ(host("192.0.2.1", 1), host("192.0.2.1", 2));
  EXPECT_NE(host("192.0.2.1", 1), host("192.0.2.2", 1));
  EXPECT_EQ(host("::ffff:192.0.2.1", 1), host("192.0.2.1", 1));
  EXPECT_NE(host("::ffff:192.0.2.1", 1), host("::ffff:192.0.2.2", 1));
  EXPECT_EQ(host("2001:db8:0:1::1", 1), host("2001:db8:0:1:ffff::2", 1));
  EXPECT_NE(host("2001:db8:0:1::1", 1), host("2001:db8:0:2::1", 1));

  HandshakePlaces n(EndpointLimits{}, [] { return uint64_t{0}; });
  auto a = n.groups(Origin::direct({asio::ip::make_address("192.0.2.1"), 1}));
  auto b = n.groups(Origin::direct({asio::ip::make_address("192.0.2.2"), 1}));
  auto a1 = n.add(a), a2 = n.add(a);
  n.add(b);
  EXPECT_EQ(n.total(), 3u);
  EXPECT_EQ(n.of(a.back().key), 2u);
  n.remove(a1);
  n.remove(a2);
  EXPECT_EQ(n.of(a.back().key), 0u);
  EXPECT_EQ(n.of(b.back().key), 1u);
  EXPECT_EQ(n.total(), 1u);
}

// Ids at a relay cost nothing to make: by default one relay connection fills only its part of
// the relayed places, and the relays only their part of the table.
TEST(HandshakePlacesTest, ByDefaultRelaysTakeOnlyPartOfThePlaces) {
  HandshakePlaces places(EndpointLimits{}, [] { return uint64_t{0}; });
  uint32_t next_id = 0;
  auto fresh = [&](std::string_view relay) {
    EndpointId id{};
    ++next_id;
    std::memcpy(id.data(), &next_id, sizeof next_id);
    return places.groups(Origin::through(relay, id));
  };
  // Fresh ids through `relay` until one would take another's place; how many got in.
  auto fill = [&](std::string_view relay) {
    for (size_t in = 0;; ++in) {
      auto g = fresh(relay);
      auto got = places.admit(g);
      if (!got.admitted || got.evict) return in;
      places.add(std::move(g));
    }
  };
  ASSERT_GT(fill("a"), 0u);
  EXPECT_GT(fill("b"), 0u) << "one relay connection took every relayed place";
  for (int n = 0; fill(fmt::format("r{}", n)) > 0; ++n) {
  }
  auto direct =
      places.admit(places.groups(Origin::direct({asio::ip::make_address("192.0.2.1"), 1})));
  EXPECT_TRUE(direct.admitted && !direct.evict) << "the relays took the whole table";
}

// A table of 8 places; each case fills it as listed (oldest first) and asks for one more.
class HandshakePlacesRule : public ::testing::Test {
 protected:
  HandshakePlacesRule() {
    limits.max_handshakes = 8;
    limits.max_handshakes_per_host = 4;
    limits.max_handshakes_per_56 = 6;
    limits.max_handshakes_per_48 = 7;
    limits.max_relayed_handshakes = 6;
    limits.max_handshakes_per_relay = 4;
    limits.round_trip_floor = 10ms;
    limits.round_trip_cap = 1s;
    limits.handshake_answer_due = 2;
    limits.handshake_answer_hold = 3;
  }
  // The answer due and the answer hold of a place whose peer's round trip is `rtt`.
  uint64_t due(std::chrono::nanoseconds rtt = kRtt) const {
    return uint64_t(limits.handshake_answer_due * double(rtt.count()));
  }
  uint64_t hold(std::chrono::nanoseconds rtt = kRtt) const {
    return uint64_t(limits.handshake_answer_hold * double(rtt.count()));
  }
  static asio::ip::udp::endpoint at(const std::string& ip) {
    return {asio::ip::make_address(ip), 1};
  }
  static Places::Groups direct(const HandshakePlaces& places, const std::string& ip) {
    return places.groups(Origin::direct(at(ip)));
  }
  static EndpointId id(uint8_t n) {
    EndpointId i{};
    i[0] = n;
    return i;
  }
  // Where a peer named "4:address", "6:address" or "r:relay:id" counts.
  static Places::Groups groups(const HandshakePlaces& places, const std::string& who) {
    if (who[0] == 'r')
      return places.groups(
          Origin::through(who.substr(2, 1), id(uint8_t(std::stoi(who.substr(4))))));
    return direct(places, who.substr(2));
  }

  // The round trip of the places these tests take, but where a test says otherwise.
  static constexpr std::chrono::nanoseconds kRtt = 100ms;

  EndpointLimits limits;
  uint64_t now = 5'000'000'000;
};

TEST_F(HandshakePlacesRule, ANewcomerDrawsAPlaceOfAGroupThatHoldsEnoughMoreOrNone) {
  struct Case {
    const char* name;
    std::vector<std::string> held;  // "4:addr", "6:addr" or "r:relay:id"
    std::string newcomer;
    std::set<size_t> may_go;  // indices into held, each drawn at some time; empty: none goes
    bool admitted;
    bool no_room = false;  // the endpoint has no room left, whatever the table holds
  };
  const std::vector<Case> cases = {
      {"room left", {"4:10.0.0.1"}, "4:10.0.0.2", {}, true},
      {"a host's share bites only once a place must be taken: with room left, nobody's goes",
       {"4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1"},
       "4:10.0.0.1",
       {},
       true},
      {"then a host over its share gives its own newcomer its oldest",
       {"4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1"},
       "4:10.0.0.1",
       {0},
       true,
       true},
      {"and another's newcomer takes from it",
       {"4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1",
        "4:10.0.0.1", "4:10.0.0.2"},
       "4:10.0.0.2",
       {0, 2, 3, 4, 5, 6},
       true},
      {"a full table: a newcomer holding none draws from every group holding some",
       {"4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.2", "4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.3",
        "4:10.0.0.2", "4:10.0.0.3"},
       "4:10.0.0.9",
       {0, 1, 2, 3, 4, 5, 6, 7},
       true},
      {"a newcomer holding one draws only from groups holding three or more",
       {"4:10.0.0.9", "4:10.0.0.2", "4:10.0.0.2", "4:10.0.0.3", "4:10.0.0.2", "4:10.0.0.3",
        "4:10.0.0.2", "4:10.0.0.4"},
       "4:10.0.0.9",
       {1, 2, 4, 6},
       true},
      {"groups one apart would only trade places: busy, its own host is not full",
       {"4:10.0.0.9", "4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.2", "4:10.0.0.3", "4:10.0.0.3",
        "4:10.0.0.4", "4:10.0.0.9"},
       "4:10.0.0.9",
       {},
       false},
      {"a full host in a full table gives its own newcomer its oldest",
       {"4:10.0.0.9", "4:10.0.0.1", "4:10.0.0.9", "4:10.0.0.2", "4:10.0.0.9", "4:10.0.0.3",
        "4:10.0.0.9", "4:10.0.0.4"},
       "4:10.0.0.9",
       {0},
       true},
      {"many /64s of one /48 count as one heavy group",
       {"4:10.0.0.9", "4:10.0.0.2", "6:2001:db8:0:1::1", "6:2001:db8:0:2::1", "6:2001:db8:0:3::1",
        "6:2001:db8:0:4::1", "6:2001:db8:0:5::1", "6:2001:db8:0:6::1"},
       "4:10.0.0.9",
       {2, 3, 4, 5, 6, 7},
       true},
      {"a full /56 shares among its /64s once a place must be taken",
       {"6:2001:db8:0:1::1", "6:2001:db8:0:1::1", "6:2001:db8:0:2::1", "6:2001:db8:0:2::1",
        "6:2001:db8:0:2::1", "6:2001:db8:0:4::1"},
       "6:2001:db8:0:4::1",
       {2, 3, 4},
       true,
       true},
      {"a full /48 the same, by its /56s",
       {"6:2001:db8:0:1::1", "6:2001:db8:0:101::1", "6:2001:db8:0:101::1", "6:2001:db8:0:102::1",
        "6:2001:db8:0:201::1", "6:2001:db8:0:201::1", "6:2001:db8:0:201::1"},
       "6:2001:db8:0:2::1",
       {1, 2, 3, 4, 5, 6},
       true,
       true},
      {"a relayed sender at its share, its relay connection's part full: its own oldest",
       {"r:a:2", "r:a:2", "r:a:2", "r:a:2", "4:10.0.0.1"},
       "r:a:2",
       {0},
       true},
      {"a relay connection's budget is its own to churn",
       {"r:a:1", "r:a:2", "r:a:3", "r:a:4", "4:10.0.0.1"},
       "r:a:5",
       {0, 1, 2, 3},
       true},
      {"relays take only their share",
       {"r:a:1", "r:b:2", "r:a:3", "r:b:4", "r:a:5", "r:b:6"},
       "r:c:7",
       {0, 1, 2, 3, 4, 5},
       true},
      {"a direct newcomer draws from the relayed places while relays hold more",
       {"r:a:1", "r:a:2", "r:b:3", "r:b:4", "r:b:5", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.2"},
       "4:10.0.0.9",
       {0, 1, 2, 3, 4},
       true},
      {"but from the direct ones while relays hold about as many",
       {"r:a:1", "r:a:2", "r:b:3", "r:b:4", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.2"},
       "4:10.0.0.9",
       {4, 5, 6, 7},
       true},
      {"a relayed newcomer draws from the direct places while relays hold less",
       {"4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.2", "4:10.0.0.3", "r:a:1",
        "r:a:2"},
       "r:b:1",
       {0, 1, 2, 3, 4, 5},
       true},
      {"with no room left, a newcomer holding none takes a place although the table has room",
       {"4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.2"},
       "4:10.0.0.9",
       {0, 1, 2},
       true,
       true},
      {"but one holding one only from a group holding three or more",
       {"4:10.0.0.2", "4:10.0.0.9", "4:10.0.0.2"},
       "4:10.0.0.9",
       {},
       false,
       true},
  };
  for (const auto& c : cases) {
    std::set<size_t> drawn;
    for (uint64_t seed = 1; seed <= 200; ++seed) {
      HandshakePlaces places(
          limits, [&] { return now; }, seed);
      std::vector<uint64_t> ids;
      for (const auto& h : c.held) ids.push_back(places.add(groups(places, h), kRtt));
      now += due();  // first packets never followed up, past their answer due
      auto got = places.admit(groups(places, c.newcomer), c.no_room);
      ASSERT_EQ(got.admitted, c.admitted) << c.name;
      if (!got.evict) {
        EXPECT_TRUE(c.may_go.empty()) << c.name;
        continue;
      }
      auto i = size_t(std::find(ids.begin(), ids.end(), *got.evict) - ids.begin());
      EXPECT_TRUE(c.may_go.contains(i)) << c.name << ": " << i;
      drawn.insert(i);
    }
    EXPECT_EQ(drawn, c.may_go) << c.name;
  }
}

TEST_F(HandshakePlacesRule, APlaceWhosePeerAnsweredStaysForTheHold) {
  HandshakePlaces places(
      limits, [&] { return now; }, 7);
  std::vector<uint64_t> held;
  for (int i = 1; i <= 8; ++i)
    held.push_back(places.add(direct(places, fmt::format("10.0.0.{}", i)), kRtt));
  now += due();
  for (size_t i = 1; i < held.size(); ++i) places.answered(held[i]);
  const auto newcomer = direct(places, "10.0.0.9");
  for (int draw = 0; draw < 50; ++draw) EXPECT_EQ(places.admit(newcomer).evict, held[0]);
  places.remove(held[0]);
  const auto unanswered = places.add(direct(places, "10.0.0.10"), kRtt);
  now += hold() - 1'000'000;  // within the hold: the answered ones are all kept
  places.progress(held[1]);
  for (int draw = 0; draw < 50; ++draw) EXPECT_EQ(places.admit(newcomer).evict, unanswered);
  places.remove(unanswered);
  places.add(direct(places, "10.0.0.10"), kRtt);
  now += 2'000'000;  // the hold is over: the one that spoke a moment ago goes last
  std::set<uint64_t> drawn;
  for (int draw = 0; draw < 200; ++draw) drawn.insert(*places.admit(newcomer).evict);
  EXPECT_FALSE(drawn.contains(held[1]));
  EXPECT_TRUE(drawn.contains(held[2]));
}

// How long a place is protected, in its own peer's round trips: a place of one host under
// pressure (a share of one, and every place taken) against its host's newcomer, which may take
// it only once its protection is over. Unanswered, for the answer due from its taking; answered,
// for the answer hold from its first answer, however late within its due that came.
TEST_F(HandshakePlacesRule, AProtectionLastsItsPeersOwnRoundTrips) {
  limits.max_handshakes_per_host = 1;
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> measured;  // none: it came without a Retry
    std::chrono::nanoseconds counted;                  // the round trip its protection counts
    std::optional<double> answers_at;                  // in round trips after its taking
  };
  const std::vector<Case> cases = {
      {"a device 150 ms away each way that never answers", 300ms, 300ms, std::nullopt},
      {"the same device, answering a round trip after its taking", 300ms, 300ms, 1.0},
      {"answering just before its due: its hold runs from the answer", 300ms, 300ms, 1.99},
      {"a device 250 ms away each way", 500ms, 500ms, 1.99},
      {"a neighbour next door counts the floor", 1ms, 10ms, std::nullopt},
      {"and answering at once", 1ms, 10ms, 0.0},
      {"a peer that seems farther than the cap counts the cap", 5s, 1s, 1.5},
      {"one without a Retry counts QUIC's first guess", std::nullopt, 333ms, 1.0},
  };
  for (const auto& c : cases) {
    HandshakePlaces places(
        limits, [&] { return now; }, 3);
    const auto host = direct(places, "10.0.0.1");
    const uint64_t taken = now;
    const auto place = places.add(host, c.measured);
    const uint64_t rtt = uint64_t(c.counted.count());
    // From when it is looked at to the last moment it is protected; it may go the next.
    uint64_t first = taken;
    uint64_t last = taken + 2 * rtt - 1;
    if (c.answers_at) {
      now = first = taken + uint64_t(*c.answers_at * double(rtt));
      places.answered(place);
      last = now + 3 * rtt - 1;
    }
    for (uint64_t at : {first, (first + last) / 2, last}) {
      now = at;
      const auto got = places.admit(host, true);
      EXPECT_FALSE(got.admitted) << c.name << ": taken at " << (at - taken) / 1'000 << " us";
    }
    now = last + 1;
    const auto got = places.admit(host, true);
    EXPECT_TRUE(got.admitted && got.evict == place) << c.name << ": still kept";
  }
}

// A neighbour behind the devices' own address answers each handshake it holds there, then sends
// the rest of its last flight a byte at a time, each byte news. Once every place is taken, a
// device of that address is refused only until the hold from the neighbour's first answers is
// over, then takes the place that has gone longest without news.
TEST_F(HandshakePlacesRule, BytesAfterTheFirstAnswerDoNotRenewItsHold) {
  HandshakePlaces places(
      limits, [&] { return now; }, 3);
  const auto host = direct(places, "10.0.0.1");
  std::vector<uint64_t> neighbour;
  for (int i = 0; i < 4; ++i) {
    neighbour.push_back(places.add(host, kRtt));
    places.answered(neighbour.back());
  }
  const uint64_t answered_at = now;
  const uint64_t step = hold() / 10;
  for (int byte = 1;; ++byte) {
    now = answered_at + byte * step;
    // One byte from each, the first of them a moment before the others.
    for (size_t i = 0; i < neighbour.size(); ++i) {
      now += i;
      places.answered(neighbour[i]);
    }
    auto got = places.admit(host, true);
    if (now < answered_at + hold()) {
      ASSERT_FALSE(got.admitted) << "byte " << byte;
      continue;
    }
    ASSERT_TRUE(got.admitted && got.evict) << "the bytes held the places at byte " << byte;
    EXPECT_EQ(*got.evict, neighbour[0]);
    break;
  }
}

// A neighbour behind a device's own address fills the address's places with first packets it
// never follows up, and every place is taken. A device of that address still gets a place: the
// one longest without news. Until the device answers, the neighbour takes it back only by
// sending a host's worth of first packets; once it answers, not before it stalls. (Without an
// answer due: that has its own test.)
TEST_F(HandshakePlacesRule, WithinAFullHostTheHandshakeLongestWithoutNewsGoes) {
  limits.handshake_answer_due = 0;
  HandshakePlaces places(
      limits, [&] { return now; }, 3);
  const auto host = direct(places, "10.0.0.1");
  std::vector<uint64_t> neighbour;
  for (int i = 0; i < 4; ++i) {
    neighbour.push_back(places.add(host, kRtt));
    now += 1'000'000;
  }
  places.progress(neighbour[0]);  // its client sent more since: the newest news of them all
  auto got = places.admit(host, true);
  ASSERT_TRUE(got.admitted && got.evict);
  EXPECT_EQ(*got.evict, neighbour[1]);
  places.remove(*got.evict);
  const auto device = places.add(host, kRtt);
  now += 1'000'000;
  for (auto next : {neighbour[2], neighbour[3], neighbour[0]}) {
    auto in = places.admit(host, true);
    ASSERT_TRUE(in.evict);
    EXPECT_EQ(*in.evict, next);
    places.remove(*in.evict);
    neighbour.push_back(places.add(host, kRtt));
    now += 1'000'000;
  }
  EXPECT_EQ(places.admit(host, true).evict, device) << "a host's worth of first packets took it";

  places.answered(device);
  const uint64_t answered_at = now;
  while (now + 10'000'000 < answered_at + hold()) {
    now += 10'000'000;
    auto in = places.admit(host, true);
    ASSERT_TRUE(in.evict);
    EXPECT_NE(*in.evict, device);
    places.remove(*in.evict);
    places.add(host, kRtt);
  }
  now = answered_at + hold();  // the device went quiet for its hold
  EXPECT_EQ(places.admit(host, true).evict, device);
}

// A neighbour behind the devices' own address holds its host's places with handshakes it answers
// at once, and dials again the moment one is taken, and every place is taken. A device takes a
// place whose hold is over; the neighbour's re-dials take the others, each answered and held
// within a millisecond, so the device's place, yet to be answered while its answer crosses the
// round trip, is soon the only one of the host that has no protection of its own. It keeps its
// place until its answer is due, however far the device is.
TEST_F(HandshakePlacesRule, ADevicesPlaceWaitsForItsAnswerUntilItIsDue) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds rtt;                            // the device's
    std::optional<std::chrono::milliseconds> answers_after;  // none: never
  };
  const Case cases[] = {
      {"the device never answers", kRtt, std::nullopt},
      {"the device answers within its due", kRtt, 150ms},
      {"a device 150 ms away each way never answers", 300ms, std::nullopt},
      {"a device 150 ms away each way answers a round trip on", 300ms, 320ms},
  };
  // The neighbour seems as far as it may: its holds outlast everything here.
  const std::chrono::nanoseconds far = limits.round_trip_cap;
  for (const auto& c : cases) {
    HandshakePlaces places(
        limits, [&] { return now; }, 3);
    const auto host = direct(places, "10.0.0.1");
    for (int i = 0; i < 4; ++i) {
      places.answered(places.add(host, far));
      now += 1'000'000;
    }
    now += hold(far);  // holds over
    auto in = places.admit(host, true);
    ASSERT_TRUE(in.evict) << c.name;
    places.remove(*in.evict);
    const auto device = places.add(host, c.rtt);
    const uint64_t device_at = now;
    // The neighbour's re-dials: each takes a place whose hold is over and answers at once.
    for (int redial = 0; redial < 3; ++redial) {
      now += 1'000'000;
      auto got = places.admit(host, true);
      ASSERT_TRUE(got.evict) << c.name << ": re-dial " << redial;
      ASSERT_NE(*got.evict, device) << c.name << ": re-dial " << redial;
      places.remove(*got.evict);
      auto neighbour = places.add(host, far);
      now += 500'000;
      places.answered(neighbour);
    }
    // Now every other place of the host is held: the re-dials are refused until the due.
    bool answered = false;
    for (; now < device_at + 2 * due(c.rtt); now += 10'000'000) {
      if (c.answers_after && !answered &&
          now >= device_at + std::chrono::nanoseconds(*c.answers_after).count()) {
        places.answered(device);
        answered = true;
      }
      auto got = places.admit(host, true);
      if (now < device_at + due(c.rtt) || answered) {
        EXPECT_FALSE(got.evict) << c.name << ": the device's place went at "
                                << (now - device_at) / 1'000'000 << " ms";
        EXPECT_FALSE(got.admitted) << c.name;
        continue;
      }
      ASSERT_TRUE(got.admitted && got.evict) << c.name << ": kept past its due";
      EXPECT_EQ(*got.evict, device) << c.name;
      break;
    }
  }
}

// A host whose places all answered and still make progress is its own limit once every place
// is taken; while places are free, its newcomer takes one of those.
TEST_F(HandshakePlacesRule, AFullHostOfAnsweringHandshakesIsBusyOnceEveryPlaceIsTaken) {
  HandshakePlaces places(
      limits, [&] { return now; }, 3);
  const auto host = direct(places, "10.0.0.1");
  for (int i = 0; i < 4; ++i) places.answered(places.add(host, kRtt));
  auto got = places.admit(host, true);
  EXPECT_FALSE(got.admitted);
  EXPECT_FALSE(got.evict);
  got = places.admit(host);
  EXPECT_TRUE(got.admitted);
  EXPECT_FALSE(got.evict);
}

// A neighbour behind the devices' own address keeps more than its share of places protected all
// the time: first packets it never follows up, faster than their answer due, or handshakes it
// answers once and dials again as each hold ends. Its share bites only once every place is
// taken: a device of that address gets a free place until then, and the neighbour's oldest
// unprotected one after. The device keeps it through its round trip and its hold.
TEST_F(HandshakePlacesRule, ANeighboursShareBitesOnlyOnceEveryPlaceIsTaken) {
  limits.max_handshakes = 32;
  struct Case {
    const char* name;
    bool answers;  // the neighbour answers each handshake at once, and dials again at its hold
  };
  const Case cases[] = {
      {"first packets never followed up, twice the share in each answer due", false},
      {"handshakes answered once, each dialled again as its hold ends", true},
  };
  // The neighbour is next door: it counts the floor. The devices are 150 ms away each way.
  const std::chrono::nanoseconds near = limits.round_trip_floor;
  const uint64_t device = std::chrono::nanoseconds(300ms).count();
  const uint64_t step = due(near) / 8;
  for (const auto& c : cases) {
    HandshakePlaces places(
        limits, [&] { return now; }, 5);
    const auto host = direct(places, "10.0.0.1");
    // When each of the neighbour's dials is due: its share of them, each again as its hold ends
    // (a refused one at the next step); or one after another, twice its share in each due.
    std::vector<uint64_t> dials(c.answers ? limits.max_handshakes_per_host : 1, now);
    const uint64_t began = now;
    size_t devices = 0;
    std::optional<uint64_t> in_flight;  // the device's place, while its handshake runs
    uint64_t device_at = 0;
    for (; now < began + 40 * device; now += step) {
      for (auto& next : dials) {
        if (now < next) continue;
        auto got = places.admit(host);
        ASSERT_TRUE(!got.evict || got.evict != in_flight)
            << c.name << ": the neighbour took the device's place";
        if (!got.admitted) {
          next = now + step;
          continue;
        }
        if (got.evict) places.remove(*got.evict);
        auto p = places.add(host, near);
        if (c.answers) places.answered(p);
        next = now + (c.answers ? hold(near) : step);
      }
      // A device of the address every 4 of its round trips: it answers a round trip after its
      // taking, and its handshake ends a round trip after that.
      if (in_flight && now >= device_at + 2 * device) {
        places.remove(*in_flight);
        in_flight.reset();
      } else if (in_flight && now >= device_at + device) {
        places.answered(*in_flight);
      }
      if (!in_flight && now >= began + 4 * devices * device) {
        auto got = places.admit(host);
        ASSERT_TRUE(got.admitted) << c.name << ": device " << devices << " refused after "
                                  << (now - began) / 1'000'000 << " ms";
        if (got.evict) places.remove(*got.evict);
        in_flight = places.add(host, std::chrono::nanoseconds(device));
        device_at = now;
        ++devices;
      }
    }
    EXPECT_EQ(places.total(), limits.max_handshakes) << c.name << ": the table never filled";
    EXPECT_EQ(devices, 10u) << c.name;
  }
}

// A flood from several hosts at their shares fills the table or a relay connection's part, and
// keeps every place it holds protected. Held (each handshake answered once and dialled again as
// its hold ends), a fresh device's newcomer takes one of them, one that has gone long without
// news; unanswered (first packets it never follows up, within their due), none, for a device's
// own handshake is unanswered while its answer is on the way. A newcomer of the flood's own hosts
// takes neither.
TEST_F(HandshakePlacesRule, AFloodThatKeepsEveryPlaceHeldGivesWayToAFreshDevice) {
  limits.max_handshakes_per_host = 2;
  struct Case {
    const char* name;
    std::vector<std::string> flood;  // "4:addr" or "r:relay:id", each a place, oldest first
    bool answered;
    std::string device;
    std::string flooder;  // a newcomer of the flood's own
  };
  const std::vector<std::string> table = {"4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.3", "4:10.0.0.4",
                                          "4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.3", "4:10.0.0.4"};
  const std::vector<std::string> relay_part = {"r:a:1", "r:a:2", "r:a:1", "r:a:2"};
  const std::vector<Case> cases = {
      {"the whole table, held", table, true, "4:10.0.0.9", "4:10.0.0.1"},
      {"a relay connection's part, held", relay_part, true, "r:a:9", "r:a:2"},
      {"the whole table, unanswered", table, false, "4:10.0.0.9", "4:10.0.0.1"},
      {"a relay connection's part, unanswered", relay_part, false, "r:a:9", "r:a:2"},
  };
  for (const auto& c : cases) {
    std::set<size_t> drawn;
    for (uint64_t seed = 1; seed <= 50; ++seed) {
      HandshakePlaces places(
          limits, [&] { return now; }, seed);
      std::vector<uint64_t> ids;
      const uint64_t began = now;
      for (const auto& f : c.flood) {
        ids.push_back(places.add(groups(places, f), kRtt));
        if (c.answered) places.answered(ids.back());
        now += 1'000'000;
      }
      now = began + (c.answered ? hold() : due()) - 1'000'000;  // the first one's ends in a moment
      EXPECT_FALSE(places.admit(groups(places, c.flooder)).admitted) << c.name;
      auto got = places.admit(groups(places, c.device));
      if (!c.answered) {
        EXPECT_FALSE(got.admitted) << c.name;
        continue;
      }
      ASSERT_TRUE(got.admitted && got.evict) << c.name;
      drawn.insert(size_t(std::find(ids.begin(), ids.end(), *got.evict) - ids.begin()));
    }
    if (!c.answered) continue;
    // The oldest of a sample: mostly the flood's oldest, never one of its youngest.
    EXPECT_TRUE(drawn.contains(0)) << c.name;
    EXPECT_LT(*drawn.rbegin(), c.flood.size() / 2) << c.name;
  }
}

// Every endpoint's table draws a sequence of its own: one shared by all would let a sender
// foresee which place goes next.
TEST_F(HandshakePlacesRule, TablesWithoutASeedOfTheirOwnDrawApart) {
  limits.handshake_answer_due = 0;  // places of no age may go
  auto draws = [&] {
    HandshakePlaces places(limits, [&] { return now; });
    for (int i = 1; i <= 8; ++i) places.add(direct(places, fmt::format("10.0.0.{}", i)));
    const auto newcomer = direct(places, "10.0.0.9");
    std::vector<std::optional<uint64_t>> out;
    for (int draw = 0; draw < 16; ++draw) out.push_back(places.admit(newcomer).evict);
    return out;
  };
  EXPECT_NE(draws(), draws());
}

// A flood from more groups than the table has places: each newcomer holds none and draws a
// place. Strictly oldest first, a place would last exactly as many arrivals as the table holds,
// whatever the rate; drawn as the oldest of a random sample, how long it lasts is not known to
// the sender.
TEST_F(HandshakePlacesRule, NoArrivalRateTakesAGivenPlaceAtAKnownTime) {
  limits.max_handshakes = 256;
  limits.handshake_answer_due = 0;  // the draw alone
  std::set<int> lasted;
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    HandshakePlaces places(
        limits, [&] { return now; }, seed);
    for (int i = 1; i <= 255; ++i) {
      now += 1'000'000;
      places.add(direct(places, fmt::format("10.1.{}.{}", i / 200, i % 200)));
    }
    now += 1'000'000;
    auto device = places.add(direct(places, "10.0.0.1"));
    int arrivals = 0;
    bool gone = false;
    for (; arrivals < 1000 && !gone; ++arrivals) {
      now += 1'000'000;
      auto from = direct(places, fmt::format("10.2.{}.{}", arrivals / 200, arrivals % 200));
      auto got = places.admit(from);
      ASSERT_TRUE(got.admitted && got.evict);
      gone = *got.evict == device;
      places.remove(*got.evict);
      places.add(std::move(from));
    }
    lasted.insert(arrivals);
  }
  EXPECT_GT(lasted.size(), 5u);  // not one fixed time
}

// Thousands of addresses each hold a handshake place they never follow up, and fresh ones keep
// coming, so every newcomer makes room by a draw across the whole table. A device's handshake
// that came a moment ago, whose client has yet to answer, is not what goes: the flood's older
// places are.
TEST_F(HandshakePlacesRule, AFloodFromManyAddressesTakesItsOlderPlacesNotAFreshDevices) {
  limits.max_handshakes = 256;
  limits.handshake_answer_due = 0;  // the draw alone, not the due
  HandshakePlaces places(
      limits, [&] { return now; }, 7);
  int next_address = 0;
  auto fresh = [&] {
    ++next_address;
    now += 1'000'000;
    return direct(places, fmt::format("10.{}.{}.1", next_address / 256, next_address % 256));
  };
  for (size_t i = 0; i < limits.max_handshakes - 10; ++i) places.add(fresh());
  std::set<uint64_t> devices;
  for (int d = 0; d < 10; ++d) devices.insert(places.add(fresh()));
  for (int i = 0; i < 100; ++i) {
    auto from = fresh();
    auto got = places.admit(from);
    ASSERT_TRUE(got.admitted && got.evict) << i;
    EXPECT_FALSE(devices.contains(*got.evict))
        << "a fresh device's handshake went at arrival " << i;
    places.remove(*got.evict);
    places.add(std::move(from));
  }
}

}  // namespace
}  // namespace zodazador::p2p::quic
