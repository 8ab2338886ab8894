// 1 GiB through one QUIC stream from a device to an agent on loopback, over the test relay and
// over the direct path in the same run. The two take turns for a few rounds, so that a burst of
// load on a shared machine falls on both; each figure is its median round. Prints MB/s (10^6
// bytes) for each and the ratio. Target: the relay path moves at least half of what the direct
// path does.
//
//   relay_throughput [MiB per copy, default 1024] [rounds, default 3] [threads, default 4]
//
// Both endpoints and the relay run in this process: the endpoints on one runtime of `threads`
// threads, the relay on a thread of its own, with its rate limit set far above the copy's.

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "p2p/src/endpoint.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/support/endpoint_probe.hpp"

namespace zz = zodazador;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kAlpn = {"zodazador/2"};

using Round = zz::bench::CopyFigure;

asio::awaitable<std::shared_ptr<zz::p2p::Endpoint>> bind_local(const zz::test::TestRelay& relay,
                                                               const std::string& ca) {
  zz::p2p::EndpointConfig cfg;
  auto seed = zz::crypto::generate_seed();
  if (!seed) std::abort();
  cfg.secret_key = std::move(*seed);
  cfg.alpns = kAlpn;
  cfg.bind = {{asio::ip::make_address("127.0.0.1"), 0}};
  cfg.relays = {{relay.url(), relay.discovery_port()}};
  cfg.relay.ca_file = ca;
  cfg.relay.probe_duration = std::chrono::milliseconds(0);  // relayed copies stay on the relay
  auto ep = co_await zz::p2p::Endpoint::bind(co_await asio::this_coro::executor, std::move(cfg));
  if (!ep) {
    std::fprintf(stderr, "bind: %s\n", ep.error().to_string().c_str());
    std::exit(1);
  }
  co_return *ep;
}

struct Pair {
  std::shared_ptr<zz::p2p::Endpoint> device, agent;
};

// One copy of `total` bytes from the device to the agent, through the relay or directly.
asio::awaitable<void> copy(Pair& p, const std::string& relay_url, bool relayed, uint64_t total,
                           Round& r) {
  // (No conditional operator around the co_awaits: g++ 12 destroys its result twice.)
  zz::Result<std::shared_ptr<zz::p2p::Connection>> conn = zz::fail("not dialled");
  if (relayed) {
    conn = co_await p.device->connect_relay(relay_url, p.agent->id(), kAlpn);
  } else {
    conn = co_await p.device->connect(p.agent->local_endpoints().at(0), p.agent->id(), kAlpn);
  }
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().to_string().c_str());
    std::exit(1);
  }
  auto paths = (*conn)->paths();
  if (paths.empty() ||
      paths[0].kind != (relayed ? zz::p2p::PathKind::Relay : zz::p2p::PathKind::Direct)) {
    std::fprintf(stderr, "the connection is not on the path under test\n");
    std::exit(1);
  }
  auto in = co_await p.agent->accept();
  auto s = co_await (*conn)->open_bi();
  if (!in || !s) std::abort();
  // As a device with a pass: the whole receive window, which a passless peer does not get.
  in->mark_paid();
  r = co_await zz::bench::copy_one_stream(in, *s, total);
  (*conn)->close(0, "");
}

// What the run needs and what it found.
struct Run {
  const zz::test::TestRelay* relay = nullptr;
  std::string ca;
  uint64_t total = 0;
  int rounds = 0;
  std::vector<Round> direct, relayed;
  uint64_t drops = 0;
};

asio::awaitable<void> bench(Run& run) {
  Pair p;
  p.device = co_await bind_local(*run.relay, run.ca);
  p.agent = co_await bind_local(*run.relay, run.ca);
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto connected = [](const zz::p2p::Endpoint& ep) {
    auto s = ep.relay_status();
    return !s.empty() && s[0].status == zz::p2p::RelayState::Status::Connected;
  };
  for (auto until = Clock::now() + 10s; !(connected(*p.device) && connected(*p.agent));) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "the endpoints did not connect to the relay\n");
      std::exit(1);
    }
    t.expires_after(10ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  for (int i = 0; i < run.rounds; ++i) {
    std::fprintf(stderr, "round %d: direct...\n", i + 1);
    co_await copy(p, run.relay->url(), false, run.total, run.direct.emplace_back());
    std::fprintf(stderr, "round %d: relay...\n", i + 1);
    co_await copy(p, run.relay->url(), true, run.total, run.relayed.emplace_back());
  }
  run.drops = zz::test::relay_drops(*p.device) + zz::test::relay_drops(*p.agent);
  co_await p.device->close();
  co_await p.agent->close();
}

double median(const std::vector<Round>& rs, double (*of)(const Round&)) {
  std::vector<double> v;
  for (const auto& r : rs) v.push_back(of(r));
  return zz::bench::quantile(v, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  run.total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  run.rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 3);
  int threads = std::max(1, argc > 3 ? std::atoi(argv[3]) : 4);

  zz::test::TestRelay::Options o;
  o.limits.rate = o.limits.burst = uint64_t{1} << 40;
  auto relay = zz::test::TestRelay::start(o);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().to_string().c_str());
    return 1;
  }
  zz::bench::ScratchDir dir;
  run.relay = relay->get();
  run.ca = dir.path() + "/ca.pem";
  std::ofstream(run.ca, std::ios::binary) << (*relay)->tls()->ca_pem;

  asio::io_context io;
  if (zz::bench::run_body(io, bench(run), threads)) return 1;

  bool whole = true;
  for (const auto& r : run.direct) whole = whole && r.bytes == run.total;
  for (const auto& r : run.relayed) whole = whole && r.bytes == run.total;
  auto mb = [](const Round& r) { return r.mb_per_s(); };
  auto cpu = [](const Round& r) { return r.cpu_per_gib(); };
  double d = median(run.direct, mb), r = median(run.relayed, mb);
  // CPU time is the whole process's: both endpoints and the relay run here.
  std::printf("bytes                     %llu per copy, %d rounds, %d runtime threads\n",
              static_cast<unsigned long long>(run.total), run.rounds, threads);
  std::printf("direct path               %8.1f MB/s  %6.2f CPU s/GiB\n", d,
              median(run.direct, cpu));
  std::printf("relay path                %8.1f MB/s  %6.2f CPU s/GiB\n", r,
              median(run.relayed, cpu));
  std::printf("ratio relay / direct      %8.3f  (target at least 0.5)\n", r / d);
  std::printf("packets the endpoints dropped at their relay queues: %llu\n",
              static_cast<unsigned long long>(run.drops));
  if (!whole) std::printf("a copy arrived short\n");
  return whole ? 0 : 1;
}
