// The places of accepted connections, on their own with a clock of the test's.

#include "p2p/src/quic/connection_places.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

namespace zodazador::p2p::quic {
namespace {

using namespace std::chrono_literals;

class ConnectionPlacesRule : public ::testing::Test {
 protected:
  static Origin at(const std::string& ip) {
    return Origin::direct({asio::ip::make_address(ip), 1});
  }
  static EndpointId key(uint8_t n) {
    EndpointId k{};
    k[0] = n;
    return k;
  }
  // A connection that came in a moment after the one before it.
  uint64_t add(const std::string& ip, uint8_t k) {
    now += 1'000'000;
    return places.add(at(ip), key(k), kRtt);
  }
  uint64_t add_paid(const std::string& ip, uint8_t k) {
    auto p = add(ip, k);
    places.paid(p);
    return p;
  }
  uint64_t grace() const { return std::chrono::nanoseconds(limits.first_stream_grace).count(); }
  // When the first stream of a connection whose round trip is `rtt` is due, after its admission.
  uint64_t due(std::chrono::nanoseconds rtt = kRtt) const {
    return uint64_t(limits.first_stream_due * double(rtt.count()));
  }
  // The passless connections' passes are no longer on their way.
  void settle() { now += grace(); }

  // The round trip the connections here measured, but where a test says otherwise.
  static constexpr std::chrono::nanoseconds kRtt = 100ms;

  EndpointLimits limits = [] {
    EndpointLimits l;
    l.round_trip_floor = 10ms;
    l.round_trip_cap = 1s;
    l.first_stream_due = 2;
    l.max_connections = 16;
    l.max_connections_per_key = 3;
    l.max_connections_per_host = 4;
    l.max_connections_per_56 = 8;
    l.max_connections_per_48 = 8;
    l.max_passless_per_host = 2;
    l.max_passless_per_56 = 4;
    l.max_passless_per_48 = 4;
    return l;
  }();
  uint64_t now = 5'000'000'000;
  std::set<uint64_t> busy;  // connections with a stream in use
  // When a connection's peer opened its first stream; a busy one not named here: just now.
  std::map<uint64_t, uint64_t> first_stream;
  ConnectionPlaces::Streams streams(uint64_t p) const {
    ConnectionPlaces::Streams s;
    s.in_use = busy.contains(p);
    if (auto it = first_stream.find(p); it != first_stream.end())
      s.first_opened = it->second;
    else if (s.in_use)
      s.first_opened = now;
    return s;
  }
  ConnectionPlaces::Clock clock = [this] { return now; };
  ConnectionPlaces::StreamsOf streams_of = [this](uint64_t p) { return streams(p); };
  ConnectionPlaces places{limits, clock, streams_of, 11};
};

// One key with a valid pass dials again and again from one address: it holds no more than its
// cap, each newcomer of that key taking the place of one of its own with no stream in use, a
// passless one first, then the oldest; with every one busy, the newcomer is refused.
TEST_F(ConnectionPlacesRule, AKeyAtItsCapGivesUpItsOwnIdlePlaces) {
  auto first = add_paid("10.0.0.1", 1);
  auto second = add_paid("10.0.0.1", 1);
  auto third = add("10.0.0.1", 1);
  settle();
  auto got = places.admit(at("10.0.0.1"), key(1));
  ASSERT_TRUE(got.admitted);
  EXPECT_EQ(got.evict, std::vector<uint64_t>{third}) << "the passless one goes first";
  places.paid(third);
  got = places.admit(at("10.0.0.1"), key(1));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{first}) << "then the oldest";
  busy = {first};
  got = places.admit(at("10.0.0.1"), key(1));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{second}) << "never one with a stream in use";
  busy = {first, second, third};
  got = places.admit(at("10.0.0.1"), key(1));
  EXPECT_FALSE(got.admitted);
  EXPECT_TRUE(got.evict.empty());
  // Another key on that address still has room, and takes nobody's.
  got = places.admit(at("10.0.0.1"), key(2));
  EXPECT_TRUE(got.admitted);
  EXPECT_TRUE(got.evict.empty());
}

// Keys cost nothing: one address holds no more than its cap of connections, paid or not.
TEST_F(ConnectionPlacesRule, AnAddressAtItsCapGivesUpItsOwnIdlePlaces) {
  auto a = add_paid("10.0.0.1", 1);
  auto b = add_paid("10.0.0.1", 2);
  auto c = add_paid("10.0.0.1", 3);
  auto d = add("10.0.0.1", 4);
  add_paid("10.0.0.2", 5);
  settle();
  auto got = places.admit(at("10.0.0.1"), key(6));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{d});
  busy = {d};  // its first stream: its pass may be on its way
  got = places.admit(at("10.0.0.1"), key(6));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{d}) << "a passless one goes before a paid one";
  places.paid(d);
  busy = {d, a};
  got = places.admit(at("10.0.0.1"), key(6));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{b}) << "then the oldest paid one with no tunnel";
  busy = {a, b, c, d};
  EXPECT_FALSE(places.admit(at("10.0.0.1"), key(6)).admitted);
  EXPECT_TRUE(places.admit(at("10.0.0.2"), key(6)).admitted);
}

// A neighbour's throw-away keys hold every passless place of the devices' own address: a device
// of that address takes the oldest that has no pass under way, and keeps its own place while
// its pass may be on its way. Streams that never show a pass keep no place, and one under way
// goes rather than none, so that a neighbour who dials again at once cannot keep its address
// full of fresh streams.
TEST_F(ConnectionPlacesRule, AFullAddressGivesItsOldestPasslessPlaceToItsOwnNewcomer) {
  auto a = add("10.0.0.1", 1);
  auto b = add("10.0.0.1", 2);
  settle();
  auto got = places.admit(at("10.0.0.1"), key(9));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{a});
  busy = {a};  // its first stream is open: a pass is under way
  got = places.admit(at("10.0.0.1"), key(9));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{b});
  busy = {a, b};
  first_stream[b] = now - grace();
  got = places.admit(at("10.0.0.1"), key(9));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{b}) << "its first stream showed no pass in time";
  first_stream.clear();
  got = places.admit(at("10.0.0.1"), key(9));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{a}) << "both under way: the oldest";
}

// A connection whose peer paid leaves the passless places at once: a newcomer of its address
// then takes nobody's place.
TEST_F(ConnectionPlacesRule, APaidConnectionFreesItsPasslessPlace) {
  auto a = add("10.0.0.1", 1);
  add("10.0.0.1", 2);
  EXPECT_EQ(places.passless(), 2u);
  places.paid(a);
  EXPECT_EQ(places.passless(), 1u);
  auto got = places.admit(at("10.0.0.1"), key(3));
  EXPECT_TRUE(got.admitted);
  EXPECT_TRUE(got.evict.empty());
}

// One place that frees two caps at once (its key's and its address's) is all that goes; and a
// newcomer refused at a later cap takes nobody's.
TEST_F(ConnectionPlacesRule, OnePlaceThatFreesTwoCapsGoesAlone) {
  limits.max_passless_per_host = 4;
  ConnectionPlaces wide{limits, clock, streams_of, 5};
  auto a = wide.add(at("10.0.0.1"), key(1), kRtt);
  now += 1'000'000;
  auto b = wide.add(at("10.0.0.1"), key(1), kRtt);
  now += 1'000'000;
  auto c = wide.add(at("10.0.0.1"), key(1), kRtt);
  now += 1'000'000;
  wide.add(at("10.0.0.1"), key(2), kRtt);
  auto got = wide.admit(at("10.0.0.1"), key(1));
  EXPECT_EQ(got.evict, std::vector<uint64_t>{a});
  for (auto p : {a, b, c}) wide.paid(p);
  busy = {a, b, c};  // the key's all run tunnels: nothing may go, nothing goes
  got = wide.admit(at("10.0.0.1"), key(1));
  EXPECT_FALSE(got.admitted);
  EXPECT_TRUE(got.evict.empty());
  EXPECT_EQ(wide.total(), 4u);
}

// With no room left, a newcomer takes the place of a passless connection whose pass is not on
// its way; then of one whose pass may be but that has opened no stream by its due time; then of
// any whose pass may be, the oldest first; then of a paid one with no stream in use; never of a
// paid one running a tunnel. A passless connection's pass may be on its way for the grace after
// its admission while it has opened no stream, and after its first stream opened while a stream
// is in use.
TEST_F(ConnectionPlacesRule, WithNoRoomLeftPasslessPlacesGoBeforePaidOnes) {
  const uint64_t g = grace();
  // A passless connection admitted `age` ago, whose first stream opened `stream_age` ago and is
  // in use when `in_use`, and whose handshake measured `rtt`.
  struct Passless {
    uint64_t age;
    std::optional<uint64_t> stream_age;
    bool in_use = true;
    std::chrono::nanoseconds rtt = kRtt;
  };
  const std::chrono::nanoseconds far = 300ms;  // a device 150 ms away each way
  struct Case {
    const char* name;
    Passless older, younger;
    std::string goes;
  };
  const std::vector<Case> cases = {
      {"no pass coming: the older", {3 * g, std::nullopt}, {g / 2, g / 4}, "older"},
      {"no pass coming: the younger, before a first stream that came late",
       {3 * g, 1},
       {2 * g, std::nullopt},
       "younger"},
      {"a first stream that showed no pass in time holds nothing",
       {3 * g, 1},
       {2 * g, g},
       "younger"},
      {"nor does one let go of", {3 * g, 1}, {g / 2, g / 4, false}, "younger"},
      {"a pass may be on its way to a connection just admitted", {3 * g, 1}, {1, {}}, "older"},
      {"one without a stream by its due time goes before one whose first stream carries its pass",
       {g / 2, g / 4},
       {2 * due(), std::nullopt},
       "younger"},
      {"but after one whose pass is not on its way",
       {3 * g, std::nullopt},
       {2 * due(), std::nullopt},
       "older"},
      {"a far device's first stream is due only as many of its round trips after",
       {g / 2, g / 4},
       {due(far) - 1, std::nullopt, true, far},
       "older"},
      {"and then it goes first",
       {g / 2, g / 4},
       {due(far) + 1, std::nullopt, true, far},
       "younger"},
      {"both passes on their way: the older", {g / 2, g / 4}, {g / 4, 1}, "older"},
  };
  for (const auto& c : cases) {
    busy.clear();
    first_stream.clear();
    const uint64_t query = now + 10 * g;
    ConnectionPlaces table{limits, clock, streams_of, 3};
    std::map<std::string, uint64_t> held;
    auto add_at = [&](const std::string& name, const std::string& ip, uint8_t k, Passless p) {
      now = query - p.age;
      held[name] = table.add(at(ip), key(k), p.rtt);
      if (p.stream_age) first_stream[held[name]] = query - *p.stream_age;
      if (p.stream_age && p.in_use) busy.insert(held[name]);
    };
    add_at("paid", "10.0.0.1", 1, {4 * g, std::nullopt});
    table.paid(held["paid"]);
    add_at("older", "10.0.0.2", 2, c.older);
    add_at("younger", "10.0.0.3", 3, c.younger);
    now = query;
    for (int i = 0; i < 20; ++i) EXPECT_EQ(table.make_room(at("10.0.0.9")), held[c.goes]) << c.name;
  }
  auto a = add_paid("10.0.0.1", 1);
  auto b = add_paid("10.0.0.2", 2);
  busy = {a};
  EXPECT_EQ(places.make_room(at("10.0.0.3")), b) << "no passless one left: the paid one idle";
  busy = {a, b};
  EXPECT_EQ(places.make_room(at("10.0.0.3")), std::nullopt) << "two tunnels: no room to be had";
}

// A neighbour's throw-away keys next door hold every passless place of the devices' address and
// dial again as soon as a place is taken, far faster than a device's pass comes, opening no
// stream. A device of that address, near or far, takes a place; its first stream, which carries
// its pass, opens a round trip after its admission. The neighbour's newcomers take the
// neighbour's own places, however many come meanwhile, and however far the device is.
TEST_F(ConnectionPlacesRule, ANeighbourWhoDialsAgainAtOnceChurnsItsOwnStreamlessPlaces) {
  limits.max_connections_per_host = 16;
  limits.max_passless_per_host = 8;
  const std::chrono::nanoseconds near = limits.round_trip_floor;  // the neighbour's
  // Each of its places lasts a host's worth of dials: past its own due, within the grace.
  const uint64_t pace = 2 * due(near) / limits.max_passless_per_host;
  for (auto device_rtt : {std::chrono::nanoseconds(10ms), std::chrono::nanoseconds(300ms),
                          std::chrono::nanoseconds(500ms)}) {
    const auto name = fmt::format("a device {} ms away", device_rtt.count() / 2'000'000);
    ConnectionPlaces table{limits, clock, streams_of, 5};
    const auto host = at("10.0.0.1");
    uint8_t next_key = 10;
    std::vector<uint64_t> taken;
    auto dial = [&](uint8_t k, std::chrono::nanoseconds rtt) {
      auto in = table.admit(host, key(k));
      EXPECT_TRUE(in.admitted) << name;
      for (auto p : in.evict) {
        table.remove(p);
        taken.push_back(p);
      }
      return table.add(host, key(k), rtt);
    };
    for (size_t i = 0; i < 2 * limits.max_passless_per_host; ++i) {
      now += pace;
      dial(next_key++, near);
    }
    now += pace;
    const auto device = dial(1, device_rtt);
    const uint64_t admitted = now;
    taken.clear();
    while (now < admitted + uint64_t(device_rtt.count())) {
      now += pace;
      dial(next_key++, near);
    }
    // Its pass is on the stream, which the application holds while it reads it.
    busy = {device};
    first_stream[device] = now;
    while (now < first_stream[device] + grace() - pace) {
      now += pace;
      dial(next_key++, near);
    }
    EXPECT_GT(taken.size(), limits.max_passless_per_host) << name;
    EXPECT_EQ(std::count(taken.begin(), taken.end(), device), 0) << name;
    busy.clear();
    first_stream.clear();
  }
}

// Throw-away keys on a few addresses hold every place with passless connections and keep
// dialling. A fresh device from an address of its own gets a place, and keeps it: where the
// flood's addresses are at their caps, their newcomers churn their own places; where they are
// not, the newcomers are refused.
TEST_F(ConnectionPlacesRule, AFloodFromFewAddressesChurnsOnlyItsOwnPlaces) {
  for (bool flood_at_cap : {true, false}) {
    limits.max_connections = 8;
    limits.max_connections_per_host = flood_at_cap ? 2 : 256;
    limits.max_passless_per_host = flood_at_cap ? 2 : 64;
    ConnectionPlaces table{limits, clock, streams_of, 5};
    std::set<uint64_t> flood;
    uint8_t next_key = 10;
    for (int host = 1; host <= 4; ++host)
      for (int i = 0; i < 2; ++i)
        flood.insert(table.add(at(fmt::format("10.0.0.{}", host)), key(next_key++)));
    auto room = table.make_room(at("10.9.0.1"));
    ASSERT_TRUE(room && flood.contains(*room));
    table.remove(*room);
    auto device = table.add(at("10.9.0.1"), key(1));
    int churned = 0;
    for (int i = 0; i < 200; ++i) {
      now += 1'000'000;
      auto from = at(fmt::format("10.0.0.{}", 1 + i % 4));
      auto goes = table.make_room(from);
      if (!goes) continue;
      ASSERT_NE(*goes, device) << i;
      ++churned;
      table.remove(*goes);
      auto in = table.admit(from, key(next_key));
      ASSERT_TRUE(in.admitted);
      for (auto p : in.evict) table.remove(p);
      table.add(from, key(next_key++));
    }
    EXPECT_EQ(churned > 0, flood_at_cap) << churned;
  }
}

// Thousands of addresses hold one passless connection each and fresh ones keep coming, so every
// newcomer makes room by a draw across the whole table. Devices that connected a moment ago, whose
// first stream is still on its way, are not what goes: the flood's older places are.
TEST_F(ConnectionPlacesRule, AFloodFromManyAddressesTakesItsOlderPlacesNotAFreshDevices) {
  limits.max_connections = 256;
  ConnectionPlaces table{limits, clock, streams_of, 7};
  int next_address = 0;
  auto fresh_address = [&] {
    ++next_address;
    return at(fmt::format("10.{}.{}.1", next_address / 256, next_address % 256));
  };
  auto dial = [&] {
    now += 1'000'000;
    const Origin from = fresh_address();
    if (auto goes = table.make_room(from)) {
      table.remove(*goes);
      return std::optional(*goes);
    }
    return std::optional<uint64_t>();
  };
  for (size_t i = 0; i < limits.max_connections - 10; ++i) {
    now += 1'000'000;
    table.add(fresh_address(), key(9));
  }
  std::set<uint64_t> devices;
  for (uint8_t d = 0; d < 10; ++d) {
    now += 1'000'000;
    devices.insert(table.add(fresh_address(), key(d)));
  }
  for (int i = 0; i < 200; ++i) {
    auto gone = dial();
    ASSERT_TRUE(gone) << i;
    EXPECT_FALSE(devices.contains(*gone)) << "a fresh device's connection went at dial " << i;
    now += 1'000'000;
    table.add(at(fmt::format("10.200.{}.{}", i / 256, i % 256)), key(9));
  }
}

}  // namespace
}  // namespace zodazador::p2p::quic
