// Fresh devices as far away as real ones against senders that answer every Retry and never
// finish a handshake: N addresses dialling through them at a steady rate, against an endpoint
// with the default limits in a process of its own. Each device sits behind a delay of its own
// (each way), dials, and asks for a page (a 16 KiB answer on a stream); the round says how many
// got their page, how long it took from the dial, how many validated first packets a second the
// senders made, and the agent process's resident memory before and at its peak. The rounds: IPv4
// addresses, and IPv6 /64s three to a /48. The benchmark runs in a network namespace of its own
// (as root); without one, only the IPv4 round runs, on this namespace's loopback.
//
// The relayed round: the agent keeps a connection to the test relay (run here, on a thread of its
// own), and `relay_keys` relay connections, each proving a fresh key, send first packets to the
// agent's id through it and answer every Retry that comes back the same way. The devices reach
// the relay through a TCP proxy of their own that holds every byte `relay_delay_ms` each way,
// dial the agent by its id alone and stay on the relay (they probe no direct path); a device's
// time counts from its dial, once its relay connection is up. The round says how many first
// packets went through the relay a second (each dial's once, however often resent), how many
// Retries were answered, and all the datagrams the senders put through the relay.
//
//   handshake_flood [devices=10] [per_second=10000] [addresses=1500] [delay_ms=75]
//                   [attack_threads=3] [handshake_places=the endpoint's default]
//                   [relay_keys=300] [relayed_per_second=3000] [relay_delay_ms=50]
//                   [rounds=all|direct|relayed]
//
// A rate of 0 sends no flood: the devices' own times, to set the others against.

#include <sched.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "p2p/src/endpoint.hpp"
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

zz::p2p::EndpointConfig config_at(const std::string& at, zz::p2p::EndpointLimits limits) {
  zz::p2p::EndpointConfig cfg;
  cfg.secret_key = std::move(*zz::crypto::generate_seed());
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

asio::awaitable<std::shared_ptr<zz::p2p::Endpoint>> bind_at(asio::any_io_executor ex,
                                                            const std::string& at,
                                                            zz::p2p::EndpointLimits limits) {
  co_return co_await bind(ex, config_at(at, limits));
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

// ---- the agent's process: an endpoint with the default limits that answers each stream with a
// page once the request ended.

asio::awaitable<void> serve_page(zz::p2p::BiStream s) {
  std::array<uint8_t, 512> buf;
  while (true) {
    auto n = co_await s.recv->read_some(buf);
    if (!n || *n == 0) break;
  }
  std::vector<uint8_t> page(kPage, 'p');
  if (co_await s.send->write(page)) (void)s.send->finish();
}

asio::awaitable<void> serve(std::shared_ptr<zz::p2p::Connection> c) {
  while (true) {
    auto s = co_await c->accept_bi();
    if (!s) break;
    asio::co_spawn(co_await asio::this_coro::executor, serve_page(std::move(*s)), asio::detached);
  }
}

asio::awaitable<void> agent_body(std::string at, size_t table, std::optional<RelayAt> relay) {
  auto ex = co_await asio::this_coro::executor;
  zz::p2p::EndpointLimits limits;
  if (table > 0) limits.max_handshakes = table;
  auto cfg = config_at(at, limits);
  if (relay) cfg = with_relay(std::move(cfg), *relay);
  auto ep = co_await bind(ex, std::move(cfg));
  auto local = ep->local_endpoints().at(0);
  std::cout << local.port() << " " << zz::hex::encode(ep->id()) << std::endl;
  while (true) {
    auto c = co_await ep->accept();
    if (!c) break;
    asio::co_spawn(ex, serve(std::move(c)), asio::detached);
  }
}

int agent_main(const std::string& at, size_t table, std::optional<RelayAt> relay) {
  asio::io_context io;  // one thread: an endpoint keeps to one, as the agent's do
  asio::co_spawn(io, agent_body(at, table, std::move(relay)), asio::detached);
  io.run();
  return 0;
}

struct AgentChild {
  zz::test::Child child;
  asio::ip::udp::endpoint address;
  zz::p2p::EndpointId id{};
};

AgentChild start_agent_child(const std::string& at, size_t table,
                             const std::optional<RelayAt>& relay = {}) {
  AgentChild a;
  std::vector<std::string> argv = {"/proc/self/exe", "--agent", at, std::to_string(table)};
  if (relay)
    argv.insert(argv.end(), {relay->url, std::to_string(relay->discovery_port), relay->ca_file});
  a.child = zz::test::Child(std::move(argv));
  auto line = a.child.line();
  if (!line) {
    std::fprintf(stderr, "the agent's process did not start\n");
    std::exit(1);
  }
  auto space = line->find(' ');
  a.address = {asio::ip::make_address(at), uint16_t(std::stoi(line->substr(0, space)))};
  auto id = zz::hex::decode(line->substr(space + 1));
  if (!id || id->size() != a.id.size()) std::exit(1);
  std::copy(id->begin(), id->end(), a.id.begin());
  return a;
}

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

struct Round {
  std::string name;
  std::string agent_at;
  std::vector<std::string> devices_at;  // one address per device
  std::vector<std::string> attackers;
};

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
  bool direct = true, relayed = true;  // which rounds run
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
  for (auto& io : attack.io) s.clients.push_back(co_await bind_at(io.get_executor(), at, quick));
  std::vector<std::vector<asio::ip::udp::endpoint>> mine(s.clients.size());
  for (size_t i = 0; i < through.size(); ++i) mine[i % mine.size()].push_back(through[i]);
  for (size_t t = 0; t < s.clients.size(); ++t) {
    s.floods.push_back(std::make_shared<zz::test::Flood>());
    asio::co_spawn(attack.io[t],
                   zz::test::answered_flood(s.clients[t], mine[t],
                                            per_second / int(s.clients.size()), s.floods[t]),
                   asio::detached);
  }
  co_return s;
}

struct DeviceResult {
  bool ok = false;
  double ms = 0;
  std::string why;
};

// Asks for the page on `conn`, dialled at `t0`, and closes it.
asio::awaitable<void> get_page(zz::Result<std::shared_ptr<zz::p2p::Connection>> conn,
                               Clock::time_point t0, DeviceResult& out) {
  if (!conn) {
    out.why = conn.error().to_string();
    co_return;
  }
  auto s = co_await (*conn)->open_bi();
  if (s) {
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
  } else {
    out.why = s.error().to_string();
  }
  (*conn)->close(0, "done");
}

asio::awaitable<void> direct_device(std::string at, asio::ip::udp::endpoint agent,
                                    zz::p2p::EndpointId agent_id, std::chrono::milliseconds delay,
                                    DeviceResult& out, std::atomic<int>& done) {
  auto ex = co_await asio::this_coro::executor;
  DelayProxy proxy(ex, at, agent, delay);
  zz::p2p::EndpointLimits limits;
  limits.close_drain = 0ms;
  auto device = co_await bind_at(ex, proxy.address().address().to_string(), limits);
  auto t0 = Clock::now();
  co_await get_page(co_await device->connect(proxy.address(), agent_id, kAlpn), t0, out);
  co_await device->close();
  ++done;
}

// A device whose relay is `delay` away each way, through a TCP proxy of its own.
asio::awaitable<void> relayed_device(const zz::test::TestRelay& relay, zz::p2p::EndpointId agent_id,
                                     std::chrono::milliseconds delay, DeviceResult& out,
                                     std::atomic<int>& done) {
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
    out.why = "its relay connection did not come up";
  } else {
    auto t0 = Clock::now();
    co_await get_page(co_await device->connect_relay(far.url, agent_id, kAlpn), t0, out);
  }
  co_await device->close();
  ++done;
}

struct Devices {
  std::vector<DeviceResult> results;
  uint64_t rss_peak = 0;
};

// Starts `n` devices one after another, overlapping, by `start(i, result, done)`, and waits for
// them all, with the peak resident memory of process `agent` meanwhile.
template <class Start>
asio::awaitable<Devices> devices_one_by_one(int n, pid_t agent, Start start) {
  auto ex = co_await asio::this_coro::executor;
  Devices d;
  d.results.resize(size_t(n));
  std::atomic<int> done{0};
  for (int i = 0; i < n; ++i) {
    asio::co_spawn(ex, start(i, d.results[size_t(i)], done), asio::detached);
    co_await pause(300ms);
    d.rss_peak = std::max(d.rss_peak, zz::bench::rss_kib(agent));
  }
  while (done < n) {
    co_await pause(100ms);
    d.rss_peak = std::max(d.rss_peak, zz::bench::rss_kib(agent));
  }
  co_return d;
}

void report(const std::string& name, size_t senders, const Devices& d, const std::string& rates,
            uint64_t rss_idle) {
  std::vector<double> ms;
  std::string why;
  for (const auto& r : d.results) {
    if (r.ok) ms.push_back(r.ms);
    if (!r.ok && why.empty()) why = r.why;
  }
  std::printf("  %-22s N=%4zu  %2zu/%zu pages", name.c_str(), senders, ms.size(), d.results.size());
  if (!ms.empty())
    std::printf("  page median %6.0f ms max %6.0f ms", zz::bench::quantile(ms, 0.5),
                zz::bench::quantile(ms, 1.0));
  std::printf("  %s  agent RSS %5.1f -> peak %5.1f MB", rates.c_str(), double(rss_idle) / 1024,
              double(d.rss_peak) / 1024);
  if (!why.empty()) std::printf("  (first failure: %s)", why.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

std::string per_second(const char* what, double n) {
  char out[96];
  std::snprintf(out, sizeof out, "%s %6.0f/s", what, n);
  return out;
}

asio::awaitable<void> run_round(const Round& r, const Settings& set) {
  auto agent = start_agent_child(r.agent_at, set.table);
  const uint64_t rss_idle = zz::bench::rss_kib(agent.child.pid());
  Attack attack(set.attack_threads);
  std::vector<std::unique_ptr<zz::test::RetryAnswerer>> answerers;
  std::vector<asio::ip::udp::endpoint> through;
  for (size_t i = 0; i < r.attackers.size(); ++i) {
    auto& io = attack.io[i % attack.io.size()];
    answerers.push_back(std::make_unique<zz::test::RetryAnswerer>(
        io.get_executor(), asio::ip::make_address(r.attackers[i]), agent.address));
    answerers.back()->start();
    through.push_back(answerers.back()->address());
  }
  auto senders = co_await start_senders(attack, r.attackers.at(0), through, set.per_second);
  auto answered = [&] {
    size_t n = 0;
    for (const auto& a : answerers) n += a->retries();
    return n;
  };
  co_await pause(3s);  // the places fill, and Retries are answered
  const size_t answered_before = answered();
  const auto started = Clock::now();

  // Each device from an address of its own.
  auto d = co_await devices_one_by_one(
      set.devices, agent.child.pid(), [&](int i, DeviceResult& out, std::atomic<int>& done) {
        return direct_device(r.devices_at.at(size_t(i)), agent.address, agent.id, set.delay, out,
                             done);
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double rate = double(answered() - answered_before) / seconds;
  co_await senders.stop();
  for (auto& a : answerers) a->stop();
  agent.child.stop();
  report(r.name, r.attackers.size(), d, per_second("validated first packets", rate), rss_idle);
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

asio::awaitable<void> relayed_round(const Settings& set) {
  std::printf(
      "relayed: %d fresh devices %lld ms from the test relay (each way, by TCP) dial the agent "
      "by its id while %zu relay keys send it first packets through the relay %d times a second "
      "and answer its Retries there (%d sending threads; handshake places: %s)\n",
      set.devices, static_cast<long long>(set.relay_delay.count()), set.relay_keys,
      set.relayed_per_second, set.attack_threads,
      set.table ? std::to_string(set.table).c_str() : "default");
  std::fflush(stdout);
  zz::test::TestRelay::Options options;
  auto relay = zz::test::TestRelay::start(options);
  if (!relay) {
    std::fprintf(stderr, "the test relay: %s\n", relay.error().to_string().c_str());
    std::exit(1);
  }
  const RelayAt at{(*relay)->url(), (*relay)->discovery_port(), (*relay)->ca_file().string()};
  auto agent = start_agent_child("127.0.0.1", set.table, at);
  if (!co_await within(10s, [&] {
        auto ids = (*relay)->clients();
        return std::find(ids.begin(), ids.end(), agent.id) != ids.end();
      })) {
    std::fprintf(stderr, "the agent did not connect to the relay\n");
    std::exit(1);
  }
  const uint64_t rss_idle = zz::bench::rss_kib(agent.child.pid());
  Attack attack(set.attack_threads);
  std::vector<std::unique_ptr<RelayedAnswerer>> answerers;
  std::vector<asio::ip::udp::endpoint> through;
  for (size_t i = 0; i < set.relay_keys; ++i) {
    answerers.push_back(
        std::make_unique<RelayedAnswerer>(attack.io[i % attack.io.size()], **relay, agent.id));
    answerers.back()->start();
    through.push_back(answerers.back()->address());
  }
  std::string why;
  (void)co_await within(20s, [&] {
    for (const auto& a : answerers) {
      if (!a->failed().empty()) why = a->failed();
      if (!why.empty() || !a->ready()) return !why.empty();
    }
    return true;
  });
  for (const auto& a : answerers)
    if (!a->ready() && why.empty()) why = "too slow to come up";
  if (!why.empty()) {
    std::fprintf(stderr, "a sender's relay connection: %s\n", why.c_str());
    std::exit(1);
  }
  auto senders = co_await start_senders(attack, "127.0.0.1", through, set.relayed_per_second);
  auto counts = [&] {
    std::array<size_t, 3> n{};
    for (const auto& a : answerers) {
      n[0] += a->first_packets();
      n[1] += a->answers();
      n[2] += a->datagrams();
    }
    return n;
  };
  co_await pause(3s);  // the places fill, and Retries are answered
  const auto before = counts();
  const auto started = Clock::now();

  auto d = co_await devices_one_by_one(
      set.devices, agent.child.pid(), [&](int, DeviceResult& out, std::atomic<int>& done) {
        return relayed_device(**relay, agent.id, set.relay_delay, out, done);
      });
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const auto after = counts();
  co_await senders.stop();
  for (auto& a : answerers) a->stop();
  agent.child.stop();
  (*relay)->stop();
  auto rate = [&](size_t i) { return double(after[i] - before[i]) / seconds; };
  report("relayed, by keys", set.relay_keys, d,
         per_second("relayed first packets", rate(0)) + per_second(", Retries answered", rate(1)) +
             per_second(" (datagrams through the relay", rate(2)) + ")",
         rss_idle);
}

asio::awaitable<void> all_rounds(std::vector<Round> rounds, Settings set) {
  for (const auto& r : rounds) co_await run_round(r, set);
  if (set.relayed) co_await relayed_round(set);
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
    for (const auto& a : v6) out << "addr add " << a << "/64 dev lo nodad\n";
  }
  return std::system(("ip -batch " + script + " >/dev/null 2>&1").c_str()) == 0;
}

std::string v6(const char* fmt, size_t a, size_t b) {
  char out[64];
  std::snprintf(out, sizeof out, fmt, a, b);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 7) && std::string(argv[1]) == "--agent") {
    std::optional<RelayAt> relay;
    if (argc == 7) relay = RelayAt{argv[4], uint16_t(std::atoi(argv[5])), argv[6]};
    return agent_main(argv[2], size_t(std::atoll(argv[3])), std::move(relay));
  }
  Settings set;
  if (argc > 1) set.devices = std::atoi(argv[1]);
  if (argc > 2) set.per_second = std::atoi(argv[2]);
  if (argc > 3) set.addresses = size_t(std::atoi(argv[3]));
  if (argc > 4) set.delay = std::chrono::milliseconds(std::atoi(argv[4]));
  if (argc > 5) set.attack_threads = std::max(1, std::atoi(argv[5]));
  if (argc > 6) set.table = size_t(std::atoll(argv[6]));
  if (argc > 7) set.relay_keys = size_t(std::max(1, std::atoi(argv[7])));
  if (argc > 8) set.relayed_per_second = std::atoi(argv[8]);
  if (argc > 9) set.relay_delay = std::chrono::milliseconds(std::atoi(argv[9]));
  if (argc > 10) {
    const std::string which = argv[10];
    if (which != "all" && which != "direct" && which != "relayed") {
      std::fprintf(stderr, "rounds: all, direct or relayed, not %s\n", which.c_str());
      return 2;
    }
    set.direct = which != "relayed";
    set.relayed = which != "direct";
  }

  Round r4{"IPv4 addresses", "127.0.0.1", {}, {}};
  for (size_t i = 0; i < set.addresses; ++i)
    r4.attackers.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
  for (int i = 0; i < set.devices; ++i) r4.devices_at.push_back("127.2.0." + std::to_string(1 + i));

  std::set<std::string> own = {"fd5a:9:9::1"};
  Round r6{"IPv6 /64s, 3 per /48", "fd5a:9:9::1", {}, {}};
  for (size_t i = 0; i < set.addresses; ++i) {
    // Each /48 holds three /64s in /56s of their own.
    auto a = v6("fd5a:%zx:0:%zx::1", 0x100 + i / 3, (i % 3) << 8);
    r6.attackers.push_back(a);
    own.insert(a);
  }
  for (int i = 0; i < set.devices; ++i) {
    auto a = v6("fd5a:8:%zx:%zx::1", size_t(i + 1), 0);
    r6.devices_at.push_back(a);
    own.insert(a);
  }
  std::vector<Round> rounds;
  if (set.direct) rounds.push_back(r4);
  if (own_namespace(own)) {
    if (set.direct) rounds.push_back(r6);
  } else {
    std::printf("(no network namespace of its own: the IPv6 round skipped)\n");
  }

  if (set.direct)
    std::printf(
        "handshake_flood: %d fresh devices %lld ms away (each way) ask for a page while %zu "
        "addresses answer their Retries, dialling %d times a second (%d sending threads; "
        "handshake places: %s)\n",
        set.devices, static_cast<long long>(set.delay.count()), set.addresses, set.per_second,
        set.attack_threads, set.table ? std::to_string(set.table).c_str() : "default");
  asio::io_context io;
  return zz::bench::run_body(io, all_rounds(std::move(rounds), set), 1);
}
