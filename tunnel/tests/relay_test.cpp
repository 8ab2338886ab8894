#include "tunnel/src/agent/relay.hpp"

#include <gtest/gtest.h>

#include "p2p/src/fake/fake.hpp"
#include "tunnel/tests/io_fixture.hpp"

namespace zodazador::agent::testing {
namespace {

using Relay = IoFixture;

// A device stream pair and a TCP connection to `port`, relayed by relay_tcp.
struct Relayed {
  p2p::BiStream device;
  std::shared_ptr<zodazador::testing::Outcome<void>> relay;
  std::atomic<uint64_t> tx{0}, rx{0};
  p2p::BiStream agent;
  std::unique_ptr<asio::ip::tcp::socket> socket;
};

TEST_F(Relay, BothEndsPassOnAndBytesAreCounted) {
  for (auto kind : {TcpTarget::Kind::Echo, TcpTarget::Kind::Greeter}) {
    auto& t = target(kind);
    auto pair = p2p::fake::connection_pair();
    Relayed r;
    r.device = await(pair.client->open_bi()).value();
    write(*r.device.send, "abc");
    r.agent = await(pair.server->accept_bi()).value();
    auto sock = await(connect_target({asio::ip::make_address("127.0.0.1"), t.port()}, 15s, *vt_));
    ASSERT_TRUE(sock) << sock.error().to_string();
    r.socket = std::make_unique<asio::ip::tcp::socket>(std::move(*sock));
    r.relay = zodazador::testing::start(
        io_.get_executor(), relay_tcp({*r.agent.send, *r.agent.recv, r.tx, r.rx}, *r.socket));
    if (kind == TcpTarget::Kind::Echo) {
      EXPECT_EQ(read_n(*r.device.recv, 3), "abc");
      ASSERT_TRUE(r.device.send->finish());
      EXPECT_EQ(read_to_end(*r.device.recv), "");
      EXPECT_EQ(r.tx.load(), 3u);
    } else {
      // The target ends first; the device's bytes still reach it until the device ends too.
      EXPECT_EQ(read_to_end(*r.device.recv), "hello");
      write(*r.device.send, "def");
      ASSERT_TRUE(r.device.send->finish());
      ASSERT_TRUE(settle([&] { return t.ended() == 1; }));
      EXPECT_EQ(t.received(), "abcdef");
      EXPECT_EQ(r.tx.load(), 5u);
    }
    ASSERT_TRUE(settle([&] { return r.relay->done.load(); }));
    EXPECT_EQ(r.rx.load(), kind == TcpTarget::Kind::Echo ? 3u : 6u);
  }
}

TEST_F(Relay, AFailureOnOneSideEndsTheRelay) {
  auto& t = target();
  auto pair = p2p::fake::connection_pair();
  Relayed r;
  r.device = await(pair.client->open_bi()).value();
  write(*r.device.send, "abc");
  r.agent = await(pair.server->accept_bi()).value();
  r.socket = std::make_unique<asio::ip::tcp::socket>(
      await(connect_target({asio::ip::make_address("127.0.0.1"), t.port()}, 15s, *vt_)).value());
  r.relay = zodazador::testing::start(
      io_.get_executor(), relay_tcp({*r.agent.send, *r.agent.recv, r.tx, r.rx}, *r.socket));
  EXPECT_EQ(read_n(*r.device.recv, 3), "abc");
  r.device.send->reset(7);
  EXPECT_TRUE(settle([&] { return r.relay->done.load(); }));
}

}  // namespace
}  // namespace zodazador::agent::testing
