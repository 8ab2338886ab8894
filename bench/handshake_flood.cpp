// Fresh devices against senders that answer every Retry and never finish a handshake: N
// addresses (N = 16, 64, 256) dialling through them at a steady rate, against an endpoint with
// the default limits. For each N, how many of the fresh devices got in and how long their
// connections took (from the dial to the end of the handshake), with IPv4 addresses and with
// IPv6 /64s spread over one /48. The benchmark runs in a network namespace of its own (as
// root); without one, only the IPv4 rounds run, on this namespace's loopback.
//
//   handshake_flood [devices=10] [per_second=1000]

#include <sched.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "p2p/src/endpoint.hpp"
#include "testing/support/initial.hpp"

namespace zz = zodazador;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kAlpn = {"zodazador/2"};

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

// Takes what gets through and holds it until the endpoint closes (a connection let go of is
// closed, perhaps before the device saw its handshake confirmed).
asio::awaitable<void> accept_all(std::shared_ptr<zz::p2p::Endpoint> ep) {
  std::vector<std::shared_ptr<zz::p2p::Connection>> held;
  while (true) {
    auto c = co_await ep->accept();  // (named: g++ 12 mishandles a temporary beside co_await)
    if (!c) break;
    held.push_back(std::move(c));
  }
}

struct Round {
  std::string name;
  std::string agent_at, device_at;
  std::vector<std::string> attackers;
};

// Each on an executor of its own, so that the sender's work does not stand in the agent's way
// more than a machine's would.
struct Executors {
  asio::io_context agent, attack;
};

asio::awaitable<void> run_round(Executors& x, const Round& r, int devices, int per_second) {
  auto agent = co_await bind_at(x.agent.get_executor(), r.agent_at, {});
  zz::p2p::EndpointLimits quick;
  quick.handshake_timeout = 1s;  // the sender's own dials go nowhere
  quick.close_drain = 0ms;
  auto sender = co_await bind_at(x.attack.get_executor(), r.attackers.at(0), quick);
  std::vector<std::unique_ptr<zz::test::RetryAnswerer>> answerers;
  std::vector<asio::ip::udp::endpoint> through;
  for (const auto& a : r.attackers) {
    answerers.push_back(std::make_unique<zz::test::RetryAnswerer>(
        x.attack.get_executor(), asio::ip::make_address(a), agent->local_endpoints().at(0)));
    answerers.back()->start();
    through.push_back(answerers.back()->address());
  }
  auto flood = std::make_shared<zz::test::Flood>();
  asio::co_spawn(x.attack, zz::test::answered_flood(sender, through, per_second, flood),
                 asio::detached);
  auto answered = [&] {
    size_t n = 0;
    for (const auto& a : answerers) n += a->retries();
    return n;
  };
  co_await pause(3s);  // the places fill, and Retries are answered
  const size_t answered_before = answered();
  const auto started = Clock::now();

  asio::co_spawn(x.agent, accept_all(agent), asio::detached);

  std::vector<double> ms;
  std::string why;
  zz::p2p::EndpointLimits device_limits;
  device_limits.handshake_timeout = 5s;
  device_limits.close_drain = 0ms;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < devices; ++i) {
    auto device = co_await bind_at(ex, r.device_at, device_limits);
    auto t0 = Clock::now();
    auto conn = co_await device->connect(agent->local_endpoints().at(0), agent->id(), kAlpn);
    auto took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (conn) {
      ms.push_back(took);
      (*conn)->close(0, "done");
    } else if (why.empty()) {
      why = conn.error().to_string();
    }
    co_await device->close();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double rate = (answered() - answered_before) / seconds;
  flood->stop = true;
  while (!flood->ended) co_await pause(10ms);
  co_await sender->close();
  for (auto& a : answerers) a->stop();
  co_await agent->close();

  std::printf("  %-28s N=%3zu  %2zu/%d devices in", r.name.c_str(), r.attackers.size(), ms.size(),
              devices);
  if (!ms.empty())
    std::printf("   connect median %7.1f ms  max %7.1f ms", zz::bench::quantile(ms, 0.5),
                zz::bench::quantile(ms, 1.0));
  std::printf("   Retries answered %6.0f/s", rate);
  if (!why.empty()) std::printf("   (first failure: %s)", why.c_str());
  std::printf("\n");
  std::fflush(stdout);
}

asio::awaitable<void> all_rounds(Executors& x, std::vector<Round> rounds, int devices,
                                 int per_second) {
  for (const auto& r : rounds) co_await run_round(x, r, devices, per_second);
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

}  // namespace

int main(int argc, char** argv) {
  const int devices = argc > 1 ? std::atoi(argv[1]) : 10;
  const int per_second = argc > 2 ? std::atoi(argv[2]) : 1000;
  const std::vector<size_t> sizes = {16, 64, 256};

  std::vector<Round> rounds;
  for (size_t n : sizes) {
    Round r{"IPv4 addresses", "127.0.0.1", "127.0.0.2", {}};
    for (size_t i = 0; i < n; ++i)
      r.attackers.push_back("127.0." + std::to_string(1 + i / 250) + "." +
                            std::to_string(1 + i % 250));
    rounds.push_back(std::move(r));
  }
  std::set<std::string> v6 = {"fd5a:9:9::1", "fd5a:8:8::1"};
  std::vector<Round> v6_rounds;
  for (size_t n : sizes) {
    Round r{"IPv6 /64s of one /48", "fd5a:9:9::1", "fd5a:8:8::1", {}};
    const size_t step = 65536 / n;  // spread over the /48's /56s
    for (size_t i = 0; i < n; ++i) {
      char a[64];
      std::snprintf(a, sizeof a, "fd5a:1:2:%zx::1", i * step);
      r.attackers.push_back(a);
      v6.insert(a);
    }
    v6_rounds.push_back(std::move(r));
  }
  if (own_namespace(v6))
    rounds.insert(rounds.end(), v6_rounds.begin(), v6_rounds.end());
  else
    std::printf("(no network namespace of its own: IPv6 rounds skipped)\n");

  std::printf(
      "handshake_flood: %d fresh devices, one after another, against senders answering "
      "their Retries at %d dials a second\n",
      devices, per_second);
  Executors x;
  auto agent_work = asio::make_work_guard(x.agent);
  auto attack_work = asio::make_work_guard(x.attack);
  std::thread agent_thread([&] { x.agent.run(); });
  std::thread attack_thread([&] { x.attack.run(); });
  asio::io_context io;
  int status = zz::bench::run_body(io, all_rounds(x, rounds, devices, per_second), 1);
  agent_work.reset();
  attack_work.reset();
  x.agent.stop();
  x.attack.stop();
  agent_thread.join();
  attack_thread.join();
  return status;
}
