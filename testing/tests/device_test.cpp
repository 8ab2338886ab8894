// The test device against a hand-driven agent side on the in-memory network: what it puts on the
// wire is what the agent's readers take, and it reads what the agent's writers produce.
#include "testing/device/device.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "base/src/crypto.hpp"
#include "testing/support/async.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/streams.hpp"
#include "tunnel/src/udp/datagram.hpp"

namespace zodazador::device {
namespace {

using test::bytes;
using test::read_all;
using test::run;
using test::text;

// Both addresses are registered with the fake network, and the device connects to kAgentAddr.
const asio::ip::udp::endpoint kAgentAddr{asio::ip::make_address("127.0.0.1"), 7842};
const asio::ip::udp::endpoint kDeviceAddr{asio::ip::make_address("127.0.0.1"), 50000};

// An endpoint id with every byte set to `fill`: 0xaa is the agent, 0xdd the device, and 0xbb an id
// with no endpoint.
p2p::EndpointId id_of(uint8_t fill) {
  p2p::EndpointId id;
  id.fill(fill);
  return id;
}

// Member order matters: `net` must exist before the two add calls use it. The agent offers
// zodazador/2 and zodazador/1, and the device offers none.
struct World {
  std::shared_ptr<p2p::fake::FakeNetwork> net = std::make_shared<p2p::fake::FakeNetwork>();
  std::shared_ptr<p2p::fake::FakeEndpoint> agent =
      net->add(id_of(0xaa), {"zodazador/2", "zodazador/1"}, kAgentAddr);
  Device device{net->add(id_of(0xdd), {}, kDeviceAddr)};
};

// The agent's side of one stream: its open frame, and the stream to answer on.
struct AgentStream {
  proto::Open open;
  p2p::BiStream stream;
  std::shared_ptr<p2p::Connection> connection;
};

// Plays the agent's side of one tunnel: the next connection, its next bidirectional stream, and
// the open frame read from it. Any failed step yields no value, which callers catch with
// CO_ASSERT.
asio::awaitable<std::optional<AgentStream>> agent_takes_stream(p2p::Endpoint& agent) {
  auto connection = co_await agent.accept();
  if (!connection) co_return std::nullopt;
  auto stream = co_await connection->accept_bi();
  if (!stream) co_return std::nullopt;
  auto open = co_await proto::read_open(*stream->recv);
  if (!open) co_return std::nullopt;
  co_return AgentStream{std::move(*open), std::move(*stream), std::move(connection)};
}

// Only the public key of a freshly generated portal seed is trusted. One manual clock feeds both
// the minter and every verify call, so each pass is checked at the second it was issued.
TEST(PassMinter, MintsPassesTheAgentAccepts) {
  auto portal_seed = crypto::generate_seed();
  ASSERT_TRUE(portal_seed);
  auto portal_key = crypto::public_key(*portal_seed);
  ASSERT_TRUE(portal_key);
  const std::string agent_id(64, 'a'), device_id(64, 'd');
  auto clock = std::make_shared<ManualClock>(1'800'000'000);
  PassMinter minter(portal_seed->clone(), agent_id, device_id, clock);
  pass::PassVerifier verifier{{*portal_key}, agent_id, std::make_shared<pass::ReplayCache>()};

  PassOrder order;
  order.target = {"127.0.0.1", 8080, "web"};
  order.sub = "ann";
  order.cid = 9;
  order.who = "Ann";
  auto token = minter.mint(order);
  ASSERT_TRUE(token);
  auto claims = pass::verify_pass(verifier, *token, device_id, clock->unix_now());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->aud, agent_id);
  EXPECT_EQ(claims->node, device_id);
  EXPECT_EQ(claims->tgt, order.target);
  EXPECT_EQ(claims->cid, 9u);
  EXPECT_EQ(claims->who, "Ann");
  // A pass expires 120 seconds after its issue time, and its id is 32 characters long.
  EXPECT_EQ(claims->exp - claims->iat, 120u);
  EXPECT_EQ(claims->jti.size(), 32u);
  // Single use, as the portal's passes are; a second mint is a new pass.
  EXPECT_EQ(pass::verify_pass(verifier, *token, device_id, clock->unix_now()).error(),
            pass::PassError::Replayed);
  auto again = minter.mint(order);
  ASSERT_TRUE(again);
  EXPECT_TRUE(pass::verify_pass(verifier, *again, device_id, clock->unix_now()));
  // A session pass may come again; a pass minted for another device may not come at all.
  order.session = true;
  auto session = minter.mint(order);
  ASSERT_TRUE(session);
  EXPECT_TRUE(pass::verify_pass(verifier, *session, device_id, clock->unix_now()));
  EXPECT_TRUE(pass::verify_pass(verifier, *session, device_id, clock->unix_now()));
  // A device id of 64 'e' characters differs from the 64 'd' characters the pass names.
  EXPECT_EQ(pass::verify_pass(verifier, *session, std::string(64, 'e'), clock->unix_now()).error(),
            pass::PassError::OtherDevice);
}

// The agent offers both protocols, so both connects succeed and report the version asked for. An
// id with no endpoint fails, with ConnectionClosed somewhere in the error chain.
TEST(Device, ConnectsByIdWithTheProtocolAsked) {
  World w;
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto two = co_await w.device.connect(kAgentAddr, w.agent->id(), kProtocol2);
    CO_ASSERT(two);
    EXPECT_EQ((*two)->protocol(), 2);
    auto one = co_await w.device.connect(kAgentAddr, w.agent->id(), kProtocol1);
    CO_ASSERT(one);
    EXPECT_EQ((*one)->protocol(), 1);
    auto other = co_await w.device.connect(kAgentAddr, id_of(0xbb), kProtocol2);
    CO_ASSERT(!other);
    EXPECT_TRUE(other.error().find<p2p::ConnectionClosed>()) << other.error().to_string();
  }());
}

TEST(Device, TcpTunnelCarriesBytesBothWaysWithHalfClose) {
  World w;
  asio::io_context io;
  // The agent side is spawned detached before `run` drives the device body, so both sides progress
  // on the same io_context.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await agent_takes_stream(*w.agent);
        CO_ASSERT(s);
        // Without the third argument, open_tcp leaves the kind out of the frame; in the next test,
        // passing true makes the agent read kind "tcp".
        EXPECT_EQ(s->open, (proto::Open{std::nullopt, "the-pass", proto::Dest{"10.0.0.5", 80}}));
        CO_ASSERT(co_await proto::write_answer(*s->stream.send, proto::OpenAnswer::opened()));
        // Echo until the device's half ends, then end ours.
        auto got = co_await read_all(*s->stream.recv);
        CO_ASSERT(co_await s->stream.send->write(bytes(got)));
        CO_ASSERT(s->stream.send->finish());
        (void)co_await s->connection->closed();
      },
      asio::detached);
  run(io, [&]() -> asio::awaitable<void> {
    auto link = co_await w.device.connect(kAgentAddr, w.agent->id());
    CO_ASSERT(link);
    // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
    proto::Dest to{"10.0.0.5", 80};
    auto stream = co_await (*link)->open_tcp("the-pass", to);
    CO_ASSERT(stream);
    CO_ASSERT(co_await stream->send->write(bytes("ping")));
    CO_ASSERT(stream->send->finish());
    // read_all returns only once the agent has finished its send half, so this also checks that
    // the half-close comes back.
    EXPECT_EQ(co_await read_all(*stream->recv), "ping");
  }());
}

TEST(Device, KeepsTheAnswerAsItCameAndReportsARefusal) {
  World w;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // The first connection gets a refusal and the second an opened answer. The agent waits for
        // each connection to close before accepting the next.
        for (const auto& answer :
             {proto::OpenAnswer::refused("pass has expired"), proto::OpenAnswer::opened()}) {
          auto s = co_await agent_takes_stream(*w.agent);
          CO_ASSERT(s);
          EXPECT_EQ(s->open.kind, "tcp");
          CO_ASSERT(co_await proto::write_answer(*s->stream.send, answer));
          (void)co_await s->connection->closed();
        }
      },
      asio::detached);
  run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      auto link = co_await w.device.connect(kAgentAddr, w.agent->id());
      CO_ASSERT(link);
      if (i == 0) {
        auto refused = co_await (*link)->open_tcp("p", std::nullopt, true);
        CO_ASSERT(!refused);
        // A refusal comes back as an error carrying Refused, whose text is the reason exactly as
        // the agent sent it.
        const auto* r = refused.error().find<Refused>();
        CO_ASSERT(r);
        EXPECT_EQ(r->text, "pass has expired");
      } else {
        proto::Open open{"tcp", "p", std::nullopt};
        auto opened = co_await (*link)->open(open);
        CO_ASSERT(opened);
        // answer_body keeps the answer's JSON as it arrived, next to the parsed answer.
        EXPECT_EQ(opened->answer_body, R"({"ok":true})");
        EXPECT_TRUE(opened->answer.ok);
      }
    }
  }());
}

TEST(Device, StreamEndedWithoutAnswerIsAnError) {
  World w;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await agent_takes_stream(*w.agent);
        CO_ASSERT(s);
        // Resetting the send half with code 0 ends the stream before any answer is written.
        s->stream.send->reset(0);
        (void)co_await s->connection->closed();
      },
      asio::detached);
  run(io, [&]() -> asio::awaitable<void> {
    auto link = co_await w.device.connect(kAgentAddr, w.agent->id());
    CO_ASSERT(link);
    auto r = co_await (*link)->open_tcp("p");
    CO_ASSERT(!r);
    EXPECT_TRUE(r.error().find<p2p::StreamReset>()) << r.error().to_string();
    // The outermost context names the step that failed, while the reset itself is found deeper in
    // the chain.
    EXPECT_EQ(r.error().outermost(), "read the answer");
  }());
}

TEST(Device, UdpSessionSplitsJoinsAndRoutesByFlowId) {
  World w;
  asio::io_context io;
  std::vector<std::vector<uint8_t>> agent_got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await agent_takes_stream(*w.agent);
        CO_ASSERT(s);
        EXPECT_EQ(s->open.kind, "udp");
        CO_ASSERT(co_await proto::write_answer(*s->stream.send, proto::OpenAnswer::session(3)));
        auto& c = *s->connection;
        // Noise the device must drop: another flow, a bad lane/part byte, a short datagram.
        CO_ASSERT(c.send_datagram(udp::encode_datagram(4, 0, 0, 0, bytes("other flow"))));
        auto bad = udp::encode_datagram(3, 0, 0, 0, bytes("bad part"));
        // Overwrites the lane/part byte of an otherwise valid flow-3 datagram.
        bad[8] = 0x03;
        CO_ASSERT(c.send_datagram(bad));
        CO_ASSERT(c.send_datagram(std::vector<uint8_t>(10, 0)));
        // Sent before the device has read the answer: they must wait for it, not be lost.
        // Lane 1 whole; lane 0 as two halves, the second one first.
        CO_ASSERT(c.send_datagram(udp::encode_datagram(3, 1, 0, 0, bytes("whole"))));
        // The two halves share the fourth field 5 and carry parts 2 and 1. The device must join
        // them as "first-half" even though the second half arrives first.
        CO_ASSERT(c.send_datagram(udp::encode_datagram(3, 0, 2, 5, bytes("-half"))));
        CO_ASSERT(c.send_datagram(udp::encode_datagram(3, 0, 1, 5, bytes("first"))));
        // Exactly three datagrams are expected from the device's two accepted sends: one whole and
        // two halves.
        for (int i = 0; i < 3; ++i) {
          auto d = co_await c.read_datagram();
          CO_ASSERT(d);
          agent_got.push_back(std::move(*d));
        }
        // The agent ends the session: one more answer, then the end of the stream.
        CO_ASSERT(co_await proto::write_answer(*s->stream.send,
                                               proto::OpenAnswer::refused("hp_idle: idle")));
        CO_ASSERT(s->stream.send->finish());
        (void)co_await c.closed();
      },
      asio::detached);
  run(io, [&]() -> asio::awaitable<void> {
    auto link = co_await w.device.connect(kAgentAddr, w.agent->id());
    CO_ASSERT(link);
    auto session = co_await (*link)->open_udp("p");
    CO_ASSERT(session);
    EXPECT_EQ(session->sid(), 3u);
    // Only flow-3 datagrams reach the session, in this order: the whole lane-1 one, then the
    // joined lane-0 halves.
    auto a = co_await session->receive();
    auto b = co_await session->receive();
    CO_ASSERT(a && b);
    EXPECT_EQ(a->lane, 1);
    EXPECT_EQ(text(a->bytes), "whole");
    EXPECT_EQ(b->lane, 0);
    EXPECT_EQ(text(b->bytes), "first-half");
    // The fake takes datagrams of 1200 bytes: 1189 go whole, 1191 as 596 + 595, 2379 not at all.
    EXPECT_EQ(session->send(0, std::vector<uint8_t>(1189, 'w')), true);
    EXPECT_EQ(session->send(0, std::vector<uint8_t>(2379, 'x')), false);
    EXPECT_EQ(session->send(1, std::vector<uint8_t>(1191, 'h')), true);
    // wait_end yields the later answer that ends the session: the refusal the agent wrote after
    // the data.
    auto end = co_await session->wait_end();
    CO_ASSERT(end);
    EXPECT_EQ(*end, proto::OpenAnswer::refused("hp_idle: idle"));
  }());
  // Checked after run returns. The 1189-byte send went whole on lane 0. The 1191-byte send on lane
  // 1 became a 596-byte first half and a 595-byte second half, all with fourth field 0.
  ASSERT_EQ(agent_got.size(), 3u);
  auto whole = udp::decode_datagram(agent_got[0]);
  auto first = udp::decode_datagram(agent_got[1]);
  auto second = udp::decode_datagram(agent_got[2]);
  ASSERT_TRUE(whole && first && second);
  EXPECT_EQ(whole->header, (udp::DatagramHeader{3, 0, udp::kWhole, 0}));
  EXPECT_EQ(whole->payload.size(), 1189u);
  EXPECT_EQ(first->header, (udp::DatagramHeader{3, 1, udp::kFirstHalf, 0}));
  EXPECT_EQ(first->payload.size(), 596u);
  EXPECT_EQ(second->header, (udp::DatagramHeader{3, 1, udp::kSecondHalf, 0}));
  EXPECT_EQ(second->payload.size(), 595u);
}

// finish() must end the device's control stream without sending bytes. The agent's read_all then
// replaces the "(nothing)" marker with an empty text before the agent closes the connection.
TEST(Device, FinishingTheSessionEndsTheControlStream) {
  World w;
  asio::io_context io;
  std::string agent_read = "(nothing)";
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto s = co_await agent_takes_stream(*w.agent);
        CO_ASSERT(s);
        CO_ASSERT(co_await proto::write_answer(*s->stream.send, proto::OpenAnswer::session(1)));
        agent_read = co_await read_all(*s->stream.recv);
        s->connection->close(0, "done");
      },
      asio::detached);
  run(io, [&]() -> asio::awaitable<void> {
    auto link = co_await w.device.connect(kAgentAddr, w.agent->id());
    CO_ASSERT(link);
    auto session = co_await (*link)->open_udp("p");
    CO_ASSERT(session);
    session->finish();
    // Once the connection is gone, a waiting receive ends instead of hanging.
    auto r = co_await session->receive();
    EXPECT_FALSE(r);
  }());
  EXPECT_EQ(agent_read, "");
}

// A local TCP client's bytes both ways through one tunnel per connection; its end passed on.
TEST(Forward, CarriesEachLocalConnectionThroughATunnelOfItsOwn) {
  World w;
  asio::io_context io;
  std::vector<proto::Open> opens;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // One connection carries both tunnels: the first is opened and echoed back with an "echo:"
        // prefix, and the second is refused with "pass has expired".
        auto connection = co_await w.agent->accept();
        CO_ASSERT(connection);
        for (int i = 0; i < 2; ++i) {
          auto stream = co_await connection->accept_bi();
          CO_ASSERT(stream);
          auto open = co_await proto::read_open(*stream->recv);
          CO_ASSERT(open);
          opens.push_back(*open);
          if (i == 1) {
            CO_ASSERT(co_await proto::write_answer(*stream->send,
                                                   proto::OpenAnswer::refused("pass has expired")));
            continue;
          }
          CO_ASSERT(co_await proto::write_answer(*stream->send, proto::OpenAnswer::opened()));
          auto got = co_await read_all(*stream->recv);
          CO_ASSERT(co_await stream->send->write(bytes("echo:" + got)));
          CO_ASSERT(stream->send->finish());
        }
        (void)co_await connection->closed();
      },
      asio::detached);

  // Port 0 lets the system pick a free port, which clients then find through local_endpoint().
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::string> reports;
  int minted = 0;
  std::string first_reply, second_reply;
  run(io, [&]() -> asio::awaitable<void> {
    auto link = co_await w.device.connect(kAgentAddr, w.agent->id());
    CO_ASSERT(link);
    // Called once per accepted local connection to build its open frame, so the passes run pass-1,
    // pass-2 in connection order.
    auto next_open = [&]() -> Result<proto::Open> {
      return proto::Open{std::nullopt, "pass-" + std::to_string(++minted), std::nullopt};
    };
    // forward passes each tunnel failure here; the second tunnel's refusal is expected to be the
    // only report.
    auto report = [&](const Error& e) { reports.push_back(e.to_string()); };
    asio::co_spawn(co_await asio::this_coro::executor, forward(listener, *link, next_open, report),
                   asio::detached);
    for (auto* reply : {&first_reply, &second_reply}) {
      asio::ip::tcp::socket client(io);
      co_await client.async_connect(listener.local_endpoint(), asio::use_awaitable);
      co_await asio::async_write(client, asio::buffer(std::string_view("abc")),
                                 asio::use_awaitable);
      // Shutting down the send half is the local end that forward passes on; only then does the
      // agent's read_all return "abc".
      client.shutdown(asio::ip::tcp::socket::shutdown_send);
      std::error_code ec;
      // redirect_error keeps the read from throwing when the refused connection ends in an error
      // rather than end of file.
      co_await asio::async_read(client, asio::dynamic_buffer(*reply),
                                asio::redirect_error(asio::use_awaitable, ec));
      // A refused connection is closed with our bytes unread, which the kernel tells as a reset.
      if (reply == &first_reply) {
        EXPECT_EQ(ec, asio::error::eof);
      }
    }
    // Closing the listener and the link lets forward's accept and the agent's wait on its
    // connection come to an end.
    listener.close();
    (*link)->close();
  }());
  EXPECT_EQ(first_reply, "echo:abc");
  EXPECT_EQ(second_reply, "");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].pass, "pass-1");
  EXPECT_EQ(opens[1].pass, "pass-2");
  EXPECT_EQ(reports, std::vector<std::string>{"pass has expired"});
}

// Bracketed IPv6 is accepted. These are rejected: bare IPv6 with a port, a port above 65535, an
// empty host or port, a missing port, an unclosed bracket, and a non-digit in the port.
TEST(ParseHostPort, Forms) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"127.0.0.1:7842", "127.0.0.1|7842"},
      {"[::1]:0", "::1|0"},
      {"nas.local:65535", "nas.local|65535"},
      {"::1:80", "error"},
      {"host:65536", "error"},
      {"host:", "error"},
      {":80", "error"},
      {"host", "error"},
      {"[::1:80", "error"},
      {"host:8o", "error"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parse_host_port(text);
    EXPECT_EQ(r ? r->host + "|" + std::to_string(r->port) : "error", want) << text;
  }
}

}  // namespace
}  // namespace zodazador::device
