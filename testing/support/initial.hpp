#pragma once
// First packets as an outside sender replays them: real clients' Initials caught on a plain
// socket and sent again, from other addresses, at a steady rate; and senders that answer the
// Retries and go no further.

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "p2p/src/endpoint.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {

inline asio::awaitable<void> dial_and_forget(std::shared_ptr<p2p::Endpoint> client,
                                             asio::ip::udp::endpoint to) {
  // (named first: g++ 12 mishandles temporaries beside a co_await)
  std::vector<std::string> alpns = {"zodazador/2"};
  p2p::EndpointId anyone{};
  (void)co_await client->connect(to, anyone, std::move(alpns));
}

// The first datagrams of `n` dials of `client`: Initials, each with a destination id of its own
// and whole protection, caught by a plain UDP socket on 127.0.0.1. Fewer when they did not all
// come within 2 s (scaled: a starved machine makes them slowly). The dials stay pending until the
// client is closed.
inline asio::awaitable<std::vector<std::vector<uint8_t>>> capture_initials(
    std::shared_ptr<p2p::Endpoint> client, size_t n = 1) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::socket catcher(ex, {asio::ip::make_address("127.0.0.1"), 0});
  for (size_t i = 0; i < n; ++i)
    asio::co_spawn(ex, dial_and_forget(client, catcher.local_endpoint()), asio::detached);
  std::vector<std::vector<uint8_t>> out;
  std::set<std::vector<uint8_t>> ids;  // a dial's resent Initial is not a new one
  asio::steady_timer limit(ex, scaled(std::chrono::seconds(2)));
  while (out.size() < n) {
    std::vector<uint8_t> buf(2048);
    auto got = co_await (catcher.async_receive(asio::buffer(buf), asio::use_awaitable) ||
                         limit.async_wait(asio::use_awaitable));
    if (got.index() != 0) break;
    buf.resize(std::get<0>(got));
    // flags (1), version (4), destination id length (1), destination id
    if (buf.size() < 6 || size_t{6} + buf[5] > buf.size()) continue;
    if (ids.insert({buf.begin() + 6, buf.begin() + 6 + buf[5]}).second) out.push_back(buf);
  }
  co_return out;
}

// A QUIC v1 Retry: long header, fixed bit, type 3.
inline bool is_retry(std::span<const uint8_t> packet) {
  return !packet.empty() && (packet[0] & 0xf0) == 0xf0;
}

struct Flood {
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};
  std::atomic<size_t> retries{0};  // Retry packets that came back
  std::atomic<size_t> others{0};   // anything else that came back
  std::atomic<bool> ended{false};
};

inline asio::awaitable<void> count_replies(std::shared_ptr<asio::ip::udp::socket> s,
                                           std::shared_ptr<Flood> f) {
  std::vector<uint8_t> buf(2048);
  while (true) {
    auto [ec, n] = co_await s->async_receive(asio::buffer(buf),
                                             asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++(is_retry(std::span<const uint8_t>(buf.data(), n)) ? f->retries : f->others);
  }
}

// Calls `one` `per_second` times a second until `f.stop`. Each tick makes what is due by then, so
// a rate below the ticks' own, or not a multiple of it, is kept too; after a stall it makes up at
// most a tenth of a second's worth, not one burst of all it missed.
template <class F>
asio::awaitable<void> at_rate(int per_second, const Flood& f, F one) {
  constexpr auto kTick = std::chrono::milliseconds(10);
  const double rate = std::max(1, per_second);
  const uint64_t most = std::max<uint64_t>(1, uint64_t(rate / 10));
  const auto start = std::chrono::steady_clock::now();
  uint64_t made = 0;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!f.stop) {
    const auto since = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
    const auto due = uint64_t(rate * since.count()) + 1;
    if (due > made + most) made = due - most;
    for (; made < due; ++made) one();
    tick.expires_after(kTick);
    co_await tick.async_wait(asio::use_awaitable);
  }
}

// Sends `initials` from `from` to `to` over and over, `per_second` a second, until `f->stop`,
// and counts what comes back: a sender that replays captured first packets and ignores the
// answers, each one a handshake that never finishes.
inline asio::awaitable<void> flood(std::vector<std::vector<uint8_t>> initials,
                                   asio::ip::udp::endpoint from, asio::ip::udp::endpoint to,
                                   int per_second, std::shared_ptr<Flood> f) {
  // The reply counter and the close share a strand: on an executor of several threads a close
  // beside the counter's next receive is a race inside asio's reactor (seen as a null
  // dereference there). The sends are plain system calls and need none.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto s = std::make_shared<asio::ip::udp::socket>(strand, from);
  asio::co_spawn(strand, count_replies(s, f), asio::detached);
  size_t next = 0;
  co_await at_rate(per_second, *f, [&] {
    std::error_code ec;
    s->send_to(asio::buffer(initials[next++ % initials.size()]), to, 0, ec);
    if (!ec) ++f->sent;
  });
  asio::post(strand, [s] { s->close(); });
  f->ended = true;
}

// A sender at an address of its own that receives there, answers Retries and never finishes a
// handshake: a real client dials address(), its packets go on to `server` from `at`, and of what
// comes back only Retries reach it. Each dial through it holds a validated handshake place until
// the server lets it go.
class RetryAnswerer {
 public:
  RetryAnswerer(asio::any_io_executor ex, asio::ip::address at, asio::ip::udp::endpoint server)
      : s_(std::make_shared<State>(ex, at, server)) {}
  asio::ip::udp::endpoint address() const { return s_->socket.local_endpoint(); }
  size_t retries() const { return s_->retries; }
  void start() { asio::co_spawn(s_->socket.get_executor(), pump(s_), asio::detached); }
  void stop() {
    asio::post(s_->socket.get_executor(), [s = s_] { s->socket.close(); });
  }

 private:
  // The pump's own, so that it may outlive the answerer by the last completion. The pump and
  // stop()'s close run on one strand: on an executor of several threads a close beside the
  // pump's next receive is a race inside asio's reactor.
  struct State {
    State(asio::any_io_executor ex, asio::ip::address at, asio::ip::udp::endpoint to)
        : socket(asio::make_strand(ex), {at, 0}), server(to) {}
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint server, client;
    std::atomic<size_t> retries{0};
  };

  static asio::awaitable<void> pump(std::shared_ptr<State> s) {
    std::array<uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await s->socket.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (!s->socket.is_open()) co_return;
      if (ec) continue;
      if (from != s->server) {
        s->client = from;
        s->socket.send_to(asio::buffer(buf.data(), n), s->server, 0, ec);
      } else if (is_retry(std::span<const uint8_t>(buf.data(), n))) {
        ++s->retries;
        s->socket.send_to(asio::buffer(buf.data(), n), s->client, 0, ec);
      }
    }
  }

  std::shared_ptr<State> s_;
};

// Dials through `answerers` in turn, `per_second` a second, with `client`, until `f->stop`.
inline asio::awaitable<void> answered_flood(std::shared_ptr<p2p::Endpoint> client,
                                            std::vector<asio::ip::udp::endpoint> answerers,
                                            int per_second, std::shared_ptr<Flood> f) {
  auto ex = co_await asio::this_coro::executor;
  size_t next = 0;
  co_await at_rate(per_second, *f, [&] {
    asio::co_spawn(ex, dial_and_forget(client, answerers[next++ % answerers.size()]),
                   asio::detached);
    ++f->sent;
  });
  f->ended = true;
}

}  // namespace zodazador::test
