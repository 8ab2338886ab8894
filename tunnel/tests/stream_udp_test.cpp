#include <gtest/gtest.h>

#include "tunnel/src/udp/datagram.hpp"
#include "tunnel/tests/agent_fixture.hpp"

namespace zodazador::agent {
namespace {

// In mode self a session's target is this machine, so the agent's two sockets (bound to P and
// P+1, connected to 127.0.0.1 on the same ports) receive what they send: a loopback target that
// echoes every datagram back to the device on its lane.
class UdpStream : public AgentFixture {
 protected:
  // A port P below 65535 with P and P+1 free for UDP on every address.
  uint16_t free_pair() {
    for (int i = 0; i < 100; ++i) {
      asio::ip::udp::socket a(io_, {asio::ip::udp::v4(), 0});
      uint16_t p = a.local_endpoint().port();
      if (p == 65535) continue;
      asio::ip::udp::socket b(io_, asio::ip::udp::v4());
      std::error_code ec;
      b.bind({asio::ip::udp::v4(), uint16_t(p + 1)}, ec);
      if (!ec) return p;
    }
    ADD_FAILURE() << "no free port pair";
    return 0;
  }

  std::vector<uint8_t> next_datagram(p2p::Connection& c) {
    return await([](p2p::Connection& c) -> asio::awaitable<std::vector<uint8_t>> {
      auto d = co_await c.read_datagram();
      co_return d ? std::move(*d) : std::vector<uint8_t>{};
    }(c));
  }

  std::string session_frame(uint16_t port) {
    return frame(pass_to({"127.0.0.1", port, "ard"}), "udp");
  }
  size_t logged(std::string_view message) {
    auto records = logs_->records();
    return std::count_if(records.begin(), records.end(),
                         [&](const log::Record& r) { return r.message == message; });
  }
  // The session's idle and relay watches wait on virtual time.
  void watches_armed() {
    ASSERT_TRUE(settle([&] { return vt_->sleepers() == 2; }));
  }
};

std::string text_of(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

TEST_F(UdpStream, DatagramsTravelWholeAndInHalvesOnBothLanes) {
  uint16_t p = free_pair();
  auto device = connect();
  auto s = open(*device, session_frame(p));
  ASSERT_EQ(answer(*s.recv), R"({"ok":true,"sid":1})");
  EXPECT_TRUE(logs_->contains("udp session opened"));

  for (uint8_t lane : {0, 1}) {
    ASSERT_TRUE(
        device->send_datagram(udp::encode_datagram(1, lane, udp::kWhole, 0, bytes("ping"))));
    auto back = next_datagram(*device);
    auto r = udp::decode_datagram(back);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header, (udp::DatagramHeader{1, lane, udp::kWhole, 0}));
    EXPECT_EQ(text_of(r->payload), "ping");
  }

  // The agent may send at most 111 bytes per datagram now: 150 bytes come back as halves.
  agent_side_.lock()->set_max_datagram_size(111);
  std::string big(150, 'b');
  big.replace(0, 5, "first");
  ASSERT_TRUE(device->send_datagram(
      udp::encode_datagram(1, 0, udp::kSecondHalf, 1, bytes(std::string_view(big).substr(75)))));
  ASSERT_TRUE(device->send_datagram(
      udp::encode_datagram(1, 0, udp::kFirstHalf, 1, bytes(std::string_view(big).substr(0, 75)))));
  std::string joined;
  for (uint8_t part : {udp::kFirstHalf, udp::kSecondHalf}) {
    auto d = next_datagram(*device);
    auto r = udp::decode_datagram(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header, (udp::DatagramHeader{1, 0, part, 1}));
    EXPECT_EQ(d.size(), 86u);
    joined += text_of(r->payload);
  }
  EXPECT_EQ(joined, big);

  auto active = tunnels::active_sessions(*table_);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].target, fmt::format("127.0.0.1:{}", p));

  // The device ends the session: no second answer, just the end of the stream.
  ASSERT_TRUE(s.send->finish());
  EXPECT_EQ(read_to_end(*s.recv), "");
  ASSERT_TRUE(settle([&] { return logged("udp session closed") == 1; }));
  EXPECT_EQ(logged("udp session ended by the agent: "), 0u);
  auto report = nlohmann::json::parse(tunnels::sessions_text(*table_, {}).text);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0]["tgt"], fmt::format("127.0.0.1:{}/ard", p));
  EXPECT_EQ(report[0]["rx"], 4 + 4 + 150);
  EXPECT_EQ(report[0]["tx"], 4 + 4 + 150);

  // The next session of the connection gets the next flow id.
  auto again = open(*device, session_frame(p));
  EXPECT_EQ(answer(*again.recv), R"({"ok":true,"sid":2})");
}

TEST_F(UdpStream, IdleSessionsEndWithTheirLimit) {
  uint16_t p = free_pair();
  auto device = connect();
  auto quiet = open(*device, session_frame(p));
  ASSERT_EQ(answer(*quiet.recv), R"({"ok":true,"sid":1})");
  watches_armed();
  advance(119s);
  EXPECT_EQ(logged("udp session closed"), 0u);
  advance(1s);
  EXPECT_EQ(
      answer(*quiet.recv),
      R"({"ok":false,"error":"hp_idle: the High Performance session passed nothing for 120 s; the agent ended it"})");
  EXPECT_EQ(read_to_end(*quiet.recv), "");
  EXPECT_TRUE(logs_->contains("udp session ended by the agent: hp_idle:"));
  ASSERT_TRUE(settle([&] { return logged("udp session closed") == 1; }));

  auto busy = open(*device, session_frame(p));
  ASSERT_EQ(answer(*busy.recv), R"({"ok":true,"sid":2})");
  watches_armed();
  advance(10s);
  ASSERT_TRUE(device->send_datagram(udp::encode_datagram(2, 0, udp::kWhole, 0, bytes("x"))));
  EXPECT_EQ(next_datagram(*device).size(), 12u);
  // Ticks every 7.5 s: 30 s of silence after 10 s are first seen at 45 s.
  advance(34s);
  EXPECT_EQ(logged("udp session closed"), 1u);
  advance(1s);
  EXPECT_EQ(
      answer(*busy.recv),
      R"({"ok":false,"error":"hp_idle: the High Performance session passed nothing for 30 s; the agent ended it"})");
}

TEST_F(UdpStream, WithdrawalEndsASession) {
  uint16_t p = free_pair();
  auto device = connect();
  auto s = open(*device, session_frame(p));
  ASSERT_EQ(answer(*s.recv), R"({"ok":true,"sid":1})");
  tunnels::WithdrawnGrant grant{"alice@example.org", std::nullopt};
  EXPECT_EQ(tunnels::withdraw(*table_, {&grant, 1}), 1u);
  EXPECT_EQ(answer(*s.recv),
            R"({"ok":false,"error":"access_withdrawn: access to this connection was withdrawn"})");
  EXPECT_EQ(read_to_end(*s.recv), "");
}

TEST_F(UdpStream, APortInUseIsBusy) {
  uint16_t p = free_pair();
  for (uint16_t held : {p, uint16_t(p + 1)}) {
    asio::ip::udp::socket holder(io_, {asio::ip::make_address("127.0.0.1"), held});
    auto device = connect();
    auto s = open(*device, session_frame(p));
    EXPECT_EQ(
        answer(*s.recv),
        R"({"ok":false,"error":"hp_busy: another High Performance session uses this agent"})");
  }
  EXPECT_EQ(hp_bind_error(std::make_error_code(std::errc::address_not_available)),
            "hp_no_address: this machine's network address is not available for High Performance");
  EXPECT_EQ(hp_bind_error(std::make_error_code(std::errc::permission_denied)),
            "High Performance could not use its port: Permission denied");
}

p2p::PathInfo relay_path() {
  p2p::PathInfo path;
  path.kind = p2p::PathKind::Relay;
  path.relay_url = "https://relay.example/";
  path.selected = true;
  return path;
}

TEST_F(UdpStream, RelayedConnectionsNeedHighPerformanceOverRelays) {
  uint16_t p = free_pair();
  auto device = connect();
  agent_side_.lock()->set_paths({relay_path()});
  auto refused = open(*device, session_frame(p));
  ASSERT_TRUE(settle([&] { return vt_->sleepers() == 1; }));
  advance(3s);
  EXPECT_EQ(
      answer(*refused.recv),
      R"({"ok":false,"error":"hp_relay_off: High Performance over a relay is off for this agent"})");

  settings_->hp_over_relay->store(true);
  auto allowed = open(*device, session_frame(p));
  ASSERT_EQ(answer(*allowed.recv), R"({"ok":true,"sid":1})");
  watches_armed();
  advance(10s);
  EXPECT_EQ(logged("udp session closed"), 0u);
  // Switched off while the session runs: the next relay check ends it after its grace.
  settings_->hp_over_relay->store(false);
  advance(2s);
  advance(3s);
  EXPECT_EQ(
      answer(*allowed.recv),
      R"({"ok":false,"error":"hp_relay_off: High Performance over a relay is off for this agent"})");
}

}  // namespace
}  // namespace zodazador::agent
