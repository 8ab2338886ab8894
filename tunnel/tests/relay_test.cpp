#include "tunnel/src/agent/relay.hpp"

#include <gtest/gtest.h>

#include "testing/support/fake_p2p.hpp"
#include "tunnel/tests/io_fixture.hpp"

namespace zodazador::agent {
namespace {

using Relay = IoFixture;

// A device stream pair and a TCP connection to `port`, relayed by relay_tcp.
struct Relayed {
  p2p::BiStream device;
  std::shared_ptr<zodazador::test::Outcome<void>> relay;
  std::atomic<uint64_t> tx{0}, rx{0};
  p2p::BiStream agent;
  std::unique_ptr<asio::ip::tcp::socket> socket;
};

TEST_F(Relay, BothEndsPassOnAndBytesAreCounted) {
  for (auto kind : {TcpEcho::Kind::Echo, TcpEcho::Kind::Greeter}) {
    auto& t = target(kind);
    auto pair = p2p::fake::connection_pair();
    Relayed r;
    r.device = await(pair.client->open_bi()).value();
    write(*r.device.send, "abc");
    r.agent = await(pair.server->accept_bi()).value();
    auto sock = await(connect_target({asio::ip::make_address("127.0.0.1"), t.port()}, 15s, *vt_));
    ASSERT_TRUE(sock) << sock.error().to_string();
    r.socket = std::make_unique<asio::ip::tcp::socket>(std::move(*sock));
    r.relay = zodazador::test::start(
        io_.get_executor(), relay_tcp({*r.agent.send, *r.agent.recv, r.tx, r.rx}, *r.socket));
    if (kind == TcpEcho::Kind::Echo) {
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
    EXPECT_EQ(r.rx.load(), kind == TcpEcho::Kind::Echo ? 3u : 6u);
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
  r.relay = zodazador::test::start(
      io_.get_executor(), relay_tcp({*r.agent.send, *r.agent.recv, r.tx, r.rx}, *r.socket));
  EXPECT_EQ(read_n(*r.device.recv, 3), "abc");
  r.device.send->reset(7);
  EXPECT_TRUE(settle([&] { return r.relay->done.load(); }));
}

// A target that does not read fills its socket; the relay waits for room without losing a byte,
// and a relay left waiting ends when it is cancelled.
TEST_F(Relay, ATargetThatReadsLateGetsEveryByteAndAWaitingRelayEndsOnCancel) {
  for (bool cancel : {false, true}) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto pair = p2p::fake::connection_pair();
    Relayed r;
    r.device = await(pair.client->open_bi()).value();
    // More than loopback socket buffers hold, in a pattern that shows reordering.
    std::string sent(32 << 20, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 + i / 8191);
    write(*r.device.send, sent.substr(0, 1));
    r.agent = await(pair.server->accept_bi()).value();
    r.socket = std::make_unique<asio::ip::tcp::socket>(
        await(connect_target(acceptor.local_endpoint(), 15s, *vt_)).value());
    asio::ip::tcp::socket peer = acceptor.accept();
    asio::cancellation_signal stop;
    r.relay = zodazador::test::start(
        io_.get_executor(), relay_tcp({*r.agent.send, *r.agent.recv, r.tx, r.rx}, *r.socket),
        stop.slot());
    auto writer = zodazador::test::start(
        io_.get_executor(), [](p2p::SendStream& s, std::string d) -> asio::awaitable<bool> {
          co_return co_await s.write(bytes(d)) && s.finish();
        }(*r.device.send, sent.substr(1)));
    // The relay stalls: what it read stops growing short of everything.
    uint64_t seen = 0;
    for (int quiet = 0; quiet < 3;) {
      io_.run_for(50ms);
      quiet = r.rx.load() == seen ? quiet + 1 : 0;
      seen = r.rx.load();
    }
    EXPECT_LT(seen, sent.size());
    EXPECT_FALSE(r.relay->done.load());

    if (cancel) {
      stop.emit(asio::cancellation_type::terminal);
      EXPECT_TRUE(settle([&] { return r.relay->done.load(); }));
      // The device's writer is still waiting for room; the stopped stream lets it go.
      r.agent.recv->stop(0);
      EXPECT_TRUE(settle([&] { return writer->done.load(); }));
      continue;
    }
    std::string got;
    auto reader = zodazador::test::start(
        io_.get_executor(),
        [](asio::ip::tcp::socket& s, std::string& out) -> asio::awaitable<void> {
          std::error_code ec;
          co_await asio::async_read(s, asio::dynamic_buffer(out),
                                    asio::redirect_error(asio::use_awaitable, ec));
        }(peer, got));
    EXPECT_TRUE(settle([&] { return reader->done.load() && writer->done.load(); }));
    EXPECT_TRUE(writer->value && *writer->value);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(r.rx.load(), sent.size());
    peer.close();
    EXPECT_TRUE(settle([&] { return r.relay->done.load(); }));
  }
}

}  // namespace
}  // namespace zodazador::agent
