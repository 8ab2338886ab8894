// The Connection contract, run against the in-memory pair and against the QUIC endpoint over
// loopback: what the code above the layer may rely on from either.

#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/src/crypto.hpp"
#include "p2p/src/connection.hpp"
#include "p2p/src/endpoint.hpp"
#include "testing/support/async.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/streams.hpp"

namespace zodazador::p2p {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::bytes;
using test::read_all;
using test::text;

enum class Impl { Fake, Quic };

// A connected pair of either kind: `client` dialled, `server` accepted.
struct Linked {
  std::shared_ptr<Endpoint> client_ep, server_ep;
  std::shared_ptr<Connection> client, server;
};

asio::awaitable<std::shared_ptr<Endpoint>> bind_quic() {
  EndpointConfig cfg;
  cfg.secret_key = crypto::generate_seed().value();
  cfg.alpns = {"zodazador/2"};
  cfg.bind = {{asio::ip::make_address("127.0.0.1"), 0}};
  cfg.limits.close_drain = 300ms;
  auto ep = co_await Endpoint::bind(co_await asio::this_coro::executor, std::move(cfg));
  EXPECT_TRUE(ep) << (ep ? "" : ep.error().to_string());
  co_return ep ? *ep : nullptr;
}

asio::awaitable<std::optional<Linked>> link(Impl impl) {
  Linked l;
  if (impl == Impl::Fake) {
    auto pair = fake::connection_pair();
    l.client = pair.client;
    l.server = pair.server;
    co_return l;
  }
  l.server_ep = co_await bind_quic();
  l.client_ep = co_await bind_quic();
  if (!l.server_ep || !l.client_ep) co_return std::nullopt;
  // Named: g++ 12 cannot take a braced list into a coroutine's co_await expression.
  std::vector<std::string> alpns = {"zodazador/2"};
  auto c =
      co_await l.client_ep->connect(l.server_ep->local_endpoints().at(0), l.server_ep->id(), alpns);
  EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  if (!c) co_return std::nullopt;
  l.client = *c;
  l.server = co_await l.server_ep->accept();
  if (!l.server) co_return std::nullopt;
  co_return l;
}

asio::awaitable<void> unlink(Linked& l) {
  l.client.reset();
  l.server.reset();
  if (l.client_ep) co_await l.client_ep->close();
  if (l.server_ep) co_await l.server_ep->close();
}

// Lets every ready handler run, so that a coroutine that could go on has done so.
using test::settle;
using test::sleep;

// A stream the client opened, wrote `data` into and finished, with the server's end of it.
struct Sent {
  BiStream client, server;
};
// Or, given `reset_code`, reset instead of finished.
asio::awaitable<std::optional<Sent>> send_finished(Linked& l, std::string data,
                                                   std::optional<uint64_t> reset_code = {}) {
  auto s = co_await l.client->open_bi();
  EXPECT_TRUE(s);
  if (!s) co_return std::nullopt;
  EXPECT_TRUE(co_await s->send->write(bytes(data)));
  if (reset_code) {
    s->send->reset(*reset_code);
  } else {
    EXPECT_TRUE(s->send->finish());
  }
  auto a = co_await l.server->accept_bi();
  EXPECT_TRUE(a);
  if (!a) co_return std::nullopt;
  co_return Sent{std::move(*s), std::move(*a)};
}

// Closes `c` once the other side is waiting, then stays until cancelled. A plain function: the
// captures of a lambda coroutine would die with the lambda before the coroutine ends.
asio::awaitable<void> close_later(std::shared_ptr<Connection> c) {
  co_await settle();
  c->close(0, "too many refused passes");
  co_await sleep(std::chrono::hours(1));
}

class ConnectionContract : public ::testing::TestWithParam<Impl> {
 protected:
  void run(std::function<asio::awaitable<void>(Linked&)> body) {
    test::run(io, [](Impl impl, auto body) -> asio::awaitable<void> {
      auto l = co_await link(impl);
      CO_ASSERT(l);
      co_await body(*l);
      co_await unlink(*l);
    }(GetParam(), std::move(body)));
  }
  asio::io_context io;
};

TEST_P(ConnectionContract, EchoWithFinBothWays) {
  run([](Linked& l) -> asio::awaitable<void> {
    auto sent = co_await send_finished(l, "hello");
    CO_ASSERT(sent);
    BiStream* s = &sent->client;
    BiStream* a = &sent->server;
    EXPECT_EQ(a->recv->id(), s->send->id());
    auto got = co_await read_all(*a->recv);
    EXPECT_EQ(got, "hello");
    CO_ASSERT(co_await a->send->write(bytes(got)));
    CO_ASSERT(a->send->finish());
    EXPECT_EQ(co_await read_all(*s->recv), "hello");
    EXPECT_FALSE(a->send->finish()) << "finishing twice";
  });
}

TEST_P(ConnectionContract, StreamIsSeenOnlyOnceSomethingIsSentAndAcceptCanBeCancelled) {
  run([](Linked& l) -> asio::awaitable<void> {
    auto s = co_await l.client->open_bi();
    CO_ASSERT(s);
    auto first = co_await (l.server->accept_bi() || sleep(50ms));
    CO_ASSERT(first.index() == 1);
    CO_ASSERT(co_await s->send->write(bytes("x")));
    auto a = co_await l.server->accept_bi();
    CO_ASSERT(a);
    EXPECT_EQ(a->send->id(), 0u);
    auto second = co_await l.client->open_bi();
    CO_ASSERT(second);
    EXPECT_EQ(second->send->id(), 4u);
  });
}

TEST_P(ConnectionContract, ResetAndStopCodesReachThePeer) {
  run([](Linked& l) -> asio::awaitable<void> {
    auto sent = co_await send_finished(l, "some", 7);
    CO_ASSERT(sent);
    BiStream* a = &sent->server;
    uint8_t buf[64];
    Result<size_t> r = size_t{1};
    while (r && *r > 0) r = co_await a->recv->read_some(buf);  // bytes before the reset may come
    CO_ASSERT(!r);
    auto* reset = r.error().find<StreamReset>();
    CO_ASSERT(reset);
    EXPECT_EQ(reset->code, 7u);

    // The client stops reading with 9 and finishes its half: the server's writes fail with 9.
    auto s2 = co_await l.client->open_bi();
    CO_ASSERT(s2);
    s2->recv->stop(9);
    CO_ASSERT(s2->send->finish());
    auto a2 = co_await l.server->accept_bi();
    CO_ASSERT(a2);
    EXPECT_EQ(co_await read_all(*a2->recv), "");
    std::vector<uint8_t> chunk(4096, 'x');
    Result<void> w;
    for (int i = 0; i < 1000 && w; ++i) {
      w = co_await a2->send->write(chunk);
      if (w) co_await sleep(1ms);
    }
    CO_ASSERT(!w);
    CO_ASSERT(w.error().find<StreamStopped>());
    // A QUIC stack tells the peer's code once the stream has closed; until then it reads 0.
    for (int i = 0; i < 200 && w.error().find<StreamStopped>()->code != 9; ++i) {
      co_await sleep(10ms);
      w = co_await a2->send->write(chunk);
      CO_ASSERT(!w && w.error().find<StreamStopped>());
    }
    EXPECT_EQ(w.error().find<StreamStopped>()->code, 9u);
  });
}

TEST_P(ConnectionContract, ReadExactTellsAnEarlyEndFromOtherErrors) {
  run([](Linked& l) -> asio::awaitable<void> {
    auto sent = co_await send_finished(l, "abc");
    CO_ASSERT(sent);
    BiStream* a = &sent->server;
    std::array<uint8_t, 4> buf;
    auto r = co_await a->recv->read_exact(buf);
    CO_ASSERT(!r);
    CO_ASSERT(r.error().find<EndedEarly>());
    EXPECT_EQ(r.error().find<EndedEarly>()->got, 3u);
    EXPECT_EQ(text(std::span(buf).first(3)), "abc");

    auto reset = co_await send_finished(l, "a", 5);
    CO_ASSERT(reset);
    auto r2 = co_await reset->server.recv->read_exact(buf);
    CO_ASSERT(!r2);
    EXPECT_FALSE(r2.error().find<EndedEarly>());
    EXPECT_TRUE(r2.error().find<StreamReset>());
  });
}

TEST_P(ConnectionContract, CloseCodeAndReasonReachThePeerAndEndItsWaits) {
  run([](Linked& l) -> asio::awaitable<void> {
    auto client = l.client;
    auto pending = co_await (l.server->accept_bi() || close_later(client));
    CO_ASSERT(pending.index() == 0);
    auto& accepted = std::get<0>(pending);
    CO_ASSERT(!accepted);
    auto* c = accepted.error().find<ConnectionClosed>();
    CO_ASSERT(c);
    const ConnectionClosed want{ConnectionClosed::Kind::Application, true, 0,
                                "too many refused passes"};
    EXPECT_EQ(*c, want);
    EXPECT_EQ(accepted.error().to_string(),
              "connection closed by peer with code 0: too many refused passes");
    auto seen = co_await l.server->closed();
    CO_ASSERT(seen);
    EXPECT_EQ(*seen, want);
    auto opened = co_await l.server->open_bi();
    CO_ASSERT(!opened);
    EXPECT_TRUE(opened.error().find<ConnectionClosed>());
    auto mine = client->close_reason();
    CO_ASSERT(mine);
    EXPECT_EQ(*mine, (ConnectionClosed{ConnectionClosed::Kind::Application, false, 0,
                                       "too many refused passes"}));
    client->close(5, "again");  // a second close changes nothing
    EXPECT_EQ(client->close_reason()->code, 0u);
    EXPECT_FALSE(client->send_datagram({1}));
  });
}

INSTANTIATE_TEST_SUITE_P(Both, ConnectionContract, ::testing::Values(Impl::Fake, Impl::Quic),
                         [](const auto& info) {
                           return info.param == Impl::Fake ? std::string("fake")
                                                           : std::string("quic");
                         });

}  // namespace
}  // namespace zodazador::p2p
