/*
 * Drives fake connections and endpoints with asio coroutines on a local io_context. Each test
 * either builds a client/server pair with fake::connection_pair or adds endpoints to a shared
 * FakeNetwork. It then runs a coroutine through run() and checks what the other side observes.
 * settle() comes after each spawn or release, so a "not yet" expectation means the operation
 * really waited rather than never got a turn. The tests cover stream buffer backpressure, closing
 * once every handle is gone, stream slot accounting, datagram limits, path reporting, handshake
 * outcomes and endpoint close.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "testing/support/async.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/streams.hpp"

namespace zodazador::p2p {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::bytes;
using test::read_all;
using test::run;
using test::text;

// Lets every ready handler run so that a waiting coroutine has surely suspended.
using test::settle;

TEST(FakeConnection, SlowReaderHoldsWriterAtTheBuffer) {
  asio::io_context io;
  fake::Options o;
  // An 8-byte buffer against a 20-byte write: 8 bytes go in at once and 12 wait. After the first
  // 8-byte read, 8 of those fit and 4 still wait. After the second read, the last 4 fit and the
  // write completes.
  o.stream_buffer = 8;
  auto [client, server] = fake::connection_pair(o);
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->open_bi();
    CO_ASSERT(s);
    bool written = false;
    std::string data(20, 'a');
    // Detached so that this coroutine can go on reading while the write is parked. The lambda
    // captures s, data and written by reference.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          auto r = co_await s->send->write(bytes(data));
          EXPECT_TRUE(r);
          written = true;
        },
        asio::detached);
    // Without settle, written could still be false only because the writer had not yet run, not
    // because the buffer held it back.
    co_await settle();
    EXPECT_FALSE(written);
    auto a = co_await server->accept_bi();
    CO_ASSERT(a);
    std::array<uint8_t, 8> buf;
    CO_ASSERT(co_await a->recv->read_exact(buf));
    co_await settle();
    EXPECT_FALSE(written) << "12 bytes left and only 8 fit";
    CO_ASSERT(co_await a->recv->read_exact(buf));
    co_await settle();
    EXPECT_TRUE(written);
  }());
}

TEST(FakeConnection, ReleasingEveryHandleClosesWithCodeZero) {
  asio::io_context io;
  auto [client, server] = fake::connection_pair();
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->open_bi();
    CO_ASSERT(s);
    // Dropping the client handle alone does not close the connection: the open stream s still
    // holds it.
    client.reset();
    EXPECT_FALSE(server->close_reason()) << "a stream still holds the connection";
    // Replacing the stream with an error destroys the last handle, which closes the connection
    // with application code 0.
    s = std::unexpected(Error("gone"));
    auto seen = server->close_reason();
    CO_ASSERT(seen);
    EXPECT_EQ(*seen, (ConnectionClosed{ConnectionClosed::Kind::Application, true, 0, ""}));
  }());
}

TEST(FakeConnection, StreamSlotsComeBackWhenBothSidesReleasedTheirHalves) {
  asio::io_context io;
  fake::Options o;
  o.max_streams = 1;
  auto [client, server] = fake::connection_pair(o);
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await client->open_bi();
    CO_ASSERT(s);
    CO_ASSERT(s->send->finish());
    // The || operator races open_bi against settle. Index 1 means settle finished first, so
    // open_bi was still blocked on the single stream slot.
    auto blocked = co_await (client->open_bi() || settle());
    EXPECT_EQ(blocked.index(), 1u);
    auto a = co_await server->accept_bi();
    CO_ASSERT(a);
    s = std::unexpected(Error("released"));
    // Releasing the client's half leaves the slot counted. It comes back only once the server's
    // half is released too.
    EXPECT_EQ(client->open_streams(), 1u);
    a = std::unexpected(Error("released"));
    EXPECT_EQ(client->open_streams(), 0u);
    auto next = co_await client->open_bi();
    EXPECT_TRUE(next);
  }());
}

TEST(FakeConnection, DatagramLimitsAndDropOldest) {
  asio::io_context io;
  fake::Options o;
  o.max_datagram_size = 100;
  o.datagram_queue = 3;
  auto [client, server] = fake::connection_pair(o);
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(client->max_datagram_size(), std::optional<size_t>(100));
    // Exactly 100 bytes is accepted and 101 is refused, so the size limit is inclusive.
    EXPECT_TRUE(client->send_datagram(std::vector<uint8_t>(100, 1)));
    auto over = client->send_datagram(std::vector<uint8_t>(101, 1));
    CO_ASSERT(!over);
    CO_ASSERT(over.error().find<DatagramRefused>());
    EXPECT_EQ(over.error().find<DatagramRefused>()->why, DatagramRefused::Why::TooLarge);
    // These sends still succeed while the queue of 3 drops its oldest. After the 100-byte datagram
    // and 2, 3, 4, 5 are sent, the 100-byte one and 2 are gone, leaving 3, 4, 5.
    for (uint8_t i = 2; i <= 5; ++i) EXPECT_TRUE(client->send_datagram({i}));
    std::vector<uint8_t> firsts;
    for (int i = 0; i < 3; ++i) {
      auto d = co_await server->read_datagram();
      CO_ASSERT(d && !d->empty());
      firsts.push_back(d->front());
    }
    EXPECT_EQ(firsts, (std::vector<uint8_t>{3, 4, 5}));

    // No maximum size refuses every datagram as Unsupported, even a 1-byte one.
    client->set_max_datagram_size(std::nullopt);
    auto none = client->send_datagram({1});
    CO_ASSERT(!none);
    EXPECT_EQ(none.error().find<DatagramRefused>()->why, DatagramRefused::Why::Unsupported);
  }());
}

TEST(FakeConnection, PathsShowTheDirectPeerAddress) {
  auto [client, server] = fake::connection_pair();
  auto p = client->paths();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].kind, PathKind::Direct);
  EXPECT_TRUE(p[0].selected);
  // Each side's single direct path shows the other side's default address.
  EXPECT_EQ(p[0].remote, fake::Options{}.server_addr);
  EXPECT_EQ(server->paths()[0].remote, fake::Options{}.client_addr);
}

// Fills every byte with b, so id_of(1), id_of(2) and id_of(9) differ in each byte.
EndpointId id_of(uint8_t b) {
  EndpointId id{};
  id.fill(b);
  return id;
}

TEST(FakeEndpoint, HandshakeMatrix) {
  using Kind = ConnectionClosed::Kind;
  struct Case {
    std::vector<std::string> offered;
    bool right_id;
    std::string alpn;                         // negotiated when it connects
    std::optional<ConnectionClosed> refusal;  // the client's error otherwise
  };
  // The agent offers zodazador/2 then zodazador/1. The device's offers decide whether a protocol
  // is shared. No shared protocol, including an empty offer, and a wrong expected key each come
  // back as a ConnectionClosed in the connect error, with its own code and reason.
  const std::vector<Case> cases = {
      {{"zodazador/2", "zodazador/1"}, true, "zodazador/2", {}},
      {{"zodazador/1"}, true, "zodazador/1", {}},
      {{"other/9"}, true, "", ConnectionClosed{Kind::Transport, true, 0x178, ""}},
      {{}, true, "", ConnectionClosed{Kind::Transport, true, 0x178, ""}},
      {{"zodazador/2"},
       false,
       "",
       ConnectionClosed{Kind::Transport, false, 0x12a, "the peer's key is not the expected one"}},
  };
  asio::io_context io;
  auto net = std::make_shared<fake::FakeNetwork>();
  asio::ip::udp::endpoint agent_addr(asio::ip::make_address("127.0.0.1"), 7000);
  auto agent = net->add(id_of(1), {"zodazador/2", "zodazador/1"}, agent_addr);
  auto device = net->add(id_of(2), {}, {asio::ip::make_address("127.0.0.1"), 7001});
  const EndpointId agent_id = id_of(1), other_id = id_of(9), device_id = id_of(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offered));
    run(io, [&]() -> asio::awaitable<void> {
      auto conn = co_await device->connect(agent_addr, c.right_id ? agent_id : other_id, c.offered);
      if (c.refusal) {
        CO_ASSERT(!conn);
        auto* how = conn.error().find<ConnectionClosed>();
        CO_ASSERT(how);
        EXPECT_EQ(*how, *c.refusal);
        co_return;
      }
      CO_ASSERT(conn);
      EXPECT_EQ((*conn)->alpn(), c.alpn);
      EXPECT_EQ((*conn)->remote_id(), agent_id);
      // On success the agent's accept yields the same connection, seen from the other side, with
      // matching ALPN and the device's id.
      auto in = co_await agent->accept();
      CO_ASSERT(in);
      EXPECT_EQ(in->remote_id(), device_id);
      EXPECT_EQ(in->alpn(), c.alpn);
    }());
  }
}

TEST(FakeEndpoint, CloseEndsConnectionsAndLaterAcceptYieldsNone) {
  asio::io_context io;
  auto net = std::make_shared<fake::FakeNetwork>();
  asio::ip::udp::endpoint agent_addr(asio::ip::make_address("127.0.0.1"), 7000);
  auto agent = net->add(id_of(1), {"zodazador/2"}, agent_addr);
  auto device = net->add(id_of(2), {}, {asio::ip::make_address("127.0.0.1"), 7001});
  const EndpointId agent_id = id_of(1);
  // Built outside: g++ 12 cannot keep a braced list of literals alive across co_await.
  const std::vector<std::string> offer = {"zodazador/2"};
  run(io, [&]() -> asio::awaitable<void> {
    auto conn = co_await device->connect(agent_addr, agent_id, offer);
    CO_ASSERT(conn);
    auto in = co_await agent->accept();
    CO_ASSERT(in);
    // After close, accept yields nullptr. The device's connection sees an application close with
    // code 0, while the agent's own side records EndpointClosed. New connects fail, and network
    // notices are not counted.
    co_await agent->close();
    EXPECT_EQ(co_await agent->accept(), nullptr);
    auto seen = co_await (*conn)->closed();
    CO_ASSERT(seen);
    EXPECT_EQ(*seen, (ConnectionClosed{ConnectionClosed::Kind::Application, true, 0, ""}));
    EXPECT_EQ(in->close_reason()->kind, ConnectionClosed::Kind::EndpointClosed);
    auto again = co_await device->connect(agent_addr, agent_id, offer);
    EXPECT_FALSE(again);
    co_await agent->network_change();
    EXPECT_EQ(agent->network_changes(), 0) << "a closed endpoint ignores the notice";
  }());
}

}  // namespace
}  // namespace zodazador::p2p
