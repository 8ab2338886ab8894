// Fresh devices as far away as real ones, each asking for a page through a tunnel, while the
// agent is flooded; the agent is the product's endpoint (zodazador-bench-agent: the endpoint
// factory, passes, the tunnel's admission, the memory keeper) in a process of its own. Each
// device sits behind a delay of its own (each way), dials, opens a tunnel with a pass to a page
// server here and asks for the page (a 16 KiB answer); a round says how many devices got their
// page, how long it took from the dial, what the flood made a second, the agent process's
// resident memory before and at its peak, and how soon after the flood ended it came back within
// 20 MB of where it was before. Each round prints its verdicts: pages (at least 9 in 10 devices
// of each kind) and memory (back within 30 s of the flood's end; where the flood held connections
// and vanished without a word, within 30 s of the idle time-out, which alone ends them now that a
// connection without a pass keeps its place while nothing needs it).
//
// The rounds (--rounds, comma-separated; all by default):
//   ipv4      N addresses answer every Retry and never finish a handshake, dialling at a steady
//             rate (--addresses, --per-second)
//   ipv6      the same from IPv6 /64s, three to a /48 (in a network namespace of its own: root)
//   relayed   the agent keeps a connection to the test relay (run here, on a thread of its own),
//             and relay connections, each proving a fresh key, send first packets to the agent's
//             id through it and answer every Retry that comes back the same way
//             (--relay-keys, --relayed-per-second); the devices reach the relay through a TCP
//             proxy of their own (--relay-delay-ms each way), dial the agent by its id alone and
//             stay on the relay
//   passless  throw-away keys on addresses of their own finish their handshakes and hold
//             connections without ever showing a pass, dialling again whatever closes
//             (--holder-keys, --holds-per-key, --holder-rate: handshakes a second at most); they
//             run in a process of their own, killed at the end: the agent hears nothing more
//   passless-one-address  the same keys all on one address
//   both      the ipv4 and relayed floods at once, with direct and relayed devices in turn
//   session   one device key on one address, with one session pass (web, 5 s lifetime), dials
//             --session-rate connections a second, shows the pass once on each (a stream it
//             ends at the answer) and holds the connection; devices direct and relayed in two
//             waves, the second once the pass has expired
//   neighbour-handshakes  from the devices' own address, --neighbour-per-second first packets
//             a second that answer their Retries and never finish (the agent validates every
//             first packet by a Retry in this round); devices from that address in three waves
//             10 s apart
//   neighbour-keys  from the devices' own address, 3 throw-away keys that hold connections
//             without a pass, dialling at --neighbour-rate handshakes a second; devices from that
//             address in three waves 10 s apart
//   many-addresses  --many-addresses addresses each holding one connection without a pass,
//             dialling as fast as the machine lets them, --many-rate at most; devices direct and
//             relayed in two waves
//   late-stream  an idle agent; devices connect at once and open their first stream --late-s
//             later, the way the test device's forward does when its local client comes late
//   neighbour-streams  from the devices' own address, 8 throw-away keys holding 8 connections
//             each, dialling at --neighbour-rate at most; each connection opens a stream, sends
//             one byte of an open frame and never the rest, and opens another every --trickle-s;
//             devices from that address in three waves 10 s apart
//   relayed-streams  the same from 128 keys through the test relay, 8 connections each, dialling
//             at --stream-rate at most; devices direct and relayed in two waves
//   many-streams  the same from 64 addresses with 9 keys of 8 connections each (more than an
//             address may hold without a pass, and more than the agent holds); fresh direct
//             devices in two waves, and returning devices: direct ones that got their page
//             before the flood, keep their connection idle for 60 s and then open a second
//             tunnel on it; from 20 s on, newcomers from --newcomers fresh addresses, one such
//             connection each, dialling at --newcomer-rate at most
//   many-streams-ipv6  the same from 20 IPv6 /48s, each three /56s of three /64s, 5 keys of 8
//             connections on each /64 (the newcomers each from a /48 of its own)
//   passless-datagrams  4 addresses x 8 keys x 8 connections without a pass, each sending
//             --datagrams of the largest datagrams once, each place dialling again until it
//             holds its connection: the agent's memory 15 s after all 256 are open against the
//             same connections without datagrams (an agent of its own), within 48 MB
//   session-unread  --unread-keys keys (1), each with a session web pass of its own on its 64
//             connections, each with 8 streams that show the first 5 bytes of an open frame
//             (held to the pass deadline, opened again) and --unread-streams (8) that show the
//             pass and write 2 MiB the agent does not read while they wait; after each 8th
//             refused stream the connection is dialled again; devices in two waves; the agent's
//             peak under 200 MB
//   gateway-lookups  the agent in mode gateway, the page server on an allowed address of the
//             round's network namespace; --lookup-holders keys (1), each with a session web
//             pass of its own, keep --lookup-streams streams each naming host names that never
//             resolve (the agent's resolver gives them no answer for 30 s); devices in three
//             waves, each wave's median page within 5 s, and all of them within 1.5x of the
//             same round without those keys (root: skipped without the namespace); with
//             --named-target the devices' passes name the page server by a name the agent
//             looks up at once, so that their tunnels too wait for a lookup permit
//   slow-handshakes  from the devices' own address, one key with 16 handshakes at a time that
//             send their last flight one byte every --drip-ms and dial again as soon as one ends
//             (--drip-rate dials a second at most); devices from that address in four waves 10 s
//             apart
//   slow-handshakes-48  the same from four /64s in two /56s of one IPv6 /48, 16 each; devices
//             from a third /56 of that /48 in three waves
//   slow-relayed  the same from 32 keys through the test relay, 16 each; devices direct and
//             relayed in three waves
//   slow-table  the same from 128 IPv4 addresses, 16 each (the whole table); devices direct and
//             relayed in four waves
//   redialling-neighbour  from the devices' own address, 8 throw-away keys with 16 places each
//             that hold connections without a pass and without a stream (the address holds 64),
//             each place dialling again as soon as its connection is taken (--redial-rate
//             handshakes a second at most); devices from that address in three waves 10 s apart
//   neighbour-handshakes-48  first packets that answer their Retries and never finish from four
//             /64s of one IPv6 /48, each in a /56 of its own, 1,024 a second; devices from a
//             fifth /56 of that /48 in three waves
//   redial-at-hold  from the devices' own address, one key with 16 places, each dial answering
//             once (the first byte of its last flight) and given up --redial-ms after it began
//             for a new one, a refused one dialled again 1 ms later; devices in four waves
//   redial-table  the same from 128 addresses, 16 each (the whole table); devices direct and
//             relayed in four waves
//   redial-relayed  the same from 32 keys through the test relay, 16 each; devices direct and
//             relayed in three waves
//   far-neighbour-handshakes  neighbour-handshakes at 40 first packets a second, the devices
//             150 ms and 250 ms away (each way) in turn, in four waves
//   far-redialling-neighbour  redialling-neighbour with the devices of far-neighbour-handshakes
//
// NAME@RATE runs the round NAME with its flood at RATE: first packets a second, or the holders'
// handshakes a second at most (neighbour-handshakes@1000). The rounds whose waves judge the
// page median too (within 5 s): neighbour-handshakes and the rounds above from
// neighbour-handshakes-48 on.
//
// The older rounds judge one wave of devices and the memory; the later ones judge each wave of
// devices and give the memory as figures. Every round gives the machine's CPU load over it:
// other work on the machine moves these figures.
//
// A rate of 0 sends no flood of that kind: the devices' own times, to set the others against.
// Run as root for the network namespace (without one, the ipv6 round is skipped).

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/src/async/deadline.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "p2p/src/endpoint.hpp"
#include "testing/device/device.hpp"
#include "testing/relay/raw_client.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/support/child.hpp"
#include "testing/support/initial.hpp"

namespace zz = zodazador;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kAlpn = {"zodazador/2"};
constexpr size_t kPage = 16 << 10;
constexpr double kMemoryMargin = 20 << 10;  // KiB: how close to the resting memory counts as back

// `key` none: a fresh one.
zz::p2p::EndpointConfig config_at(const std::string& at, zz::p2p::EndpointLimits limits,
                                  std::optional<zz::Seed> key = std::nullopt) {
  zz::p2p::EndpointConfig cfg;
  cfg.secret_key = key ? std::move(*key) : std::move(*zz::crypto::generate_seed());
  cfg.alpns = kAlpn;
  cfg.bind = {{asio::ip::make_address(at), 0}};
  cfg.limits = limits;
  return cfg;
}

asio::awaitable<std::shared_ptr<zz::p2p::Endpoint>> bind(asio::any_io_executor ex,
                                                         zz::p2p::EndpointConfig cfg) {
  auto at = cfg.bind.at(0).address().to_string();
  auto ep = co_await zz::p2p::Endpoint::bind(ex, std::move(cfg));
  if (!ep) {
    std::fprintf(stderr, "bind %s: %s\n", at.c_str(), ep.error().to_string().c_str());
    std::exit(1);
  }
  co_return *ep;
}

asio::awaitable<std::shared_ptr<zz::p2p::Endpoint>> bind_at(
    asio::any_io_executor ex, const std::string& at, zz::p2p::EndpointLimits limits,
    std::optional<zz::Seed> key = std::nullopt) {
  co_return co_await bind(ex, config_at(at, limits, std::move(key)));
}

// A relay as an endpoint names it: its url, its discovery port and the authority to trust.
struct RelayAt {
  std::string url;
  uint16_t discovery_port = 0;
  std::string ca_file;
};

zz::p2p::EndpointConfig with_relay(zz::p2p::EndpointConfig cfg, const RelayAt& relay) {
  cfg.relays = {{relay.url, relay.discovery_port}};
  cfg.relay.ca_file = relay.ca_file;
  return cfg;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `cond` every 20 ms for up to `limit`; whether it held.
template <class Cond>
asio::awaitable<bool> within(std::chrono::milliseconds limit, Cond cond) {
  const auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) co_return false;
    co_await pause(20ms);
  }
  co_return true;
}

// ---- the tunnels' target: a page server on 127.0.0.1 that answers each connection with the
// page once the request ended.

class PageServer {
 public:
  // `page` bytes in answer (a sink of uploads answers one).
  explicit PageServer(asio::any_io_executor ex, const std::string& at = "127.0.0.1",
                      size_t page = kPage)
      : acceptor_(std::make_shared<asio::ip::tcp::acceptor>(
            ex, asio::ip::tcp::endpoint{asio::ip::make_address(at), 0})) {
    asio::co_spawn(ex, serve(acceptor_, page), asio::detached);
  }
  ~PageServer() {
    asio::post(acceptor_->get_executor(), [a = acceptor_] { a->close(); });
  }
  uint16_t port() const { return acceptor_->local_endpoint().port(); }

 private:
  static asio::awaitable<void> answer(asio::ip::tcp::socket s, size_t size) {
    std::vector<uint8_t> buf(64 << 10);
    while (true) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    std::vector<uint8_t> page(size, 'p');
    (void)co_await asio::async_write(s, asio::buffer(page),
                                     asio::experimental::as_tuple(asio::use_awaitable));
  }
  static asio::awaitable<void> serve(std::shared_ptr<asio::ip::tcp::acceptor> a, size_t page) {
    while (a->is_open()) {
      auto [ec, s] = co_await a->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) continue;
      asio::co_spawn(a->get_executor(), answer(std::move(s), page), asio::detached);
    }
  }
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
};

// ---- a device's distance: packets from the device go on to the agent `delay` later, from an
// address of the proxy's own (what the agent sees as the device), and the answers come back
// `delay` later.
class DelayProxy {
 public:
  DelayProxy(asio::any_io_executor ex, const std::string& outer_at, asio::ip::udp::endpoint agent,
             std::chrono::milliseconds delay)
      : s_(std::make_shared<State>(ex, outer_at, agent, delay)) {
    asio::co_spawn(ex, pump(s_, true), asio::detached);
    asio::co_spawn(ex, pump(s_, false), asio::detached);
  }
  ~DelayProxy() {
    asio::post(s_->inner.get_executor(), [s = s_] {
      s->inner.close();
      s->outer.close();
    });
  }
  // Where the device dials.
  asio::ip::udp::endpoint address() const { return s_->inner.local_endpoint(); }

 private:
  struct State {
    State(asio::any_io_executor ex, const std::string& outer_at, asio::ip::udp::endpoint a,
          std::chrono::milliseconds d)
        : inner(ex, {asio::ip::make_address(outer_at).is_v6() ? asio::ip::make_address("::1")
                                                              : asio::ip::make_address("127.0.0.1"),
                     0}),
          outer(ex, {asio::ip::make_address(outer_at), 0}),
          agent(a),
          delay(d) {}
    asio::ip::udp::socket inner, outer;
    asio::ip::udp::endpoint agent, device;
    std::chrono::milliseconds delay;
  };

  static asio::awaitable<void> later(std::shared_ptr<State> s, bool to_agent,
                                     std::vector<uint8_t> packet) {
    asio::steady_timer t(s->inner.get_executor(), s->delay);
    co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::error_code ec;
    if (to_agent && s->outer.is_open())
      s->outer.send_to(asio::buffer(packet), s->agent, 0, ec);
    else if (!to_agent && s->inner.is_open())
      s->inner.send_to(asio::buffer(packet), s->device, 0, ec);
  }

  // Packets the device sends (`to_agent`), or those the agent answers, each sent on later.
  static asio::awaitable<void> pump(std::shared_ptr<State> s, bool to_agent) {
    auto& socket = to_agent ? s->inner : s->outer;
    std::vector<uint8_t> buf(2048);
    asio::ip::udp::endpoint from;
    while (socket.is_open()) {
      auto [ec, n] = co_await socket.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        if (!socket.is_open()) co_return;
        continue;
      }
      if (to_agent) s->device = from;
      asio::co_spawn(s->inner.get_executor(),
                     later(s, to_agent, std::vector<uint8_t>(buf.begin(), buf.begin() + n)),
                     asio::detached);
    }
  }

  std::shared_ptr<State> s_;
};

// A device's distance from the relay, whose connection is TLS over TCP: each connection to
// port() goes on to the relay from the proxy, and every byte read on one side is written on the
// other `delay` later, in order.
class TcpDelayProxy {
 public:
  TcpDelayProxy(asio::any_io_executor ex, uint16_t relay_port, std::chrono::milliseconds delay)
      : s_(std::make_shared<State>(ex, relay_port, delay)) {
    asio::co_spawn(ex, accept_loop(s_), asio::detached);
  }
  ~TcpDelayProxy() {
    asio::post(s_->acceptor.get_executor(), [s = s_] {
      s->acceptor.close();
      for (auto& w : s->links)
        if (auto l = w.lock()) l->close();
    });
  }
  uint16_t port() const { return s_->acceptor.local_endpoint().port(); }

 private:
  using tcp = asio::ip::tcp;
  // One direction of a link: what was read, each with the time it is due on the other side.
  struct Leg {
    explicit Leg(asio::any_io_executor ex) : wake(ex) {}
    std::deque<std::pair<Clock::time_point, std::vector<uint8_t>>> due;
    asio::steady_timer wake;
    bool ended = false;
  };
  struct Link {
    explicit Link(tcp::socket s)
        : device(std::move(s)),
          relay(device.get_executor()),
          up(device.get_executor()),
          down(device.get_executor()) {}
    void close() {
      std::error_code ec;
      device.close(ec);
      relay.close(ec);
      up.wake.cancel();
      down.wake.cancel();
    }
    tcp::socket device, relay;
    Leg up, down;  // device to relay, relay to device
  };
  struct State {
    State(asio::any_io_executor ex, uint16_t port, std::chrono::milliseconds d)
        : acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0}),
          relay({asio::ip::make_address("127.0.0.1"), port}),
          delay(d) {}
    tcp::acceptor acceptor;
    tcp::endpoint relay;
    std::chrono::milliseconds delay;
    std::vector<std::weak_ptr<Link>> links;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<State> s) {
    while (s->acceptor.is_open()) {
      auto [ec, socket] =
          co_await s->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) continue;
      auto l = std::make_shared<Link>(std::move(socket));
      s->links.push_back(l);
      auto [cec] = co_await l->relay.async_connect(
          s->relay, asio::experimental::as_tuple(asio::use_awaitable));
      if (cec) {
        l->close();
        continue;
      }
      l->device.set_option(tcp::no_delay(true));
      l->relay.set_option(tcp::no_delay(true));
      auto ex = s->acceptor.get_executor();
      asio::co_spawn(ex, read_leg(l, l->device, l->up, s->delay), asio::detached);
      asio::co_spawn(ex, write_leg(l, l->relay, l->up), asio::detached);
      asio::co_spawn(ex, read_leg(l, l->relay, l->down, s->delay), asio::detached);
      asio::co_spawn(ex, write_leg(l, l->device, l->down), asio::detached);
    }
  }

  // (the unnamed first parameter keeps the link while this reads)
  static asio::awaitable<void> read_leg(std::shared_ptr<Link>, tcp::socket& from, Leg& leg,
                                        std::chrono::milliseconds delay) {
    std::vector<uint8_t> buf(16 << 10);
    while (true) {
      auto [ec, n] = co_await from.async_read_some(
          asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      leg.due.emplace_back(Clock::now() + delay,
                           std::vector<uint8_t>(buf.begin(), buf.begin() + long(n)));
      leg.wake.cancel();
    }
    leg.ended = true;  // the other side ends too, once what was read has gone
    leg.wake.cancel();
  }

  static asio::awaitable<void> write_leg(std::shared_ptr<Link> l, tcp::socket& to, Leg& leg) {
    while (to.is_open()) {
      if (leg.due.empty() && leg.ended) break;
      leg.wake.expires_at(leg.due.empty() ? Clock::time_point::max() : leg.due.front().first);
      if (leg.due.empty() || Clock::now() < leg.due.front().first) {
        (void)co_await leg.wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(leg.due.front().second),
                                                asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) break;
      leg.due.pop_front();
    }
    l->close();
  }

  std::shared_ptr<State> s_;
};

// What tells a datagram whose first packet is an Initial (a QUIC v1 long header of type 0) from
// another: its destination id (a resent Initial keeps it, an answer to a Retry takes the Retry's)
// and whether it carries a token.
struct InitialHead {
  std::vector<uint8_t> destination;
  bool token = false;
};

std::optional<InitialHead> initial_head(std::span<const uint8_t> d) {
  if (d.size() < 7 || (d[0] & 0xb0) != 0x80) return std::nullopt;
  size_t at = 5;
  InitialHead h;
  if (at + 1 + d[at] > d.size()) return std::nullopt;
  h.destination.assign(d.begin() + long(at) + 1, d.begin() + long(at) + 1 + d[at]);
  at += 1 + d[at];
  if (at >= d.size()) return std::nullopt;
  at += 1 + d[at];  // source id
  if (at >= d.size()) return std::nullopt;
  // The token's length, a variable-length integer.
  const size_t len = size_t{1} << (d[at] >> 6);
  if (at + len > d.size()) return std::nullopt;
  uint64_t token = d[at] & 0x3f;
  for (size_t i = 1; i < len; ++i) token = token << 8 | d[at + i];
  h.token = token != 0;
  return h;
}

// A relayed sender: a relay connection that proves a fresh key of its own, and the relayed twin
// of RetryAnswerer: a real client dials address(), its datagrams go to `agent` through the relay
// as this key's, and of what comes back only Retries reach it, so that it answers each one and
// goes no further.
class RelayedAnswerer {
 public:
  RelayedAnswerer(asio::io_context& io, const zz::test::TestRelay& relay,
                  const zz::p2p::EndpointId& agent)
      : s_(std::make_shared<State>(io, relay, agent)) {}
  asio::ip::udp::endpoint address() const { return s_->socket.local_endpoint(); }
  void start() { asio::co_spawn(s_->socket.get_executor(), run(s_), asio::detached); }
  void stop() {
    asio::post(s_->socket.get_executor(), [s = s_] { s->socket.close(); });
  }
  bool ready() const { return s_->ready; }
  // Why the relay connection did not come up; empty while it may.
  std::string failed() const {
    std::lock_guard lock(s_->mu);
    return s_->failed;
  }
  // Dials' first Initials, each counted once however often it was resent.
  size_t first_packets() const { return s_->first_packets; }
  // Retries answered: the first Initial with each Retry's token.
  size_t answers() const { return s_->answers; }
  size_t datagrams() const { return s_->datagrams; }  // all that went through the relay

 private:
  struct State {
    State(asio::io_context& io, const zz::test::TestRelay& relay, const zz::p2p::EndpointId& a)
        : raw(io, relay.tls()->ca_pem),
          port(relay.port()),
          socket(io, {asio::ip::make_address("127.0.0.1"), 0}),
          agent(a) {}
    zz::test::RawRelayClient raw;
    uint16_t port;
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint client;
    zz::p2p::EndpointId agent;
    std::atomic<bool> ready{false};
    std::atomic<size_t> first_packets{0}, answers{0}, datagrams{0};
    // The destination ids of the last Initials sent: a dial lives a second, and one address
    // carries a few dials a second.
    std::deque<std::vector<uint8_t>> recent;
    mutable std::mutex mu;
    std::string failed;
  };

  static asio::awaitable<void> run(std::shared_ptr<State> s) {
    std::string why;
    if (auto up = co_await s->raw.open(s->port); !up) {
      why = up.error().to_string();
    } else {
      auto key = std::move(*zz::crypto::generate_seed());
      auto welcome = co_await s->raw.prove(key, "127.0.0.1:" + std::to_string(s->port));
      if (!welcome)
        why = welcome.error().to_string();
      else if (welcome->type != zz::p2p::relay::FrameType::Welcome)
        why = "the relay refused the key";
    }
    if (!why.empty()) {
      std::lock_guard lock(s->mu);
      s->failed = why;
      co_return;
    }
    asio::co_spawn(s->socket.get_executor(), from_relay(s), asio::detached);
    s->ready = true;
    std::array<uint8_t, 2048> buf;
    asio::ip::udp::endpoint from;
    while (true) {
      auto [ec, n] = co_await s->socket.async_receive_from(
          asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
      if (!s->socket.is_open()) co_return;
      if (ec) continue;
      s->client = from;
      std::span<const uint8_t> d(buf.data(), n);
      // One write at a time on the relay connection: the next datagram waits for this one.
      if (!co_await s->raw.send(zz::p2p::relay::FrameType::Send, s->agent, d)) co_return;
      ++s->datagrams;
      auto h = initial_head(d);
      if (!h || std::find(s->recent.begin(), s->recent.end(), h->destination) != s->recent.end())
        continue;
      ++(h->token ? s->answers : s->first_packets);
      s->recent.push_back(std::move(h->destination));
      if (s->recent.size() > 256) s->recent.pop_front();
    }
  }

  static asio::awaitable<void> from_relay(std::shared_ptr<State> s) {
    while (true) {
      auto f = co_await s->raw.read();
      if (!f || !s->socket.is_open()) co_return;
      if (f->type != zz::p2p::relay::FrameType::Recv || f->payload.size() <= s->agent.size())
        continue;
      auto packet = std::span<const uint8_t>(f->payload).subspan(s->agent.size());
      std::error_code ec;
      if (zz::test::is_retry(packet))
        s->socket.send_to(asio::buffer(packet.data(), packet.size()), s->client, 0, ec);
    }
  }

  std::shared_ptr<State> s_;
};

// The senders' side, on threads of their own so that its work stands in the agent's way no
// more than another machine's would.
struct Attack {
  explicit Attack(int threads) : io(size_t(threads)) {
    for (auto& c : io) work.emplace_back(asio::make_work_guard(c));
    for (auto& c : io) pool.emplace_back([&c] { c.run(); });
  }
  ~Attack() {
    work.clear();
    for (auto& c : io) c.stop();
    for (auto& t : pool) t.join();
  }
  std::vector<asio::io_context> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> pool;
};

// Clients on the attack's threads that dial through `through` (answerers' addresses; answerer i
// on thread i % threads), `per_second` times a second in all; none at 0.
struct Senders {
  std::vector<std::shared_ptr<zz::p2p::Endpoint>> clients;
  std::vector<std::shared_ptr<zz::test::Flood>> floods;

  asio::awaitable<void> stop() {
    for (auto& f : floods) f->stop = true;
    for (auto& f : floods)
      while (!f->ended) co_await pause(10ms);
    for (auto& c : clients) co_await c->close();
  }
};

asio::awaitable<Senders> start_senders(Attack& attack, const std::string& at,
                                       const std::vector<asio::ip::udp::endpoint>& through,
                                       int per_second) {
  zz::p2p::EndpointLimits quick;
  quick.handshake_timeout = 1s;  // the senders' own dials go nowhere
  quick.close_drain = 0ms;
  Senders s;
  if (per_second <= 0) co_return s;  // no flood: the devices' own time, for comparison
  // No more senders than dials a second or addresses to dial through, and the rate shared out
  // to the last one.
  const size_t n = std::min({attack.io.size(), size_t(per_second), through.size()});
  for (size_t t = 0; t < n; ++t)
    s.clients.push_back(co_await bind_at(attack.io[t].get_executor(), at, quick));
  std::vector<std::vector<asio::ip::udp::endpoint>> mine(n);
  for (size_t i = 0; i < through.size(); ++i) mine[i % n].push_back(through[i]);
  for (size_t t = 0; t < n; ++t) {
    const int rate = per_second / int(n) + (t < size_t(per_second) % n ? 1 : 0);
    s.floods.push_back(std::make_shared<zz::test::Flood>());
    asio::co_spawn(attack.io[t], zz::test::answered_flood(s.clients[t], mine[t], rate, s.floods[t]),
                   asio::detached);
  }
  co_return s;
}

struct Settings {
  int devices = 10;
  int per_second = 10'000;
  size_t addresses = 1'500;
  std::chrono::milliseconds delay{75};
  int attack_threads = 3;
  size_t table = 0;  // the agent's handshake places; 0: the endpoint's default
  size_t relay_keys = 300;
  int relayed_per_second = 3'000;
  std::chrono::milliseconds relay_delay{50};
  size_t holder_keys = 150;
  size_t holds_per_key = 32;
  int holder_rate = 1'500;
  std::chrono::seconds memory_wait{30};
  // The session round: the pass holder's dials a second, and the connections it tries to hold.
  int session_rate = 1'000;
  size_t session_places = 8'192;
  // The neighbour rounds, from the devices' own address.
  int neighbour_per_second = 20;
  size_t neighbour_keys = 3;
  // Places enough that they go on dialling at the rate while 64 are held, the round through.
  size_t neighbour_holds_per_key = 1'000;
  int neighbour_rate = 100;
  // The many-addresses round.
  size_t many_addresses = 5'000;
  int many_rate = 2'000;
  // The late-stream round: from a device's connection to its first stream.
  std::chrono::seconds late{30};
  // The rounds of keys whose connections open a stream, send one byte of an open frame on it and
  // never the rest, again every `trickle`: their dials a second (the neighbour's is
  // neighbour_rate).
  std::chrono::seconds trickle{9};
  int stream_rate = 400;
  // In the many-streams rounds, keys at fresh addresses that come once the flood holds what it
  // can, one stream-holding connection each, and their dials a second.
  size_t newcomers = 1'000;
  int newcomer_rate = 100;
  // The rounds of what a peer can make the agent hold: each passless connection's datagrams, the
  // session pass holder's streams of 2 MiB on each connection, the gateway pass holder's streams
  // naming names that never resolve.
  size_t datagrams = 1'100;
  size_t unread_streams = 8;  // with the 8 held streams, 16: within the 8 permits and 24 waiting
  size_t unread_keys = 1;     // session-unread: keys, each with a session pass of its own
  size_t lookup_streams = 64;
  size_t lookup_holders = 1;  // gateway-lookups: keys, each with a session pass of its own
  bool named_target = false;  // gateway-lookups: the devices' passes name the page server's name
  // The slow-handshake rounds: between the bytes of the last flight, and the dials a second at
  // most of those that send it so.
  std::chrono::milliseconds drip{900};
  int drip_rate = 1'000;
  // The re-dialling neighbour's handshakes a second at most.
  int redial_rate = 150;
  // The redial rounds: from a dial that answered once to the next (the answer's hold, before
  // the hold followed the peer's round trip).
  std::chrono::milliseconds redial_every{1'000};
};

// The page server's address in the gateway round: on the round's network namespace's loopback,
// for mode gateway admits no loopback address.
constexpr const char* kGatewayPages = "10.77.0.1";
// Its name, which the round's agent looks up at once (with --named-target the devices name it).
constexpr const char* kGatewayName = "pages.bench.test";

// ---- throw-away keys that finish their handshakes and hold connections, without a pass or with
// one session pass, in a process of their own (this program with --holders), so that they can
// vanish at once.

struct HolderCounts {
  std::atomic<size_t> held{0};
  std::atomic<size_t> made{0};   // handshakes finished
  std::atomic<size_t> dials{0};  // dials begun
  std::atomic<size_t> paid{0};   // connections on which the pass was taken
};

// How the places of the holders' keys behave.
struct HoldPlan {
  asio::ip::udp::endpoint agent;
  zz::p2p::EndpointId agent_id{};
  std::string relay_url;  // empty: direct; else the agent is dialled by its id through it
  std::string pass;       // empty: none shown
  Clock::duration every{};
  Clock::duration trickle{};  // 0: no stream
  // Each dial sends its last flight one byte every this long (0: at once), and ends when the
  // agent ends it or its handshake would have timed out.
  Clock::duration drip{};
  // With a drip: each dial is given up this long after it began and the place dials again at
  // once, a dial that ended sooner (refused) 1 ms after it ended (0: none given up).
  Clock::duration redial{};
};

// Opens a stream with the first byte of an open frame and nothing more, and again every
// `every`, keeping each until the connection ends: the agent waits its pass deadline for the
// rest of each, and counts a refused pass when it runs out.
asio::awaitable<void> trickle(zz::p2p::Connection& c, Clock::duration every) {
  std::vector<zz::p2p::BiStream> streams;
  const std::vector<uint8_t> first = {0};
  bool ended = c.close_reason().has_value();
  while (!ended) {
    auto s = co_await c.open_bi();
    if (s) {
      auto sent = co_await s->send->write(first);
      if (sent) streams.push_back(std::move(*s));
    }
    auto closing = c.closed();
    auto closed = co_await zz::async::with_deadline(std::move(closing), every);
    ended = closed.has_value() || c.close_reason().has_value();
  }
}

bool relay_up(const zz::p2p::Endpoint& key) {
  auto st = key.relay_status();
  return !st.empty() && st[0].status == zz::p2p::RelayState::Status::Connected;
}

// One place of a key: dials, shows the plan's pass on one stream when there is one (and ends
// that stream at the answer) or trickles streams, holds what it got until it closes, and dials
// again, no sooner than `every` after its last dial.
asio::awaitable<void> hold(std::shared_ptr<zz::p2p::Endpoint> key, const HoldPlan& plan,
                           Clock::duration first, HolderCounts& n) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = Clock::now() + first;
  while (!plan.relay_url.empty() && !relay_up(*key)) co_await pause(50ms);
  if (plan.redial.count() > 0) {
    // Its first byte answers the agent's flight at once and starts the hold; the next dial comes
    // as the hold of this one ends, so that the place never stands unheld for long.
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    while (true) {
      ++n.dials;
      const auto began = Clock::now();
      auto alpns = kAlpn;
      auto dial = plan.relay_url.empty()
                      ? key->connect(plan.agent, plan.agent_id, std::move(alpns))
                      : key->connect_relay(plan.relay_url, plan.agent_id, std::move(alpns));
      (void)co_await zz::async::with_deadline(std::move(dial), plan.redial);
      if (Clock::now() - began < plan.redial) co_await pause(1ms);
    }
  }
  while (true) {
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
    next = Clock::now() + plan.every;
    auto alpns = kAlpn;
    ++n.dials;
    if (plan.drip.count() > 0) {
      // Its handshake is done on this side once its last flight is under way, and its dial
      // ends when the agent ends it: given up at the agent's handshake time-out at the latest,
      // to dial again.
      auto dial = plan.relay_url.empty()
                      ? key->connect(plan.agent, plan.agent_id, std::move(alpns))
                      : key->connect_relay(plan.relay_url, plan.agent_id, std::move(alpns));
      (void)co_await zz::async::with_deadline(std::move(dial),
                                              zz::p2p::EndpointLimits{}.handshake_timeout);
      continue;
    }
    zz::Result<std::shared_ptr<zz::p2p::Connection>> c = zz::fail("not dialled");
    if (plan.relay_url.empty())
      c = co_await key->connect(plan.agent, plan.agent_id, std::move(alpns));
    else
      c = co_await key->connect_relay(plan.relay_url, plan.agent_id, std::move(alpns));
    if (!c) continue;
    ++n.made;
    ++n.held;
    std::optional<zz::device::AgentLink> link;
    if (!plan.pass.empty()) {
      link.emplace(*c);
      if (auto s = co_await link->open_tcp(plan.pass)) {
        ++n.paid;
        s->send->reset(0);
        s->recv->stop(0);
      }
    } else if (plan.trickle.count() > 0) {
      co_await trickle(**c, plan.trickle);
    }
    (void)co_await (*c)->closed();
    --n.held;
  }
}

// argv: agent address, agent port, agent id (hex), handshakes a second, connections per key,
// threads, a key file or "-", seconds between trickled streams (0: none), milliseconds between
// the bytes of a dripped last flight (0: none), milliseconds from a dripped dial to the next (0:
// none), the relay ("-": none;
// else its url, discovery port and authority file), then "ADDRESS*KEYS" for each address. A key
// file holds a key's seed (hex) on its first line and a pass on its second: the first key is that
// one, and every place shows that pass. Prints "held H made M dials D paid P" every second, for
// ever.
int holders_main(const std::vector<std::string>& a) {
  if (a.size() < 12) return 2;
  HoldPlan plan;
  plan.agent = {asio::ip::make_address(a[0]), uint16_t(std::stoi(a[1]))};
  auto id_bytes = zz::hex::decode(a[2]);
  if (!id_bytes || id_bytes->size() != plan.agent_id.size()) return 2;
  std::copy(id_bytes->begin(), id_bytes->end(), plan.agent_id.begin());
  const int rate = std::max(1, std::stoi(a[3]));
  const size_t per_key = std::stoul(a[4]);
  const size_t threads = std::max<size_t>(1, std::stoul(a[5]));
  std::optional<zz::Seed> first_key;
  if (a[6] != "-") {
    std::ifstream in(a[6]);
    std::string seed_hex;
    std::getline(in, seed_hex);
    std::getline(in, plan.pass);
    auto seed = zz::hex::decode(seed_hex);
    if (!seed || seed->size() != 32 || plan.pass.empty()) return 2;
    first_key = std::move(*zz::Seed::from(*seed));
  }
  plan.trickle = std::chrono::seconds(std::stoi(a[7]));
  const std::chrono::milliseconds drip(std::stoi(a[8]));
  plan.drip = drip;
  plan.redial = std::chrono::milliseconds(std::stoi(a[9]));
  size_t specs = 11;
  std::optional<RelayAt> relay;
  if (a[10] != "-") {
    if (a.size() < 14) return 2;
    relay = RelayAt{a[10], uint16_t(std::stoi(a[11])), a[12]};
    plan.relay_url = relay->url;
    specs = 13;
  }
  // Thousands of keys want a socket each.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<asio::io_context> io(threads);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  for (auto& c : io) work.emplace_back(asio::make_work_guard(c));
  std::vector<std::thread> pool;
  for (auto& c : io) pool.emplace_back([&c] { c.run(); });
  zz::p2p::EndpointLimits limits;
  limits.close_drain = 0ms;
  std::vector<std::shared_ptr<zz::p2p::Endpoint>> keys;
  for (size_t i = specs; i < a.size(); ++i) {
    auto star = a[i].find('*');
    auto at = a[i].substr(0, star);
    size_t n = std::stoul(a[i].substr(star + 1));
    for (size_t k = 0; k < n; ++k) {
      auto& ctx = io[keys.size() % io.size()];
      auto cfg = config_at(at, limits, std::exchange(first_key, std::nullopt));
      cfg.drip_last_flight_for_testing = drip;
      if (relay) {
        cfg = with_relay(std::move(cfg), *relay);
        cfg.relay.probe_duration = 0ms;  // they stay on the relay
      }
      keys.push_back(asio::co_spawn(ctx,
                                    bind(asio::any_io_executor(ctx.get_executor()), std::move(cfg)),
                                    asio::use_future)
                         .get());
    }
  }
  // Each place dials at most once every `every`, the first ones spread at the rate and taken
  // from the keys in turn, so that every key dials from the start.
  HolderCounts counts;
  const size_t places = keys.size() * per_key;
  plan.every = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(double(places) / rate));
  for (size_t k = 0; k < keys.size(); ++k) {
    for (size_t p = 0; p < per_key; ++p) {
      const size_t place = p * keys.size() + k;
      auto first = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(double(place) / rate));
      asio::co_spawn(io[k % io.size()], hold(keys[k], plan, first, counts), asio::detached);
    }
  }
  while (true) {
    std::this_thread::sleep_for(1s);
    std::printf("held %zu made %zu dials %zu paid %zu\n", counts.held.load(), counts.made.load(),
                counts.dials.load(), counts.paid.load());
    std::fflush(stdout);
  }
}

// What a round's holders do: how fast they dial, how many connections each key holds, the key
// file of the pass they show ("-": none), how often they open a stream that never shows one (0:
// never), whether they dial through the round's relay, how slowly they send the last flight
// of each handshake (0: at once; else they hold no connection, only a handshake place) and, with
// a drip, how long after a dial they dial again (0: once it ended).
struct HolderPlan {
  int rate = 0;
  size_t per_key = 0;
  std::string key_file = "-";
  std::chrono::seconds trickle{0};
  bool relayed = false;
  std::chrono::milliseconds drip{0};
  std::chrono::milliseconds redial{0};
};

class Holders {
 public:
  // `relay`: the round's, for a plan that dials through it.
  Holders(const zz::bench::AgentProcess& agent, const std::vector<std::string>& specs,
          const HolderPlan& plan, int threads, const zz::test::TestRelay* relay) {
    if (specs.empty() || plan.rate <= 0) return;
    std::vector<std::string> argv = {"/proc/self/exe",
                                     "--holders",
                                     agent.address.address().to_string(),
                                     std::to_string(agent.address.port()),
                                     zz::hex::encode(agent.id),
                                     std::to_string(plan.rate),
                                     std::to_string(plan.per_key),
                                     std::to_string(threads),
                                     plan.key_file,
                                     std::to_string(plan.trickle.count()),
                                     std::to_string(plan.drip.count()),
                                     std::to_string(plan.redial.count())};
    if (plan.relayed && relay)
      argv.insert(argv.end(), {relay->url(), std::to_string(relay->discovery_port()),
                               relay->ca_file().string()});
    else
      argv.push_back("-");
    argv.insert(argv.end(), specs.begin(), specs.end());
    child_ = zz::test::Child(std::move(argv));
    reader_ = std::thread([this] {
      while (auto line = child_.line(std::chrono::hours(1))) {
        size_t held = 0, made = 0, dials = 0, paid = 0;
        if (std::sscanf(line->c_str(), "held %zu made %zu dials %zu paid %zu", &held, &made,
                        &dials, &paid) == 4) {
          held_ = held;
          made_ = made;
          dials_ = dials;
          paid_ = paid;
          ready_ = true;
        }
      }
    });
  }
  ~Holders() { vanish(); }
  size_t held() const { return held_; }
  size_t made() const { return made_; }
  size_t dials() const { return dials_; }
  size_t paid() const { return paid_; }
  // Its keys are bound and their places dial (the first count came).
  bool ready() const { return ready_; }
  // Gone at once, without a word to the agent.
  void vanish() {
    if (!child_.started()) return;
    kill(child_.pid(), SIGKILL);
    if (reader_.joinable()) reader_.join();
    child_.stop();
    child_ = {};
  }

 private:
  zz::test::Child child_;
  std::thread reader_;
  std::atomic<size_t> held_{0}, made_{0}, dials_{0}, paid_{0};
  std::atomic<bool> ready_{false};
};

// ---- the devices

struct DeviceResult {
  bool ok = false;
  double ms = 0;
  std::string why;
};

// One wave's devices: what each got and how many have ended. The device tasks share it, so that
// one that outlasts its wave's wait writes into nothing freed.
struct WaveResults {
  std::vector<DeviceResult> direct, relayed;
  int done = 0;
};

// What a device needs to reach the agent and ask for its page.
struct Target {
  asio::ip::udp::endpoint agent;
  zz::p2p::EndpointId agent_id{};
  std::string agent_hex;
  const zz::Seed* portal = nullptr;  // signs the devices' passes
  uint16_t page_port = 0;
  std::string page_host = "127.0.0.1";  // where the page server listens
};

zz::Result<std::string> page_pass(const zz::p2p::EndpointId& device, const Target& to) {
  zz::device::PassMinter minter(to.portal->clone(), to.agent_hex, zz::hex::encode(device));
  zz::device::PassOrder order;
  order.target = {to.page_host, to.page_port, "tcp"};
  return minter.mint(order);
}

// Opens a tunnel on `link` with a pass to the page server and asks for the page; `t0`: when the
// device began.
asio::awaitable<void> page_on(zz::device::AgentLink& link, const zz::p2p::EndpointId& device,
                              const Target& to, Clock::time_point t0, DeviceResult& out) {
  auto pass = page_pass(device, to);
  if (!pass) {
    out.why = pass.error().to_string();
    co_return;
  }
  auto s = co_await link.open_tcp(std::move(*pass));
  if (!s) {
    out.why = s.error().to_string();
    co_return;
  }
  const uint8_t get[] = {'G', 'E', 'T'};
  (void)co_await s->send->write(get);
  (void)s->send->finish();
  std::array<uint8_t, 4096> buf;
  size_t got = 0;
  while (true) {
    auto n = co_await s->recv->read_some(buf);
    if (!n) {
      out.why = n.error().to_string();
      break;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got == kPage) {
    out.ok = true;
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  } else if (out.why.empty()) {
    out.why = "the page came short";
  }
}

// The same on `conn`, dialled at `t0`, which it closes.
asio::awaitable<void> get_page(zz::Result<std::shared_ptr<zz::p2p::Connection>> conn,
                               const zz::p2p::EndpointId& device, const Target& to,
                               Clock::time_point t0, DeviceResult& out) {
  if (!conn) {
    out.why = conn.error().to_string();
    co_return;
  }
  zz::device::AgentLink link(*conn);
  co_await page_on(link, device, to, t0, out);
}

// The test device's forward on `conn`, dialled when it had to be: a local listener whose clients
// each get a tunnel of their own. The first client comes `late` after the dial and asks for the
// page; its time counts from its arrival.
asio::awaitable<void> get_page_later(zz::Result<std::shared_ptr<zz::p2p::Connection>> conn,
                                     const zz::p2p::EndpointId& device, const Target& to,
                                     std::chrono::seconds late, DeviceResult& out) {
  if (!conn) {
    out.why = conn.error().to_string();
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  auto connection = *conn;
  auto link = std::make_shared<zz::device::AgentLink>(connection);
  auto refused = std::make_shared<std::string>();  // why the forward gave a client no tunnel
  auto ended = std::make_shared<bool>(false);
  asio::ip::tcp::acceptor listener(ex, {asio::ip::make_address("127.0.0.1"), 0});
  auto next_open = [device, to]() -> zz::Result<zz::proto::Open> {
    auto pass = page_pass(device, to);
    if (!pass) return zz::fail(std::move(pass.error()));
    return zz::proto::Open{std::nullopt, std::move(*pass), std::nullopt};
  };
  asio::co_spawn(ex,
                 zz::device::forward(listener, link, next_open,
                                     [refused](const zz::Error& e) { *refused = e.to_string(); }),
                 [ended](std::exception_ptr) { *ended = true; });
  co_await pause(late);
  std::string gone;
  if (auto closed = connection->close_reason())
    gone = "the connection ended before its first stream (" + closed->reason + ")";
  const auto t0 = Clock::now();
  asio::ip::tcp::socket client(ex);
  size_t got = 0;
  std::error_code ec;
  co_await client.async_connect(listener.local_endpoint(),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    const char get[] = "GET";
    co_await asio::async_write(client, asio::buffer(get, 3),
                               asio::redirect_error(asio::use_awaitable, ec));
    client.shutdown(asio::socket_base::shutdown_send, ec);
    std::array<uint8_t, 4096> buf;
    while (!ec) {
      auto n = co_await client.async_read_some(asio::buffer(buf),
                                               asio::redirect_error(asio::use_awaitable, ec));
      got += n;
    }
  }
  if (got == kPage) {
    out.ok = true;
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  } else {
    out.why = !gone.empty()      ? gone
              : !refused->empty() ? *refused
                                  : "the page came short (" + ec.message() + ")";
  }
  listener.close(ec);
  (void)co_await within(1s, [&] { return *ended; });
}

// Asks for the page on `conn`, at once or `late` after the dial (`t0`).
asio::awaitable<void> fetch(zz::Result<std::shared_ptr<zz::p2p::Connection>> conn,
                            const zz::p2p::EndpointId& device, const Target& to,
                            Clock::time_point t0, std::chrono::seconds late, DeviceResult& out) {
  if (late.count() > 0)
    co_await get_page_later(std::move(conn), device, to, late, out);
  else
    co_await get_page(std::move(conn), device, to, t0, out);
}

asio::awaitable<void> direct_device(std::string at, Target to, std::chrono::milliseconds delay,
                                    std::chrono::seconds late, std::shared_ptr<WaveResults> wave,
                                    size_t i) {
  auto ex = co_await asio::this_coro::executor;
  DelayProxy proxy(ex, at, to.agent, delay);
  zz::p2p::EndpointLimits limits;
  limits.close_drain = 0ms;
  auto device = co_await bind_at(ex, proxy.address().address().to_string(), limits);
  auto t0 = Clock::now();
  auto alpns = kAlpn;
  co_await fetch(co_await device->connect(proxy.address(), to.agent_id, std::move(alpns)),
                 device->id(), to, t0, late, wave->direct[i]);
  co_await device->close();
  ++wave->done;
}

// Devices that got their page before the flood and come back on the same connection later.
struct ReturningResults {
  std::vector<DeviceResult> first, second;
  int first_done = 0, done = 0;
};

// A direct device that gets its page, keeps its connection idle for `idle` (the keep-alives
// alone) and then asks for the page again through a second tunnel on it.
asio::awaitable<void> returning_device(std::string at, Target to, std::chrono::milliseconds delay,
                                       std::chrono::seconds idle,
                                       std::shared_ptr<ReturningResults> r, size_t i) {
  auto ex = co_await asio::this_coro::executor;
  DelayProxy proxy(ex, at, to.agent, delay);
  zz::p2p::EndpointLimits limits;
  limits.close_drain = 0ms;
  auto device = co_await bind_at(ex, proxy.address().address().to_string(), limits);
  auto alpns = kAlpn;
  auto t0 = Clock::now();
  auto conn = co_await device->connect(proxy.address(), to.agent_id, std::move(alpns));
  if (!conn) {
    r->first[i].why = conn.error().to_string();
    ++r->first_done;
  } else {
    zz::device::AgentLink link(*conn);
    co_await page_on(link, device->id(), to, t0, r->first[i]);
    ++r->first_done;
    if (r->first[i].ok) {
      co_await pause(idle);
      if (auto gone = (*conn)->close_reason())
        r->second[i].why = "closed while idle: " + gone->reason;
      else
        co_await page_on(link, device->id(), to, Clock::now(), r->second[i]);
    }
  }
  if (!r->first[i].ok) r->second[i].why = "no first page";
  co_await device->close();
  ++r->done;
}

// A device whose relay is `delay` away each way, through a TCP proxy of its own.
asio::awaitable<void> relayed_device(const zz::test::TestRelay& relay, Target to,
                                     std::chrono::milliseconds delay, std::chrono::seconds late,
                                     std::shared_ptr<WaveResults> wave, size_t i) {
  auto ex = co_await asio::this_coro::executor;
  TcpDelayProxy proxy(ex, relay.port(), delay);
  const RelayAt far{"https://127.0.0.1:" + std::to_string(proxy.port()), relay.discovery_port(),
                    relay.ca_file().string()};
  zz::p2p::EndpointLimits limits;
  limits.close_drain = 0ms;
  auto cfg = with_relay(config_at("127.0.0.1", limits), far);
  cfg.relay.probe_duration = 0ms;  // it stays on the relay, as behind a NAT that lets nothing in
  auto device = co_await bind(ex, std::move(cfg));
  const auto up_by = Clock::now() + 10s;
  auto up = [&] {
    auto st = device->relay_status();
    return !st.empty() && st[0].status == zz::p2p::RelayState::Status::Connected;
  };
  while (!up() && Clock::now() < up_by) co_await pause(5ms);
  if (!up()) {
    wave->relayed[i].why = "its relay connection did not come up";
  } else {
    auto t0 = Clock::now();
    auto alpns = kAlpn;
    co_await fetch(co_await device->connect_relay(far.url, to.agent_id, std::move(alpns)),
                   device->id(), to, t0, late, wave->relayed[i]);
  }
  co_await device->close();
  ++wave->done;
}

// ---- the rounds

// Devices that come together from `at` after the flood began, direct and relayed ones in turn,
// 300 ms apart.
struct Wave {
  std::chrono::seconds at{3};
  std::vector<std::string> direct;  // one address per direct device (several may share one)
  int relayed = 0;
  std::chrono::seconds late{0};        // from a device's dial to its first stream
  std::chrono::milliseconds delay{0};  // the direct devices' distance, each way; 0: --delay-ms
};

struct Round {
  std::string name;  // as --rounds names it
  std::string agent_at = "127.0.0.1";
  bool retry_always = false;       // the agent validates every first packet by a Retry
  std::vector<std::string> flood;  // addresses that answer Retries and never finish
  int flood_rate = 0;              // their first packets a second; 0: --per-second
  bool relayed_flood = false;      // relay keys that answer Retries through the relay
  std::vector<std::string> holders;  // "ADDRESS*KEYS": keys that hold connections
  HolderPlan holding;                // rate 0: --holder-rate and --holds-per-key
  bool session_pass = false;         // the holders (one key) show one session pass
  std::vector<Wave> waves;
  // Direct devices, one at each address, that get their page before the flood, keep their
  // connection idle for `idle` and then ask for the page again on it: judged on the second.
  std::vector<std::string> returning;
  std::chrono::seconds idle{60};
  // Keys at fresh addresses, one each, that come `newcomers_at` after the flood began, once it
  // holds what it can, and hold connections as the round's holders do (rate 0: none).
  std::vector<std::string> newcomers;
  HolderPlan newcoming;
  std::chrono::seconds newcomers_at{20};
  bool memory_verdict = true;  // the older rounds judge the memory; the others give its figures
  // Each wave's page median (of each kind of devices) is judged too: within this (0: not).
  std::chrono::seconds median_within{0};
};

std::string mb(uint64_t kib) {
  char out[32];
  std::snprintf(out, sizeof out, "%.1f MB", double(kib) / 1024);
  return out;
}

const char* verdict(bool ok) { return ok ? "PASS" : "FAIL"; }

// One kind of devices' line, and whether at least 9 in 10 got their page (and, with a
// `median_within`, whether their page median was within it). A device still at work when its
// wave's wait ended failed too.
bool report_devices(const char* indent, const char* kind, const std::vector<DeviceResult>& results,
                    std::chrono::seconds waited,
                    std::chrono::seconds median_within = std::chrono::seconds(0)) {
  std::vector<double> ms;
  std::string why;
  for (const auto& r : results) {
    if (r.ok) ms.push_back(r.ms);
    if (!r.ok && why.empty())
      why = r.why.empty() ? "no page within " + std::to_string(waited.count()) + " s" : r.why;
  }
  bool ok = ms.size() * 10 >= results.size() * 9;
  std::printf("%s%-8s devices: %2zu/%zu pages", indent, kind, ms.size(), results.size());
  if (!ms.empty())
    std::printf(", page median %.0f ms, max %.0f ms", zz::bench::quantile(ms, 0.5),
                zz::bench::quantile(ms, 1.0));
  if (!why.empty()) std::printf(" (first failure: %s)", why.c_str());
  std::printf("  [%s: at least 9 in 10]", verdict(ok));
  if (median_within.count() > 0) {
    const bool fast =
        !ms.empty() && zz::bench::quantile(ms, 0.5) <= 1000.0 * double(median_within.count());
    std::printf(" [%s: median within %lld s]", verdict(fast),
                static_cast<long long>(median_within.count()));
    ok &= fast;
  }
  std::printf("\n");
  return ok;
}

// A key and the one session pass it shows (web, 5 s lifetime, to the page server), in a file of
// `dir` only root may read, for the holders' process.
std::string session_key_file(const zz::bench::ScratchDir& dir, const zz::Seed& portal,
                             const std::string& agent_hex, uint16_t page_port) {
  auto seed = std::move(*zz::crypto::generate_seed());
  auto pub = *zz::crypto::public_key(seed);
  zz::device::PassMinter minter(portal.clone(), agent_hex, zz::hex::encode(pub));
  zz::device::PassOrder order;
  order.target = {"127.0.0.1", page_port, "web"};
  order.session = true;
  order.lifetime = 5;
  auto pass = minter.mint(order);
  if (!pass) {
    std::fprintf(stderr, "the session pass: %s\n", pass.error().to_string().c_str());
    std::exit(1);
  }
  const auto path = dir.path() + "/session-key";
  std::ofstream out(path);
  out << zz::hex::encode(seed.span()) << "\n" << *pass << "\n";
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

// What one wave saw besides its devices.
struct WaveFigures {
  uint64_t rss = 0;  // the agent's, as the wave ended
  size_t held = 0;   // connections the holders held then
};

asio::awaitable<bool> run_round(const Round& r, const Settings& set, const zz::Seed& portal) {
  auto ex = co_await asio::this_coro::executor;
  const auto round_began = Clock::now();
  const auto cpu_before = zz::bench::machine_cpu();
  const auto load_before = zz::bench::load_average();
  std::unique_ptr<zz::test::TestRelay> relay;
  std::vector<std::string> extra = {"--bind", r.agent_at};
  if (set.table > 0) extra.insert(extra.end(), {"--handshake-places", std::to_string(set.table)});
  if (r.retry_always) extra.push_back("--retry-always");
  const bool relayed_devices =
      std::any_of(r.waves.begin(), r.waves.end(), [](const Wave& w) { return w.relayed > 0; });
  if (r.relayed_flood || relayed_devices || r.holding.relayed) {
    auto started = zz::test::TestRelay::start({});
    if (!started) {
      std::fprintf(stderr, "the test relay: %s\n", started.error().to_string().c_str());
      std::exit(1);
    }
    relay = std::move(*started);
    extra.insert(extra.end(),
                 {"--relay", relay->url(), "--relay-port", std::to_string(relay->discovery_port()),
                  "--relay-ca", relay->ca_file().string()});
  }
  auto agent = zz::bench::start_agent(ZZ_BENCH_AGENT, portal, 0, extra);
  if (!agent) {
    std::fprintf(stderr, "the agent: %s\n", agent.error().to_string().c_str());
    std::exit(1);
  }
  if (relay && !co_await within(10s, [&] {
        auto ids = relay->clients();
        return std::find(ids.begin(), ids.end(), agent->id) != ids.end();
      })) {
    std::fprintf(stderr, "the agent did not connect to the relay\n");
    std::exit(1);
  }
  PageServer pages(ex);
  const Target to{agent->address, agent->id, agent->agent_id, &portal, pages.port()};
  const pid_t pid = agent->child.pid();
  const uint64_t rss_idle = zz::bench::rss_kib(pid);
  const double agent_cpu_before = zz::bench::cpu_seconds(pid);

  // The returning devices' first pages, before any flood.
  auto returning = std::make_shared<ReturningResults>();
  returning->first.resize(r.returning.size());
  returning->second.resize(r.returning.size());
  for (size_t i = 0; i < r.returning.size(); ++i) {
    asio::co_spawn(ex, returning_device(r.returning[i], to, set.delay, r.idle, returning, i),
                   asio::detached);
    co_await pause(300ms);
  }
  (void)co_await within(30s, [&] { return returning->first_done == int(r.returning.size()); });

  Attack attack(set.attack_threads);
  std::vector<std::unique_ptr<zz::test::RetryAnswerer>> answerers;
  std::vector<asio::ip::udp::endpoint> through;
  for (size_t i = 0; i < r.flood.size(); ++i) {
    auto& io = attack.io[i % attack.io.size()];
    answerers.push_back(std::make_unique<zz::test::RetryAnswerer>(
        io.get_executor(), asio::ip::make_address(r.flood[i]), agent->address));
    answerers.back()->start();
    through.push_back(answerers.back()->address());
  }
  Senders direct;
  if (!r.flood.empty())
    direct = co_await start_senders(attack, r.flood.at(0), through,
                                    r.flood_rate > 0 ? r.flood_rate : set.per_second);
  std::vector<std::unique_ptr<RelayedAnswerer>> relayed_answerers;
  Senders relayed;
  if (r.relayed_flood) {
    std::vector<asio::ip::udp::endpoint> via;
    for (size_t i = 0; i < set.relay_keys; ++i) {
      relayed_answerers.push_back(
          std::make_unique<RelayedAnswerer>(attack.io[i % attack.io.size()], *relay, agent->id));
      relayed_answerers.back()->start();
      via.push_back(relayed_answerers.back()->address());
    }
    std::string why;
    (void)co_await within(20s, [&] {
      for (const auto& a : relayed_answerers) {
        if (!a->failed().empty()) why = a->failed();
        if (!why.empty() || !a->ready()) return !why.empty();
      }
      return true;
    });
    for (const auto& a : relayed_answerers)
      if (!a->ready() && why.empty()) why = "too slow to come up";
    if (!why.empty()) {
      std::fprintf(stderr, "a sender's relay connection: %s\n", why.c_str());
      std::exit(1);
    }
    relayed = co_await start_senders(attack, "127.0.0.1", via, set.relayed_per_second);
  }
  HolderPlan plan = r.holding;
  if (plan.rate == 0) plan = {set.holder_rate, set.holds_per_key, "-"};
  zz::bench::ScratchDir key_dir;
  if (r.session_pass) plan.key_file = session_key_file(key_dir, portal, to.agent_hex, to.page_port);
  Holders holders(*agent, r.holders, plan, set.attack_threads, relay.get());
  // The flood's clock starts once the holders have their keys bound (thousands take a while).
  if (!r.holders.empty() && !co_await within(120s, [&] { return holders.ready(); })) {
    std::fprintf(stderr, "the holders did not come up\n");
    std::exit(1);
  }

  auto counts = [&] {
    std::array<size_t, 5> n{};
    for (const auto& a : answerers) n[0] += a->retries();
    for (const auto& a : relayed_answerers) {
      n[1] += a->first_packets();
      n[2] += a->answers();
    }
    n[3] = holders.made();
    n[4] = holders.dials();
    return n;
  };
  const auto flood_began = Clock::now();
  std::array<size_t, 5> before{};
  Clock::time_point started;
  uint64_t rss_peak = rss_idle;
  std::vector<std::vector<DeviceResult>> direct_results, relayed_results;
  std::vector<WaveFigures> figures;
  std::vector<std::chrono::seconds> waited;
  std::unique_ptr<Holders> newcomers;
  for (size_t w = 0; w < r.waves.size(); ++w) {
    const auto& wave = r.waves[w];
    // The places fill, Retries are answered, connections are held.
    while (Clock::now() < flood_began + wave.at) {
      if (!newcomers && !r.newcomers.empty() && Clock::now() >= flood_began + r.newcomers_at)
        newcomers = std::make_unique<Holders>(*agent, r.newcomers, r.newcoming, set.attack_threads,
                                              relay.get());
      co_await pause(100ms);
      rss_peak = std::max(rss_peak, zz::bench::rss_kib(pid));
    }
    if (w == 0) {
      before = counts();
      started = Clock::now();
    }
    auto results = std::make_shared<WaveResults>();
    results->direct.resize(wave.direct.size());
    results->relayed.resize(size_t(wave.relayed));
    const size_t n_direct = wave.direct.size();
    const size_t n_relayed = size_t(wave.relayed);
    for (size_t i = 0; i < std::max(n_direct, n_relayed); ++i) {
      if (i < n_direct) {
        const auto delay = wave.delay.count() > 0 ? wave.delay : set.delay;
        asio::co_spawn(ex, direct_device(wave.direct[i], to, delay, wave.late, results, i),
                       asio::detached);
        co_await pause(300ms);
        rss_peak = std::max(rss_peak, zz::bench::rss_kib(pid));
      }
      if (i < n_relayed) {
        asio::co_spawn(ex, relayed_device(*relay, to, set.relay_delay, wave.late, results, i),
                       asio::detached);
        co_await pause(300ms);
        rss_peak = std::max(rss_peak, zz::bench::rss_kib(pid));
      }
    }
    // A device's own time-outs end it well before this; the limit only guards against a hang.
    const auto limit = wave.late + 90s;
    const auto give_up = Clock::now() + limit;
    while (results->done < int(n_direct + n_relayed) && Clock::now() < give_up) {
      co_await pause(100ms);
      rss_peak = std::max(rss_peak, zz::bench::rss_kib(pid));
    }
    direct_results.push_back(results->direct);
    relayed_results.push_back(results->relayed);
    figures.push_back({zz::bench::rss_kib(pid), holders.held()});
    waited.push_back(limit);
  }
  // The returning devices come back while the flood goes on.
  const auto returning_limit = r.idle + 90s;
  const auto returning_until = Clock::now() + returning_limit;
  while (returning->done < int(r.returning.size()) && Clock::now() < returning_until) {
    co_await pause(100ms);
    rss_peak = std::max(rss_peak, zz::bench::rss_kib(pid));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto after = counts();
  const size_t held = holders.held();
  const size_t paid = holders.paid();
  const size_t newcomers_dials = newcomers ? newcomers->dials() : 0;
  const size_t newcomers_held = newcomers ? newcomers->held() : 0;
  const double newcomers_seconds =
      std::chrono::duration<double>(Clock::now() - flood_began - r.newcomers_at).count();
  if (newcomers) newcomers->vanish();

  // The flood ends; the agent is left to its own timers.
  co_await direct.stop();
  co_await relayed.stop();
  for (auto& a : answerers) a->stop();
  for (auto& a : relayed_answerers) a->stop();
  holders.vanish();
  const auto ended = Clock::now();
  const auto cpu_after = zz::bench::machine_cpu();
  const double agent_cpu = zz::bench::cpu_seconds(pid) - agent_cpu_before;
  const double flood_seconds = std::chrono::duration<double>(ended - round_began).count();
  std::optional<double> back_after;
  uint64_t rss_last = 0;
  const std::chrono::seconds memory_wait =
      set.memory_wait + (r.holders.empty() ? std::chrono::seconds(0)
                                           : std::chrono::duration_cast<std::chrono::seconds>(
                                                 zz::p2p::EndpointLimits{}.idle_timeout));
  while (Clock::now() - ended < memory_wait) {
    rss_last = zz::bench::rss_kib(pid);
    if (!back_after && double(rss_last) <= double(rss_idle) + kMemoryMargin)
      back_after = std::chrono::duration<double>(Clock::now() - ended).count();
    rss_peak = std::max(rss_peak, rss_last);
    co_await pause(500ms);
  }
  agent->child.stop();
  if (relay) relay->stop();

  auto rate = [&](size_t i) { return double(after[i] - before[i]) / seconds; };
  std::printf("  flood:");
  if (!r.flood.empty()) std::printf(" %.0f validated first packets/s;", rate(0));
  if (r.relayed_flood)
    std::printf(" %.0f relayed first packets/s, %.0f Retries answered/s;", rate(1), rate(2));
  if (!r.holders.empty()) {
    if (r.memory_verdict)
      std::printf(" %.0f handshakes finished/s, %zu connections held at the end;", rate(3), held);
    else
      std::printf(" %.0f dials/s, %.0f handshakes finished/s, %zu connections held at the end;",
                  rate(4), rate(3), held);
  }
  if (!r.newcomers.empty())
    std::printf(
        " newcomers from %zu fresh addresses from %lld s: %.0f dials/s, %zu held at the "
        "end;",
        r.newcomers.size(), static_cast<long long>(r.newcomers_at.count()),
        double(newcomers_dials) / newcomers_seconds, newcomers_held);
  if (r.session_pass) std::printf(" the pass taken on %zu connections in all;", paid);
  if (r.flood.empty() && !r.relayed_flood && r.holders.empty()) std::printf(" none;");
  std::printf(" agent RSS %s at rest, peak %s\n", mb(rss_idle).c_str(), mb(rss_peak).c_str());
  bool ok = true;
  if (r.waves.size() == 1 && r.waves[0].late.count() == 0) {
    if (!direct_results[0].empty())
      ok &= report_devices("  ", "direct", direct_results[0], waited[0]);
    if (!relayed_results[0].empty())
      ok &= report_devices("  ", "relayed", relayed_results[0], waited[0]);
  } else {
    for (size_t w = 0; w < r.waves.size(); ++w) {
      std::printf("  wave %zu, from %lld s", w + 1, static_cast<long long>(r.waves[w].at.count()));
      if (r.waves[w].late.count() > 0)
        std::printf(", first stream %lld s after the dial",
                    static_cast<long long>(r.waves[w].late.count()));
      if (r.waves[w].delay.count() > 0)
        std::printf(", direct devices %lld ms away",
                    static_cast<long long>(r.waves[w].delay.count()));
      std::printf(": agent RSS %s at its end", mb(figures[w].rss).c_str());
      if (!r.holders.empty()) std::printf(", %zu connections held by the flood", figures[w].held);
      std::printf("\n");
      if (!direct_results[w].empty())
        ok &= report_devices("    ", "direct", direct_results[w], waited[w], r.median_within);
      if (!relayed_results[w].empty())
        ok &= report_devices("    ", "relayed", relayed_results[w], waited[w], r.median_within);
    }
  }
  if (!r.returning.empty()) {
    const auto first = std::count_if(returning->first.begin(), returning->first.end(),
                                     [](const DeviceResult& d) { return d.ok; });
    std::printf(
        "  returning devices: %zu/%zu pages before the flood; after %lld s idle, on the "
        "same connection:\n",
        size_t(first), r.returning.size(), static_cast<long long>(r.idle.count()));
    ok &= report_devices("    ", "second", returning->second, returning_limit);
  }
  const bool memory_ok = back_after && *back_after <= double(memory_wait.count());
  std::printf("  memory: %s %lld s after the flood ended", mb(rss_last).c_str(),
              static_cast<long long>(memory_wait.count()));
  if (back_after)
    std::printf(", back within 20 MB of rest after %.1f s", *back_after);
  else
    std::printf(", not back within 20 MB of rest");
  if (r.memory_verdict)
    std::printf("  [%s: within %lld s]\n", verdict(memory_ok),
                static_cast<long long>(memory_wait.count()));
  else
    std::printf("\n");
  std::printf(
      "  machine: %u cores %.0f%% busy from the agent's start to the flood's end (%.0f s), the "
      "agent %.0f%% of a core; load average %s before, %s after\n",
      std::thread::hardware_concurrency(),
      100 * zz::bench::busy_share(cpu_before, cpu_after), flood_seconds,
      100 * agent_cpu / flood_seconds, load_before.c_str(), zz::bench::load_average().c_str());
  std::fflush(stdout);
  co_return ok && (memory_ok || !r.memory_verdict);
}

// ---- rounds of what one peer can make the agent hold, and of lookups that never end. Each
// starts its own agents (the same round with and without the attack, where it compares) and
// prints its own verdicts.

zz::bench::AgentProcess agent_or_exit(const zz::Seed& portal, std::vector<std::string> extra) {
  auto agent = zz::bench::start_agent(ZZ_BENCH_AGENT, portal, 0, std::move(extra));
  if (!agent) {
    std::fprintf(stderr, "the agent: %s\n", agent.error().to_string().c_str());
    std::exit(1);
  }
  return std::move(*agent);
}

// Direct devices, one from each of `at`, 300 ms apart; their results once all ended (90 s at
// most), the agent's resident peak kept in `peak` meanwhile.
asio::awaitable<std::vector<DeviceResult>> device_wave(const std::vector<std::string>& at,
                                                       const Target& to, const Settings& set,
                                                       pid_t agent, uint64_t& peak) {
  auto ex = co_await asio::this_coro::executor;
  auto results = std::make_shared<WaveResults>();
  results->direct.resize(at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    asio::co_spawn(ex, direct_device(at[i], to, set.delay, 0s, results, i), asio::detached);
    co_await pause(300ms);
    peak = std::max(peak, zz::bench::rss_kib(agent));
  }
  const auto give_up = Clock::now() + 90s;
  while (results->done < int(at.size()) && Clock::now() < give_up) {
    co_await pause(100ms);
    peak = std::max(peak, zz::bench::rss_kib(agent));
  }
  co_return results->direct;
}

// Samples the agent's resident memory for `d`, keeping its peak.
asio::awaitable<void> watch(pid_t agent, std::chrono::milliseconds d, uint64_t& peak) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    peak = std::max(peak, zz::bench::rss_kib(agent));
    co_await pause(100ms);
  }
}

std::string machine_line(const zz::bench::MachineCpu& cpu_before, const std::string& load_before,
                         Clock::time_point began) {
  char out[256];
  std::snprintf(out, sizeof out,
                "%u cores %.0f%% busy over %.0f s; load average %s before, %s after",
                std::thread::hardware_concurrency(),
                100 * zz::bench::busy_share(cpu_before, zz::bench::machine_cpu()),
                std::chrono::duration<double>(Clock::now() - began).count(), load_before.c_str(),
                zz::bench::load_average().c_str());
  return out;
}

// What the attack's tasks counted, across its threads.
struct AttackCounts {
  std::atomic<size_t> connections{0};  // handshakes finished
  std::atomic<size_t> held{0};         // connections open now
  std::atomic<size_t> failed{0};       // dials that did not finish their handshake
  std::atomic<size_t> datagrams{0};    // datagrams queued to send
  std::atomic<size_t> paid{0};         // connections on which the pass was taken
  std::atomic<size_t> refused{0};      // streams the agent refused or reset
  std::atomic<size_t> unread{0};       // streams that wrote all their bytes
  std::atomic<size_t> lookups{0};      // streams that named a name that never resolves
  std::atomic<bool> stop{false};
};

// One key's `per_key` connections without a pass, each sending `datagrams` of the largest size
// once (paced, for the send queue keeps 256), then held until the attack stops. A place whose
// dial fails, or whose connection the agent ends, dials again: an address's 64 dials at once
// outnumber the 16 handshakes a host may have in flight, and the attacker wants its places.
asio::awaitable<void> datagram_key(std::shared_ptr<zz::p2p::Endpoint> key, Target to,
                                   size_t per_key, size_t datagrams, AttackCounts& n) {
  auto ex = co_await asio::this_coro::executor;
  for (size_t c = 0; c < per_key; ++c) {
    asio::co_spawn(
        ex,
        [&n, key, to, datagrams]() -> asio::awaitable<void> {
          while (!n.stop) {
            auto alpns = kAlpn;
            auto conn = co_await key->connect(to.agent, to.agent_id, std::move(alpns));
            if (!conn) {
              ++n.failed;
              co_await pause(100ms);
              continue;
            }
            ++n.connections;
            ++n.held;
            const size_t size = (*conn)->max_datagram_size().value_or(0);
            for (size_t i = 0; size > 0 && i < datagrams && !(*conn)->close_reason(); ++i) {
              if ((*conn)->send_datagram(std::vector<uint8_t>(size, uint8_t(i)))) ++n.datagrams;
              if (i % 8 == 7) co_await pause(50ms);
            }
            while (!n.stop && !(*conn)->close_reason()) co_await pause(100ms);
            --n.held;
            (*conn)->close(0, "");
          }
        },
        asio::detached);
  }
  while (!n.stop) co_await pause(100ms);
  co_await pause(200ms);
  co_await key->close();
}

// passless-datagrams: 4 addresses x 8 keys x 8 connections without a pass, each sending
// --datagrams of the largest datagrams once; the agent's memory 15 s after all 256 are open
// against the same connections sending none, in an agent of its own.
asio::awaitable<bool> passless_datagrams(const Settings& set, const zz::Seed& portal) {
  const auto began = Clock::now();
  const auto cpu_before = zz::bench::machine_cpu();
  const auto load_before = zz::bench::load_average();
  uint64_t rest[2]{}, held[2]{}, peak[2]{};
  size_t made[2]{}, open[2]{}, failed[2]{}, sent[2]{};
  double all_in[2]{};  // s from the first dial until all 256 were open
  for (int with = 0; with < 2; ++with) {
    auto agent = agent_or_exit(portal, {});
    const pid_t pid = agent.child.pid();
    const Target to{agent.address, agent.id, agent.agent_id, &portal, 0};
    rest[with] = peak[with] = zz::bench::rss_kib(pid);
    AttackCounts n;
    {
      Attack attack(set.attack_threads);
      zz::p2p::EndpointLimits limits;
      limits.close_drain = 0ms;
      size_t k = 0;
      for (size_t a = 0; a < 4; ++a)
        for (size_t i = 0; i < 8; ++i, ++k) {
          auto& io = attack.io[k % attack.io.size()];
          auto key =
              asio::co_spawn(
                  io, bind_at(io.get_executor(), "127.11.0." + std::to_string(a + 1), limits),
                  asio::use_future)
                  .get();
          asio::co_spawn(io, datagram_key(key, to, 8, with ? set.datagrams : 0, n), asio::detached);
        }
      // All 256 open (60 s at most), then 15 s for the datagrams to come.
      const auto dialled = Clock::now();
      while (n.held < 256 && Clock::now() < dialled + 60s) co_await watch(pid, 100ms, peak[with]);
      all_in[with] = std::chrono::duration<double>(Clock::now() - dialled).count();
      co_await watch(pid, 15s, peak[with]);
      held[with] = zz::bench::rss_kib(pid);
      made[with] = n.connections;
      open[with] = n.held;
      failed[with] = n.failed;
      sent[with] = n.datagrams;
      n.stop = true;
      co_await pause(1s);
    }
    agent.child.stop();
  }
  const double grown = double(held[1]) - double(held[0]);
  // A comparison of fewer connections than asked for measures nothing.
  const bool ok = grown <= 48.0 * 1024 && open[0] == 256 && open[1] == 256;
  for (int with = 0; with < 2; ++with)
    std::printf(
        "  %s: %zu open at the end (%zu handshakes finished, %zu dials failed; all open after "
        "%.1f s), %zu datagrams sent; agent RSS %s at rest, %s 15 s later (peak %s)\n",
        with ? "with datagrams" : "without datagrams", open[with], made[with], failed[with],
        all_in[with], sent[with], mb(rest[with]).c_str(), mb(held[with]).c_str(),
        mb(peak[with]).c_str());
  std::printf("  memory: %+.1f MB with the datagrams  [%s: within 48 MB, all 256 connections]\n",
              grown / 1024, verdict(ok));
  std::printf("  machine: %s\n", machine_line(cpu_before, load_before, began).c_str());
  std::fflush(stdout);
  co_return ok;
}

// The first frame of a stream showing `pass`, naming `to` when given.
std::vector<uint8_t> open_frame(const std::string& pass, const std::string& to = "",
                                uint16_t port = 80) {
  std::string body = "{\"pass\":\"" + pass + "\"";
  if (!to.empty())
    body += ",\"to\":{\"host\":\"" + to + "\",\"port\":" + std::to_string(port) + "}";
  body += "}";
  auto prefix = zz::proto::length_prefix(uint32_t(body.size()));
  std::vector<uint8_t> out(prefix.begin(), prefix.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// A stream of `c`, again and again: the first 5 bytes of `frame` (`whole` false), or all of it
// and 2 MiB behind it; each waits for the agent's end of it. After each 8th refused whole stream
// of the connection (`refusals`), it closes the connection.
asio::awaitable<void> unread_stream(std::shared_ptr<zz::p2p::Connection> c,
                                    std::shared_ptr<size_t> refusals, std::vector<uint8_t> frame,
                                    bool whole, AttackCounts& n) {
  const std::vector<uint8_t> chunk(64 << 10, 'u');
  while (!n.stop && !c->close_reason()) {
    auto s = co_await c->open_bi();
    if (!s) co_return;
    bool failed = false;
    if (!whole) {
      failed = !co_await s->send->write(std::span(frame).first(5));
    } else {
      failed = !co_await s->send->write(frame);
      for (size_t sent = 0; !failed && sent < (2u << 20); sent += chunk.size())
        failed = !co_await s->send->write(chunk);
      if (!failed) ++n.unread;
    }
    std::array<uint8_t, 512> buf;
    while (!failed) {
      auto got = co_await s->recv->read_some(buf);
      if (!got || *got == 0) break;
    }
    if (failed || !whole) {
      ++n.refused;
      if (whole && ++*refusals % 8 == 0) c->close(0, "");
    }
  }
}

// One place of the session pass holder: dials, shows the pass once, then keeps 8 streams that
// show the first 5 bytes of an open frame (each opened again when the agent ends it) and
// `unread` streams that each show the pass and write 2 MiB behind it; after each 8th refused
// stream it closes the connection and dials again.
asio::awaitable<void> unread_place(std::shared_ptr<zz::p2p::Endpoint> key, Target to,
                                   std::string pass, size_t unread, AttackCounts& n) {
  auto ex = co_await asio::this_coro::executor;
  const auto frame = open_frame(pass);
  while (!n.stop) {
    auto alpns = kAlpn;
    auto conn = co_await key->connect(to.agent, to.agent_id, std::move(alpns));
    if (!conn) {
      co_await pause(100ms);
      continue;
    }
    ++n.connections;
    auto c = *conn;
    auto link = std::make_shared<zz::device::AgentLink>(c);
    if (auto s = co_await link->open_tcp(pass)) {
      ++n.paid;
      s->send->reset(0);
      s->recv->stop(0);
    }
    auto refusals = std::make_shared<size_t>(0);
    for (size_t i = 0; i < 8; ++i)
      asio::co_spawn(ex, unread_stream(c, refusals, frame, false, n), asio::detached);
    for (size_t i = 0; i < unread; ++i)
      asio::co_spawn(ex, unread_stream(c, refusals, frame, true, n), asio::detached);
    while (!n.stop && !c->close_reason()) co_await pause(100ms);
    c->close(0, "");
    co_await pause(50ms);
  }
}

// A key and one session pass (web, to the page server) that outlives the round: 300 s, the
// longest lifetime the agent takes (a pass that claims more is refused outright), and the
// rounds that use it end well within that.
std::pair<zz::Seed, std::string> session_key(const zz::Seed& portal, const Target& to) {
  constexpr uint64_t lifetime = 300;
  auto seed = std::move(*zz::crypto::generate_seed());
  auto pub = *zz::crypto::public_key(seed);
  zz::device::PassMinter minter(portal.clone(), to.agent_hex, zz::hex::encode(pub));
  zz::device::PassOrder order;
  order.target = {to.page_host, to.page_port, "web"};
  order.session = true;
  order.lifetime = lifetime;
  auto pass = minter.mint(order);
  if (!pass) {
    std::fprintf(stderr, "the session pass: %s\n", pass.error().to_string().c_str());
    std::exit(1);
  }
  return {std::move(seed), *pass};
}

// The number of threads of a process (its status file's "Threads:"), or 0 when it cannot be read.
size_t thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// The median page time of the devices that got theirs (0: none did).
double median_ms(const std::vector<DeviceResult>& results) {
  std::vector<double> ms;
  for (const auto& d : results)
    if (d.ok) ms.push_back(d.ms);
  return ms.empty() ? 0.0 : zz::bench::quantile(ms, 0.5);
}

// A direct device `set.delay` away that sends `bytes` through a tunnel to the sink at `sink_port`
// (a page server of one byte): MB/s from the tunnel's opening to the sink's word that all came
// (0: it did not get through).
asio::awaitable<double> upload_device(std::string at, Target to, uint16_t sink_port,
                                      const Settings& set, size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  DelayProxy proxy(ex, at, to.agent, set.delay);
  zz::p2p::EndpointLimits limits;
  limits.close_drain = 0ms;
  auto device = co_await bind_at(ex, proxy.address().address().to_string(), limits);
  double mb_per_s = 0;
  auto alpns = kAlpn;
  if (auto conn = co_await device->connect(proxy.address(), to.agent_id, std::move(alpns))) {
    to.page_port = sink_port;
    zz::device::AgentLink link(*conn);
    auto pass = page_pass(device->id(), to);
    zz::Result<zz::p2p::BiStream> s = zz::fail("no pass");
    if (pass) s = co_await link.open_tcp(std::move(*pass));
    if (s) {
      const auto t0 = Clock::now();
      const std::vector<uint8_t> chunk(64 << 10, 'w');
      bool sent = true;
      for (size_t n = 0; sent && n < bytes; n += chunk.size()) {
        auto wrote = co_await s->send->write(chunk);
        sent = wrote.has_value();
      }
      if (sent) (void)s->send->finish();
      std::array<uint8_t, 16> word;
      auto got = co_await s->recv->read_some(word);
      if (sent && got && *got == 1)
        mb_per_s = double(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - t0).count();
    }
  }
  co_await device->close();
  co_return mb_per_s;
}

// session-unread: --unread-keys keys, each with a session web pass of its own on 64 connections
// (see unread_place, with --unread-streams), devices in two waves; the agent's peak memory.
asio::awaitable<bool> session_unread(const Settings& set, const zz::Seed& portal) {
  auto ex = co_await asio::this_coro::executor;
  const auto began = Clock::now();
  const auto cpu_before = zz::bench::machine_cpu();
  const auto load_before = zz::bench::load_average();
  auto agent = agent_or_exit(portal, {});
  const pid_t pid = agent.child.pid();
  PageServer pages(ex);
  const Target to{agent.address, agent.id, agent.agent_id, &portal, pages.port()};
  const uint64_t rest = zz::bench::rss_kib(pid);
  uint64_t peak = rest;
  const double agent_cpu_before = zz::bench::cpu_seconds(pid);
  // An honest device's upload through a tunnel, at rest and after each wave: what the receive
  // credit the pass holders leave it lets through.
  PageServer sink(ex, "127.0.0.1", 1);
  constexpr size_t kUpload = 32 << 20;
  std::vector<double> uploads;
  const std::string uploader = "127.2.14.1";
  uploads.push_back(co_await upload_device(uploader, to, sink.port(), set, kUpload));
  AttackCounts n;
  std::vector<std::vector<DeviceResult>> waves;
  std::vector<uint64_t> at_end;
  {
    Attack attack(int(set.unread_keys));  // each key: one socket, one thread
    zz::p2p::EndpointLimits limits;
    limits.close_drain = 0ms;
    std::vector<std::shared_ptr<zz::p2p::Endpoint>> keys;
    for (size_t k = 0; k < set.unread_keys; ++k) {
      auto& io = attack.io[k];
      auto [seed, pass] = session_key(portal, to);
      auto at = "127.12.0." + std::to_string(k + 1);
      keys.push_back(
          asio::co_spawn(io, bind_at(io.get_executor(), at, limits, std::move(seed)),
                         asio::use_future)
              .get());
      for (size_t i = 0; i < 64; ++i)
        asio::co_spawn(io, unread_place(keys.back(), to, pass, set.unread_streams, n),
                       asio::detached);
    }
    const std::vector<std::string> groups = {"127.2.11.", "127.2.12."};
    for (const auto& g : groups) {
      co_await watch(pid, 15s, peak);
      std::vector<std::string> at;
      for (int i = 0; i < set.devices; ++i) at.push_back(g + std::to_string(1 + i));
      waves.push_back(co_await device_wave(at, to, set, pid, peak));
      at_end.push_back(zz::bench::rss_kib(pid));
      // Named before the co_await: g++ 12 frees a temporary string of its operand twice.
      const std::string later = g + "100";
      uploads.push_back(co_await upload_device(later, to, sink.port(), set, kUpload));
      peak = std::max(peak, zz::bench::rss_kib(pid));
    }
    n.stop = true;
    co_await pause(1s);
    for (size_t k = 0; k < keys.size(); ++k)
      asio::co_spawn(attack.io[k], keys[k]->close(), asio::use_future).get();
    co_await pause(500ms);
  }
  const double agent_cpu = zz::bench::cpu_seconds(pid) - agent_cpu_before;
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  agent.child.stop();
  std::printf(
      "  flood: %zu key(s), each one session pass, 64 places with 8 held streams and %zu of "
      "2 MiB each: %zu connections made, the pass taken on %zu, %zu streams refused or ended, "
      "%zu wrote their 2 MiB\n",
      set.unread_keys, set.unread_streams, size_t(n.connections), size_t(n.paid),
      size_t(n.refused), size_t(n.unread));
  bool ok = true;
  for (size_t w = 0; w < waves.size(); ++w) {
    std::printf("  wave %zu, from %zu s: agent RSS %s at its end\n", w + 1, 15 * (w + 1),
                mb(at_end[w]).c_str());
    ok &= report_devices("    ", "direct", waves[w], 90s);
  }
  std::printf("  an honest device's upload of 32 MiB through a tunnel: %.1f MB/s at rest",
              uploads[0]);
  for (size_t w = 1; w < uploads.size(); ++w)
    std::printf(", %.1f MB/s after wave %zu", uploads[w], w);
  std::printf("\n");
  const bool memory_ok = peak < 200 * 1024;
  std::printf("  memory: agent RSS %s at rest, peak %s  [%s: under 200 MB]\n", mb(rest).c_str(),
              mb(peak).c_str(), verdict(memory_ok));
  std::printf("  machine: %s; the agent %.0f%% of a core\n",
              machine_line(cpu_before, load_before, began).c_str(), 100 * agent_cpu / seconds);
  std::fflush(stdout);
  co_return ok&& memory_ok;
}

// One stream place of a gateway pass holder: again and again, a stream showing the pass and
// naming a host name that never resolves, until the agent answers.
asio::awaitable<void> lookup_place(std::shared_ptr<zz::device::AgentLink> link, std::string pass,
                                   size_t place, AttackCounts& n) {
  for (size_t i = 0; !n.stop && !link->connection()->close_reason(); ++i) {
    ++n.lookups;
    // Named before the co_await: g++ 12 frees a temporary string of its operand twice.
    zz::proto::Dest to{"h" + std::to_string(place) + "-" + std::to_string(i) + ".never.invalid",
                       80};
    auto s = co_await link->open_tcp(pass, std::move(to));
    if (!s) ++n.refused;
  }
}

// gateway-lookups: the agent in mode gateway, the page server on an address of the allow-list
// (in the round's network namespace); --lookup-holders keys, each with a session web pass of its
// own, keep --lookup-streams streams each naming names that never resolve; direct devices in
// three waves, 10, 25 and 40 s after the holders began (the first hung lookups return at 30 s),
// against one wave of the same round without those keys, in an agent of its own.
asio::awaitable<bool> gateway_lookups(const Settings& set, const zz::Seed& portal) {
  auto ex = co_await asio::this_coro::executor;
  const auto began = Clock::now();
  const auto cpu_before = zz::bench::machine_cpu();
  const auto load_before = zz::bench::load_average();
  std::vector<DeviceResult> without;
  std::vector<std::vector<DeviceResult>> waves;
  std::vector<std::chrono::seconds> wave_at;
  std::vector<size_t> threads_at;  // the agent's threads at each wave's end
  uint64_t peak = 0;
  size_t lookups = 0, refused = 0;
  for (int with = 0; with < 2; ++with) {
    auto agent = agent_or_exit(
        portal, {"--gateway", std::string(kGatewayPages) + "/32:1-65535/*", "--never-resolve",
                 ".never.invalid", "--name-at", std::string(kGatewayName) + "=" + kGatewayPages});
    const pid_t pid = agent.child.pid();
    PageServer pages(ex, kGatewayPages);
    Target to{agent.address, agent.id, agent.agent_id, &portal, pages.port()};
    to.page_host = kGatewayPages;
    uint64_t agent_peak = 0;
    AttackCounts n;
    {
      Attack attack(with ? int(set.lookup_holders) : 1);  // each key: one socket, one thread
      std::vector<std::shared_ptr<zz::p2p::Endpoint>> keys;
      const auto holders_began = Clock::now();
      for (size_t h = 0; with && h < set.lookup_holders; ++h) {
        auto& io = attack.io[h];
        auto [seed, pass] = session_key(portal, to);
        zz::p2p::EndpointLimits limits;
        limits.close_drain = 0ms;
        auto at = "127.13.0." + std::to_string(h + 1);
        auto key = asio::co_spawn(io, bind_at(io.get_executor(), at, limits, std::move(seed)),
                                  asio::use_future)
                       .get();
        keys.push_back(key);
        // Streams spread over connections of 8, the waiting streams one connection keeps.
        const size_t conns = (set.lookup_streams + 7) / 8;
        for (size_t c = 0; c < conns; ++c) {
          asio::co_spawn(
              io,
              [&n, key, to, pass, c, total = set.lookup_streams]() -> asio::awaitable<void> {
                auto alpns = kAlpn;
                auto conn = co_await key->connect(to.agent, to.agent_id, std::move(alpns));
                if (!conn) co_return;
                auto link = std::make_shared<zz::device::AgentLink>(*conn);
                auto ex = co_await asio::this_coro::executor;
                for (size_t i = c * 8; i < std::min(total, c * 8 + 8); ++i)
                  asio::co_spawn(ex, lookup_place(link, pass, i, n), asio::detached);
                while (!n.stop) co_await pause(100ms);
                link->close();
              },
              asio::detached);
        }
      }
      std::vector<std::string> at;
      for (int i = 0; i < set.devices; ++i) at.push_back("127.2.13." + std::to_string(1 + i));
      // By name, each device's tunnel takes a lookup permit as the pass holders' streams do.
      Target devices_to = to;
      if (set.named_target) devices_to.page_host = kGatewayName;
      const std::vector<std::chrono::seconds> times =
          with ? std::vector<std::chrono::seconds>{10s, 25s, 40s} : std::vector{0s};
      for (auto t : times) {
        while (Clock::now() < holders_began + t) co_await watch(pid, 100ms, agent_peak);
        auto results = co_await device_wave(at, devices_to, set, pid, agent_peak);
        if (!with) {
          without = std::move(results);
          continue;
        }
        waves.push_back(std::move(results));
        wave_at.push_back(t);
        threads_at.push_back(thread_count(pid));
      }
      lookups = n.lookups;
      refused = n.refused;
      n.stop = true;
      co_await pause(500ms);
      for (size_t k = 0; k < keys.size(); ++k)
        asio::co_spawn(attack.io[k], keys[k]->close(), asio::use_future).get();
    }
    if (with) peak = agent_peak;
    agent.child.stop();
  }
  std::printf(
      "  flood: %zu key(s), each %zu streams at a time naming names that never resolve: %zu "
      "named, %zu refused; the devices name the page server by %s\n",
      set.lookup_holders, set.lookup_streams, lookups, refused,
      set.named_target ? "a name the agent looks up" : "its address");
  std::printf("  without the lookups:\n");
  bool ok = report_devices("    ", "direct", without, 90s);
  std::vector<DeviceResult> all_with;
  for (size_t w = 0; w < waves.size(); ++w) {
    std::printf("  with the lookups, wave %zu from %lld s: the agent's threads %zu at its end\n",
                w + 1, static_cast<long long>(wave_at[w].count()), threads_at[w]);
    ok &= report_devices("    ", "direct", waves[w], 90s);
    const double m = median_ms(waves[w]);
    const bool in_time = m > 0 && m <= 5000;
    std::printf("    tunnel opening: median %.0f ms  [%s: within 5 s]\n", m, verdict(in_time));
    ok &= in_time;
    all_with.insert(all_with.end(), waves[w].begin(), waves[w].end());
  }
  const double before = median_ms(without), with_lookups = median_ms(all_with);
  const bool time_ok = before > 0 && with_lookups > 0 && with_lookups <= 1.5 * before;
  std::printf(
      "  tunnel opening: median %.0f ms with the lookups, %.0f ms without (%.2fx)  [%s: "
      "within 1.5x]\n",
      with_lookups, before, before > 0 ? with_lookups / before : 0.0, verdict(time_ok));
  std::printf("  agent RSS peak with the lookups %s\n", mb(peak).c_str());
  std::printf("  machine: %s\n", machine_line(cpu_before, load_before, began).c_str());
  std::fflush(stdout);
  co_return ok&& time_ok;
}

// The rounds above by name, as --rounds names them.
using OwnRound = asio::awaitable<bool> (*)(const Settings&, const zz::Seed&);
const std::vector<std::pair<std::string, OwnRound>>& held_memory_rounds() {
  static const std::vector<std::pair<std::string, OwnRound>> rounds = {
      {"passless-datagrams", passless_datagrams},
      {"session-unread", session_unread},
      {"gateway-lookups", gateway_lookups}};
  return rounds;
}

asio::awaitable<void> all_rounds(std::vector<Round> rounds, std::vector<std::string> own,
                                 Settings set, int& failed) {
  auto portal = std::move(*zz::crypto::generate_seed());
  for (const auto& r : rounds) {
    std::printf("%s:\n", r.name.c_str());
    std::fflush(stdout);
    if (!co_await run_round(r, set, portal)) ++failed;
  }
  for (const auto& name : own) {
    std::printf("%s:\n", name.c_str());
    std::fflush(stdout);
    for (const auto& [n, run] : held_memory_rounds())
      if (n == name && !co_await run(set, portal)) ++failed;
  }
}

// Enters a network namespace of its own with loopback up and holding the IPv6 addresses `v6`;
// false when that is not possible.
bool own_namespace(const std::set<std::string>& v6) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  zz::bench::ScratchDir dir;
  const auto script = dir.path() + "/addresses.ip";
  {
    std::ofstream out(script);
    out << "link set lo up\n";
    for (const auto& a : v6)
      out << "addr add " << a << (a.find(':') == std::string::npos ? "/32" : "/64 dev lo nodad")
          << (a.find(':') == std::string::npos ? " dev lo" : "") << "\n";
  }
  return std::system(("ip -batch " + script + " >/dev/null 2>&1").c_str()) == 0;
}

std::string v6(const char* fmt, size_t a, size_t b) {
  char out[64];
  std::snprintf(out, sizeof out, fmt, a, b);
  return out;
}

std::string v4(const char* prefix, size_t i) {
  return std::string(prefix) + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--holders")
    return holders_main(std::vector<std::string>(argv + 2, argv + argc));
  Settings set;
  std::string which =
      "ipv4,ipv6,relayed,passless,passless-one-address,both,session,neighbour-handshakes,"
      "neighbour-keys,many-addresses,late-stream,neighbour-streams,relayed-streams,many-streams,"
      "many-streams-ipv6,passless-datagrams,session-unread,gateway-lookups,"
      "slow-handshakes,slow-handshakes-48,slow-relayed,slow-table,"
      "redialling-neighbour,"
      "neighbour-handshakes@64,neighbour-handshakes@100,neighbour-handshakes@300,"
      "neighbour-handshakes@1000,neighbour-handshakes-48,redial-at-hold,redial-table,"
      "redial-relayed,far-neighbour-handshakes,far-redialling-neighbour";
  int delay_ms = int(set.delay.count()), relay_delay_ms = int(set.relay_delay.count());
  int memory_wait_s = int(set.memory_wait.count());
  int late_s = int(set.late.count());
  CLI::App app{"Fresh devices getting a page from the agent under floods."};
  app.add_option("--rounds", which, "the rounds, comma-separated");
  app.add_option("--devices", set.devices, "devices of each kind per round");
  app.add_option("--per-second", set.per_second, "direct first packets a second (0: none)");
  app.add_option("--addresses", set.addresses, "direct senders' addresses");
  app.add_option("--delay-ms", delay_ms, "a direct device's distance, each way");
  app.add_option("--attack-threads", set.attack_threads, "the senders' threads")
      ->check(CLI::Range(1, 64));
  app.add_option("--handshake-places", set.table, "the agent's (0: the endpoint's default)");
  app.add_option("--relay-keys", set.relay_keys, "relayed senders")->check(CLI::Range(1, 100000));
  app.add_option("--relayed-per-second", set.relayed_per_second,
                 "relayed first packets a second (0: none)");
  app.add_option("--relay-delay-ms", relay_delay_ms, "a relayed device's distance, each way");
  app.add_option("--holder-keys", set.holder_keys, "keys holding connections without a pass");
  app.add_option("--holds-per-key", set.holds_per_key, "connections each of them holds");
  app.add_option("--holder-rate", set.holder_rate, "their handshakes a second at most (0: none)");
  app.add_option("--memory-wait-s", memory_wait_s, "how long memory may take to come back");
  app.add_option("--session-rate", set.session_rate,
                 "the session pass holder's dials a second")
      ->check(CLI::Range(1, 100'000));
  app.add_option("--session-places", set.session_places,
                 "the connections the session pass holder tries to hold")
      ->check(CLI::Range(1, 100'000));
  app.add_option("--neighbour-per-second", set.neighbour_per_second,
                 "first packets a second from the devices' own address (0: none)");
  app.add_option("--neighbour-rate", set.neighbour_rate,
                 "handshakes a second of the keys on the devices' own address (0: none)");
  app.add_option("--many-addresses", set.many_addresses,
                 "addresses holding one connection each without a pass")
      ->check(CLI::Range(1, 60'000));
  app.add_option("--many-rate", set.many_rate, "their handshakes a second at most")
      ->check(CLI::Range(1, 100'000));
  app.add_option("--late-s", late_s, "from a late device's dial to its first stream")
      ->check(CLI::Range(1, 600));
  int trickle_s = int(set.trickle.count());
  app.add_option("--trickle-s", trickle_s,
                 "between the streams a stream-holding connection opens without a pass")
      ->check(CLI::Range(1, 600));
  app.add_option("--newcomers", set.newcomers,
                 "fresh addresses coming later in the many-streams rounds (0: none)")
      ->check(CLI::Range(0, 60'000));
  app.add_option("--newcomer-rate", set.newcomer_rate, "their handshakes a second at most")
      ->check(CLI::Range(1, 100'000));
  app.add_option("--stream-rate", set.stream_rate,
                 "handshakes a second at most of the stream-holding keys (but the neighbour's)")
      ->check(CLI::Range(1, 100'000));
  app.add_option("--datagrams", set.datagrams,
                 "the largest datagrams each passless connection sends (passless-datagrams)")
      ->check(CLI::Range(0, 100'000));
  app.add_option("--unread-streams", set.unread_streams,
                 "streams of 2 MiB on each of the session pass holder's connections")
      ->check(CLI::Range(0, 200));
  app.add_option("--unread-keys", set.unread_keys,
                 "session pass holders in session-unread, each a key and a pass of its own")
      ->check(CLI::Range(1, 32));
  app.add_option("--lookup-streams", set.lookup_streams,
                 "each gateway pass holder's streams at a time naming names that never resolve")
      ->check(CLI::Range(1, 128));
  app.add_option("--lookup-holders", set.lookup_holders,
                 "gateway pass holders in gateway-lookups, each a key and a pass of its own")
      ->check(CLI::Range(1, 32));
  app.add_flag("--named-target", set.named_target,
               "in gateway-lookups, the devices' passes name the page server by a host name");
  int drip_ms = int(set.drip.count());
  app.add_option("--drip-ms", drip_ms,
                 "between the bytes of a slow handshake's last flight in the slow rounds")
      ->check(CLI::Range(1, 60'000));
  app.add_option("--drip-rate", set.drip_rate, "the slow handshakes' dials a second at most")
      ->check(CLI::Range(1, 100'000));
  app.add_option("--redial-rate", set.redial_rate,
                 "the re-dialling neighbour's handshakes a second at most")
      ->check(CLI::Range(1, 100'000));
  int redial_ms = int(set.redial_every.count());
  app.add_option("--redial-ms", redial_ms,
                 "in the redial rounds, from a dial that answered once to the next")
      ->check(CLI::Range(1, 60'000));
  CLI11_PARSE(app, argc, argv);
  set.drip = std::chrono::milliseconds(drip_ms);
  set.redial_every = std::chrono::milliseconds(redial_ms);
  set.trickle = std::chrono::seconds(trickle_s);
  set.delay = std::chrono::milliseconds(delay_ms);
  set.relay_delay = std::chrono::milliseconds(relay_delay_ms);
  set.memory_wait = std::chrono::seconds(memory_wait_s);
  set.late = std::chrono::seconds(late_s);
  std::set<std::string> wanted;
  {
    std::istringstream in(which);
    for (std::string w; std::getline(in, w, ',');) wanted.insert(w);
  }

  std::vector<std::string> direct_devices, flood4;
  for (int i = 0; i < set.devices; ++i)
    direct_devices.push_back("127.2.0." + std::to_string(1 + i));
  // Fresh devices at fresh addresses, and devices that all share one.
  auto devices_at = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (int i = 0; i < set.devices; ++i) out.push_back(prefix + std::to_string(1 + i));
    return out;
  };
  auto devices_on = [&](const std::string& address) {
    return std::vector<std::string>(size_t(set.devices), address);
  };
  for (size_t i = 0; i < set.addresses; ++i) flood4.push_back(v4("127.1.", i));

  std::set<std::string> own = {"fd5a:9:9::1", kGatewayPages};
  Round r6;
  std::vector<std::string> r6_devices;
  r6.name = "ipv6";
  r6.agent_at = "fd5a:9:9::1";
  for (size_t i = 0; i < set.addresses; ++i) {
    // Each /48 holds three /64s in /56s of their own.
    auto a = v6("fd5a:%zx:0:%zx::1", 0x100 + i / 3, (i % 3) << 8);
    r6.flood.push_back(a);
    own.insert(a);
  }
  for (int i = 0; i < set.devices; ++i) {
    auto a = v6("fd5a:8:%zx:%zx::1", size_t(i + 1), 0);
    r6_devices.push_back(a);
    own.insert(a);
  }
  r6.waves = {{3s, r6_devices}};
  Round r4;
  r4.name = "ipv4";
  r4.flood = flood4;
  r4.waves = {{3s, direct_devices}};
  Round relayed;
  relayed.name = "relayed";
  relayed.relayed_flood = set.relayed_per_second > 0;
  relayed.waves = {{3s, {}, set.devices}};
  Round passless;
  passless.name = "passless";
  for (size_t i = 0; i < set.holder_keys; ++i) passless.holders.push_back(v4("127.3.", i) + "*1");
  passless.waves = {{3s, direct_devices}};
  Round one_address;
  one_address.name = "passless-one-address";
  one_address.holders = {"127.4.0.1*" + std::to_string(set.holder_keys)};
  one_address.waves = {{3s, direct_devices}};
  Round both;
  both.name = "both";
  both.flood = flood4;
  both.relayed_flood = set.relayed_per_second > 0;
  both.waves = {{3s, direct_devices, set.devices}};
  if (set.per_second <= 0) r4.flood.clear(), r6.flood.clear(), both.flood.clear();

  // One key on one address, one session pass. The second wave comes when the pass is no longer
  // taken: its 5 s lifetime and the minute of clock skew the agent allows past it.
  Round session;
  session.name = "session";
  session.holders = {"127.5.0.1*1"};
  session.holding = {set.session_rate, set.session_places};
  session.session_pass = true;
  session.waves = {{10s, devices_at("127.2.1."), set.devices},
                   {75s, devices_at("127.2.2."), set.devices}};
  session.memory_verdict = false;
  // From the devices' own address; a wave in each of three pass deadlines.
  const std::string neighbours = "127.6.0.1";
  const std::vector<Wave> neighbour_waves = {
      {5s, devices_on(neighbours)}, {15s, devices_on(neighbours)}, {25s, devices_on(neighbours)}};
  Round handshakes;
  handshakes.name = "neighbour-handshakes";
  handshakes.retry_always = true;
  if (set.neighbour_per_second > 0) handshakes.flood = {neighbours};
  handshakes.flood_rate = set.neighbour_per_second;
  handshakes.waves = neighbour_waves;
  handshakes.memory_verdict = false;
  handshakes.median_within = 5s;
  Round neighbour_keys;
  neighbour_keys.name = "neighbour-keys";
  neighbour_keys.holders = {neighbours + "*" + std::to_string(set.neighbour_keys)};
  neighbour_keys.holding = {set.neighbour_rate, set.neighbour_holds_per_key};
  neighbour_keys.waves = neighbour_waves;
  neighbour_keys.memory_verdict = false;
  Round many;
  many.name = "many-addresses";
  for (size_t i = 0; i < set.many_addresses; ++i) many.holders.push_back(v4("127.8.", i) + "*1");
  many.holding = {set.many_rate, 1};
  many.waves = {{15s, devices_at("127.2.3."), set.devices},
                {35s, devices_at("127.2.4."), set.devices}};
  many.memory_verdict = false;
  Round late;
  late.name = "late-stream";
  late.waves = {{3s, direct_devices, set.devices, set.late}};
  late.memory_verdict = false;

  // Connections that hold a stream waiting for its pass, again and again.
  Round neighbour_streams;
  neighbour_streams.name = "neighbour-streams";
  neighbour_streams.holders = {neighbours + "*8"};
  neighbour_streams.holding = {set.neighbour_rate, 8, "-", set.trickle};
  neighbour_streams.waves = neighbour_waves;
  neighbour_streams.memory_verdict = false;
  Round relayed_streams;
  relayed_streams.name = "relayed-streams";
  relayed_streams.holders = {"127.0.0.1*128"};  // keys on the relay, their address aside
  relayed_streams.holding = {set.stream_rate, 8, "-", set.trickle, true};
  relayed_streams.waves = {{15s, devices_at("127.2.6."), set.devices},
                           {35s, devices_at("127.2.7."), set.devices}};
  relayed_streams.memory_verdict = false;
  Round many_streams;
  many_streams.name = "many-streams";
  for (size_t i = 0; i < 64; ++i) many_streams.holders.push_back(v4("127.9.", i) + "*9");
  many_streams.holding = {set.stream_rate, 8, "-", set.trickle};
  many_streams.waves = {{30s, devices_at("127.2.8.")}, {50s, devices_at("127.2.9.")}};
  many_streams.returning = devices_at("127.2.10.");
  for (size_t i = 0; i < set.newcomers; ++i)
    many_streams.newcomers.push_back(v4("127.10.", i) + "*1");
  many_streams.newcoming = {set.newcomer_rate, 1, "-", set.trickle};
  many_streams.memory_verdict = false;
  // 20 /48s, each three /56s of three /64s: more than a /48 may hold without a pass.
  Round many_streams6 = many_streams;
  many_streams6.name = "many-streams-ipv6";
  many_streams6.agent_at = "fd5a:9:9::1";
  many_streams6.holders.clear();
  for (size_t n = 0; n < 20; ++n)
    for (size_t h = 0; h < 9; ++h) {
      auto a = v6("fd5a:3:%zx:%zx::1", n + 1, (h / 3) << 8 | h % 3);
      many_streams6.holders.push_back(a + "*5");
      own.insert(a);
    }
  auto devices6 = [&](size_t group) {
    std::vector<std::string> out;
    for (int i = 0; i < set.devices; ++i) {
      out.push_back(v6("fd5a:%zx:%zx::1", group, size_t(i + 1)));
      own.insert(out.back());
    }
    return out;
  };
  many_streams6.waves = {{30s, devices6(0x81)}, {50s, devices6(0x82)}};
  many_streams6.returning = devices6(0x83);
  many_streams6.newcomers.clear();
  for (size_t i = 0; i < set.newcomers; ++i) {  // each in a /48 of its own
    auto a = v6("fd5a:%zx:%zx::1", 0x1000 + i, 1);
    many_streams6.newcomers.push_back(a + "*1");
    own.insert(a);
  }

  // Handshakes that send their last flight a byte at a time and dial again as soon as one ends,
  // each key holding a host's worth (16); a wave of devices in each handshake time-out.
  const std::vector<Wave> slow_waves = {{5s, devices_on(neighbours)},
                                        {15s, devices_on(neighbours)},
                                        {25s, devices_on(neighbours)},
                                        {35s, devices_on(neighbours)}};
  const HolderPlan dripping = {set.drip_rate, 16, "-", 0s, false, set.drip};
  Round slow;
  slow.name = "slow-handshakes";
  slow.holders = {neighbours + "*1"};
  slow.holding = dripping;
  slow.waves = slow_waves;
  slow.memory_verdict = false;
  // Four /64s in two /56s of one /48 (64 handshakes: the /48's cap); devices from a third /56.
  Round slow48;
  slow48.name = "slow-handshakes-48";
  slow48.agent_at = "fd5a:9:9::1";
  for (size_t h = 0; h < 4; ++h) {
    auto a = v6("fd5a:4:0:%zx::1", (h / 2) << 8 | h % 2, 0);
    slow48.holders.push_back(a + "*1");
    own.insert(a);
  }
  slow48.holding = dripping;
  auto devices48 = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < set.devices; ++i) {
      out.push_back(v6("fd5a:4:0:%zx::1", 0x200 + size_t(i), 0));
      own.insert(out.back());
    }
    return out;
  }();
  slow48.waves = {{5s, devices48}, {15s, devices48}, {25s, devices48}};
  slow48.memory_verdict = false;
  // 32 keys through the relay, 16 each: what one relay connection may hold.
  Round slow_relayed;
  slow_relayed.name = "slow-relayed";
  slow_relayed.holders = {"127.0.0.1*32"};
  slow_relayed.holding = dripping;
  slow_relayed.holding.relayed = true;
  slow_relayed.waves = {{5s, devices_at("127.2.11."), set.devices},
                        {15s, devices_at("127.2.12."), set.devices},
                        {25s, devices_at("127.2.13."), set.devices}};
  slow_relayed.memory_verdict = false;
  // 128 addresses, 16 each: the whole table.
  Round slow_table;
  slow_table.name = "slow-table";
  for (size_t i = 0; i < 128; ++i) slow_table.holders.push_back(v4("127.11.", i) + "*1");
  slow_table.holding = dripping;
  slow_table.waves = {{5s, devices_at("127.2.14."), set.devices},
                      {15s, devices_at("127.2.15."), set.devices},
                      {25s, devices_at("127.2.16."), set.devices},
                      {35s, devices_at("127.2.17."), set.devices}};
  slow_table.memory_verdict = false;
  // 8 keys of passless connections on the devices' address, no stream at all, each place
  // dialling again as soon as its connection is taken. Twice as many places as the address may
  // hold (64): one place in, one out would be a single chain of dials, as slow as a handshake.
  Round redialling;
  redialling.name = "redialling-neighbour";
  redialling.holders = {neighbours + "*8"};
  redialling.holding = {set.redial_rate, 16};
  redialling.waves = neighbour_waves;
  redialling.memory_verdict = false;

  // Four /64s of one IPv6 /48, each in a /56 of its own, send first packets that answer their
  // Retries and never finish; devices from a fifth /56 of that /48.
  Round neighbour48;
  neighbour48.name = "neighbour-handshakes-48";
  neighbour48.agent_at = "fd5a:9:9::1";
  neighbour48.retry_always = true;
  for (size_t h = 0; h < 4; ++h) {
    auto a = v6("fd5a:5:0:%zx::1", h << 8, 0);
    neighbour48.flood.push_back(a);
    own.insert(a);
  }
  neighbour48.flood_rate = 1'024;
  std::vector<std::string> fifth56;
  for (int i = 0; i < set.devices; ++i) {
    fifth56.push_back(v6("fd5a:5:0:%zx::1", 0x400 + size_t(i), 0));
    own.insert(fifth56.back());
  }
  neighbour48.waves = {{5s, fifth56}, {15s, fifth56}, {25s, fifth56}};
  neighbour48.memory_verdict = false;
  neighbour48.median_within = 5s;
  // Handshakes that answer once, with the first byte of their last flight, and dial again as the
  // hold of that answer ends (--redial-ms), a refused dial again 1 ms later: 16 places of one key
  // on the devices' address, 16 on each of 128 addresses (the whole table), 16 of each of 32 keys
  // through the relay (what one relay connection may hold).
  const HolderPlan answering_once = {set.drip_rate, 16, "-", 0s, false, 30s, set.redial_every};
  Round redial_hold;
  redial_hold.name = "redial-at-hold";
  redial_hold.holders = {neighbours + "*1"};
  redial_hold.holding = answering_once;
  redial_hold.waves = slow_waves;
  redial_hold.memory_verdict = false;
  redial_hold.median_within = 5s;
  Round redial_table;
  redial_table.name = "redial-table";
  for (size_t i = 0; i < 128; ++i) redial_table.holders.push_back(v4("127.14.", i) + "*1");
  redial_table.holding = answering_once;
  redial_table.waves = {{5s, devices_at("127.2.20."), set.devices},
                        {15s, devices_at("127.2.21."), set.devices},
                        {25s, devices_at("127.2.22."), set.devices},
                        {35s, devices_at("127.2.23."), set.devices}};
  redial_table.memory_verdict = false;
  redial_table.median_within = 5s;
  Round redial_relayed;
  redial_relayed.name = "redial-relayed";
  redial_relayed.holders = {"127.0.0.1*32"};
  redial_relayed.holding = answering_once;
  redial_relayed.holding.relayed = true;
  redial_relayed.waves = {{5s, devices_at("127.2.24."), set.devices},
                          {15s, devices_at("127.2.25."), set.devices},
                          {25s, devices_at("127.2.26."), set.devices}};
  redial_relayed.memory_verdict = false;
  redial_relayed.median_within = 5s;
  // Devices 150 and 250 ms away (each way), in turn, on the address of a neighbour sending 40
  // first packets a second that answer their Retries and never finish, or of the re-dialling
  // neighbour.
  const std::vector<Wave> far_waves = {{5s, devices_on(neighbours), 0, 0s, 150ms},
                                       {15s, devices_on(neighbours), 0, 0s, 250ms},
                                       {25s, devices_on(neighbours), 0, 0s, 150ms},
                                       {35s, devices_on(neighbours), 0, 0s, 250ms}};
  Round far_handshakes = handshakes;
  far_handshakes.name = "far-neighbour-handshakes";
  far_handshakes.flood = {neighbours};
  far_handshakes.flood_rate = 40;
  far_handshakes.waves = far_waves;
  far_handshakes.median_within = 5s;
  Round far_redialling = redialling;
  far_redialling.name = "far-redialling-neighbour";
  far_redialling.waves = far_waves;
  far_redialling.median_within = 5s;

  std::vector<Round> rounds;
  const bool isolated = own_namespace(own);
  auto take = [&](const Round& r) {
    if (r.agent_at.find(':') != std::string::npos && !isolated) {
      std::printf("(no network namespace of its own: the %s round skipped)\n", r.name.c_str());
      return;
    }
    rounds.push_back(r);
  };
  std::vector<const Round*> known = {
      &r4, &r6, &relayed, &passless, &one_address, &both, &session, &handshakes, &neighbour_keys,
      &many, &late, &neighbour_streams, &relayed_streams, &many_streams, &many_streams6, &slow,
      &slow48, &slow_relayed, &slow_table, &redialling, &neighbour48, &redial_hold, &redial_table,
      &redial_relayed, &far_handshakes, &far_redialling};
  for (const auto* r : known)
    if (wanted.erase(r->name)) take(*r);
  // NAME@RATE: the round NAME with its flood at RATE (first packets a second, or the holders'
  // handshakes a second at most).
  for (auto it = wanted.begin(); it != wanted.end();) {
    const auto at = it->find('@');
    const auto base = std::find_if(known.begin(), known.end(), [&](const Round* r) {
      return at != std::string::npos && r->name == it->substr(0, at);
    });
    int rate = 0;
    if (base != known.end()) rate = std::atoi(it->c_str() + at + 1);
    if (base == known.end() || rate <= 0 || ((*base)->flood.empty() && (*base)->holders.empty())) {
      ++it;
      continue;
    }
    Round r = **base;
    r.name = *it;
    if (!r.flood.empty())
      r.flood_rate = rate;
    else if (r.holding.rate > 0)
      r.holding.rate = rate;
    else
      r.holding = {rate, set.holds_per_key};
    take(r);
    it = wanted.erase(it);
  }
  std::vector<std::string> held_rounds;
  for (const auto& [name, run] : held_memory_rounds()) {
    if (!wanted.erase(name)) continue;
    if (name == "gateway-lookups" && !isolated) {
      std::printf("(no network namespace of its own: the %s round skipped)\n", name.c_str());
      continue;
    }
    held_rounds.push_back(name);
  }
  if (!wanted.empty()) {
    std::fprintf(stderr,
                 "no round %s (ipv4, ipv6, relayed, passless, passless-one-address, both, "
                 "session, neighbour-handshakes, neighbour-keys, many-addresses, late-stream, "
                 "neighbour-streams, relayed-streams, many-streams, many-streams-ipv6, "
                 "passless-datagrams, session-unread, gateway-lookups, "
                 "slow-handshakes, slow-handshakes-48, slow-relayed, slow-table, "
                 "redialling-neighbour, "
                 "neighbour-handshakes-48, redial-at-hold, redial-table, redial-relayed, "
                 "far-neighbour-handshakes, far-redialling-neighbour; NAME@RATE)\n",
                 wanted.begin()->c_str());
    return 2;
  }
  std::printf(
      "handshake_flood: %d devices of each kind, direct ones %lld ms away and relayed ones %lld "
      "ms from the relay (each way); direct flood: %zu addresses at %d first packets/s; relayed "
      "flood: %zu keys at %d/s; holders: %zu keys x %zu connections at %d handshakes/s at most; "
      "%d sending threads; handshake places: %s\n",
      set.devices, static_cast<long long>(set.delay.count()),
      static_cast<long long>(set.relay_delay.count()), set.addresses, set.per_second,
      set.relay_keys, set.relayed_per_second, set.holder_keys, set.holds_per_key, set.holder_rate,
      set.attack_threads, set.table ? std::to_string(set.table).c_str() : "default");
  int failed = 0;
  asio::io_context io;
  int status = zz::bench::run_body(
      io, all_rounds(std::move(rounds), std::move(held_rounds), set, failed), 1);
  if (status == 0 && failed > 0) {
    std::printf("%d round(s) missed a target\n", failed);
    status = 1;
  }
  return status;
}
