// Fresh devices as far away as real ones against senders that answer every Retry and never
// finish a handshake: N addresses dialling through them at a steady rate, against an endpoint
// with the default limits in a process of its own. Each device sits behind a delay of its own
// (each way), dials, and asks for a page (a 16 KiB answer on a stream); the round says how many
// got their page, how long it took from the dial, how many validated first packets a second the
// senders made, and the agent process's resident memory before and at its peak. The rounds: IPv4
// addresses, and IPv6 /64s three to a /48. The benchmark runs in a network namespace of its own
// (as root); without one, only the IPv4 round runs, on this namespace's loopback.
//
//   handshake_flood [devices=10] [per_second=10000] [addresses=1500] [delay_ms=75]
//                   [attack_threads=3] [handshake_places=the endpoint's default]

#include <sched.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "p2p/src/endpoint.hpp"
#include "testing/support/child.hpp"
#include "testing/support/initial.hpp"

namespace zz = zodazador;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kAlpn = {"zodazador/2"};
constexpr size_t kPage = 16 << 10;

asio::awaitable<std::shared_ptr<zz::p2p::Endpoint>> bind_at(asio::any_io_executor ex,
                                                            const std::string& at,
                                                            zz::p2p::EndpointLimits limits) {
  zz::p2p::EndpointConfig cfg;
  cfg.secret_key = std::move(*zz::crypto::generate_seed());
  cfg.alpns = kAlpn;
  cfg.bind = {{asio::ip::make_address(at), 0}};
  cfg.limits = limits;
  auto ep = co_await zz::p2p::Endpoint::bind(ex, std::move(cfg));
  if (!ep) {
    std::fprintf(stderr, "bind %s: %s\n", at.c_str(), ep.error().to_string().c_str());
    std::exit(1);
  }
  co_return *ep;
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

asio::awaitable<void> agent_body(std::string at, size_t table) {
  auto ex = co_await asio::this_coro::executor;
  zz::p2p::EndpointLimits limits;
  if (table > 0) limits.max_handshakes = table;
  auto ep = co_await bind_at(ex, at, limits);
  auto local = ep->local_endpoints().at(0);
  std::cout << local.port() << " " << zz::hex::encode(ep->id()) << std::endl;
  while (true) {
    auto c = co_await ep->accept();
    if (!c) break;
    asio::co_spawn(ex, serve(std::move(c)), asio::detached);
  }
}

int agent_main(const std::string& at, size_t table) {
  asio::io_context io;  // one thread: an endpoint keeps to one, as the agent's do
  asio::co_spawn(io, agent_body(at, table), asio::detached);
  io.run();
  return 0;
}

struct AgentChild {
  zz::test::Child child;
  asio::ip::udp::endpoint address;
  zz::p2p::EndpointId id{};
};

AgentChild start_agent_child(const std::string& at, size_t table) {
  AgentChild a;
  a.child = zz::test::Child({"/proc/self/exe", "--agent", at, std::to_string(table)});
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

struct DeviceResult {
  bool ok = false;
  double ms = 0;
  std::string why;
};

asio::awaitable<void> one_device(std::string at, asio::ip::udp::endpoint agent,
                                 zz::p2p::EndpointId agent_id, std::chrono::milliseconds delay,
                                 DeviceResult& out, std::atomic<int>& done) {
  auto ex = co_await asio::this_coro::executor;
  DelayProxy proxy(ex, at, agent, delay);
  zz::p2p::EndpointLimits limits;
  limits.close_drain = 0ms;
  auto device = co_await bind_at(ex, proxy.address().address().to_string(), limits);
  auto t0 = Clock::now();
  auto conn = co_await device->connect(proxy.address(), agent_id, kAlpn);
  if (!conn) {
    out.why = conn.error().to_string();
  } else {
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
  co_await device->close();
  ++done;
}

asio::awaitable<void> run_round(const Round& r, const Settings& set) {
  auto agent = start_agent_child(r.agent_at, set.table);
  const uint64_t rss_idle = zz::bench::rss_kib(agent.child.pid());
  Attack attack(set.attack_threads);
  zz::p2p::EndpointLimits quick;
  quick.handshake_timeout = 1s;  // the senders' own dials go nowhere
  quick.close_drain = 0ms;
  std::vector<std::shared_ptr<zz::p2p::Endpoint>> senders;
  for (auto& io : attack.io)
    senders.push_back(co_await bind_at(io.get_executor(), r.attackers.at(0), quick));
  std::vector<std::unique_ptr<zz::test::RetryAnswerer>> answerers;
  std::vector<std::vector<asio::ip::udp::endpoint>> through(senders.size());
  for (size_t i = 0; i < r.attackers.size(); ++i) {
    auto& io = attack.io[i % attack.io.size()];
    answerers.push_back(std::make_unique<zz::test::RetryAnswerer>(
        io.get_executor(), asio::ip::make_address(r.attackers[i]), agent.address));
    answerers.back()->start();
    through[i % senders.size()].push_back(answerers.back()->address());
  }
  std::vector<std::shared_ptr<zz::test::Flood>> floods;
  for (size_t t = 0; t < senders.size(); ++t) {
    floods.push_back(std::make_shared<zz::test::Flood>());
    asio::co_spawn(attack.io[t],
                   zz::test::answered_flood(senders[t], through[t],
                                            set.per_second / int(senders.size()), floods[t]),
                   asio::detached);
  }
  auto answered = [&] {
    size_t n = 0;
    for (const auto& a : answerers) n += a->retries();
    return n;
  };
  co_await pause(3s);  // the places fill, and Retries are answered
  const size_t answered_before = answered();
  const auto started = Clock::now();

  // The devices start one after another and overlap, each from an address of its own.
  auto ex = co_await asio::this_coro::executor;
  std::vector<DeviceResult> results(size_t(set.devices));
  std::atomic<int> done{0};
  uint64_t rss_peak = 0;
  for (int i = 0; i < set.devices; ++i) {
    asio::co_spawn(ex,
                   one_device(r.devices_at.at(size_t(i)), agent.address, agent.id, set.delay,
                              results[size_t(i)], done),
                   asio::detached);
    co_await pause(300ms);
    rss_peak = std::max(rss_peak, zz::bench::rss_kib(agent.child.pid()));
  }
  while (done < set.devices) {
    co_await pause(100ms);
    rss_peak = std::max(rss_peak, zz::bench::rss_kib(agent.child.pid()));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double rate = double(answered() - answered_before) / seconds;
  for (auto& f : floods) f->stop = true;
  for (auto& f : floods)
    while (!f->ended) co_await pause(10ms);
  for (auto& s : senders) co_await s->close();
  for (auto& a : answerers) a->stop();
  agent.child.stop();

  std::vector<double> ms;
  std::string why;
  for (const auto& d : results) {
    if (d.ok) ms.push_back(d.ms);
    if (!d.ok && why.empty()) why = d.why;
  }
  std::printf("  %-22s N=%4zu  %2zu/%d pages", r.name.c_str(), r.attackers.size(), ms.size(),
              set.devices);
  if (!ms.empty())
    std::printf("  page median %6.0f ms max %6.0f ms", zz::bench::quantile(ms, 0.5),
                zz::bench::quantile(ms, 1.0));
  std::printf("  validated first packets %6.0f/s  agent RSS %5.1f -> peak %5.1f MB", rate,
              double(rss_idle) / 1024, double(rss_peak) / 1024);
  if (!why.empty()) std::printf("  (first failure: %s)", why.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

asio::awaitable<void> all_rounds(std::vector<Round> rounds, Settings set) {
  for (const auto& r : rounds) co_await run_round(r, set);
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
  if (argc == 4 && std::string(argv[1]) == "--agent")
    return agent_main(argv[2], size_t(std::atoll(argv[3])));
  Settings set;
  if (argc > 1) set.devices = std::atoi(argv[1]);
  if (argc > 2) set.per_second = std::atoi(argv[2]);
  if (argc > 3) set.addresses = size_t(std::atoi(argv[3]));
  if (argc > 4) set.delay = std::chrono::milliseconds(std::atoi(argv[4]));
  if (argc > 5) set.attack_threads = std::max(1, std::atoi(argv[5]));
  if (argc > 6) set.table = size_t(std::atoll(argv[6]));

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
  std::vector<Round> rounds = {r4};
  if (own_namespace(own))
    rounds.push_back(r6);
  else
    std::printf("(no network namespace of its own: the IPv6 round skipped)\n");

  std::printf(
      "handshake_flood: %d fresh devices %lld ms away (each way) ask for a page while %zu "
      "addresses answer their Retries, dialling %d times a second (%d sending threads; "
      "handshake places: %s)\n",
      set.devices, static_cast<long long>(set.delay.count()), set.addresses, set.per_second,
      set.attack_threads, set.table ? std::to_string(set.table).c_str() : "default");
  asio::io_context io;
  return zz::bench::run_body(io, all_rounds(std::move(rounds), set), 1);
}
