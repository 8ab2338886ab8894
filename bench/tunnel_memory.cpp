// The agent process's resident memory per open idle tunnel: 1,000 TCP tunnels to an idle local
// target, spread over connections of at most 125 streams, measured against the same process with
// its connections open and no tunnel. Target: under 64 KiB per tunnel.

#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "testing/device/device.hpp"
#include "testing/support/echo.hpp"

namespace zz = zodazador;
using namespace std::chrono_literals;

namespace {

constexpr int kTunnels = 1000;
constexpr int kPerConnection = 125;

}  // namespace

int main() {
  auto portal = *zz::crypto::generate_seed();
  auto agent = zz::bench::start_agent(ZZ_BENCH_AGENT, portal);
  if (!agent) {
    std::cerr << agent.error().to_string() << "\n";
    return 1;
  }
  asio::io_context io;
  zz::test::TcpEcho idle_target(io.get_executor());
  uint64_t before = 0, after = 0;
  auto body = [&]() -> asio::awaitable<void> {
    auto dev = co_await zz::device::Device::start(io.get_executor());
    if (!dev) throw std::runtime_error(dev.error().to_string());
    zz::device::PassMinter minter(portal.clone(), agent->agent_id, (*dev)->id_text());
    zz::device::PassOrder order;
    order.target = {"127.0.0.1", idle_target.endpoint().port(), "tcp"};
    std::vector<std::shared_ptr<zz::device::AgentLink>> links;
    for (int i = 0; i < kTunnels / kPerConnection; ++i) {
      auto link = co_await (*dev)->connect(agent->address, agent->id);
      if (!link) throw std::runtime_error(link.error().to_string());
      links.push_back(*link);
    }
    // Let the agent settle with its connections up and no tunnel.
    co_await asio::steady_timer(io, 500ms).async_wait(asio::use_awaitable);
    before = zz::bench::rss_kib(agent->child.pid());

    std::vector<zz::p2p::BiStream> tunnels;
    for (int i = 0; i < kTunnels; ++i) {
      auto s = co_await links[i / kPerConnection]->open_tcp(*minter.mint(order));
      if (!s) throw std::runtime_error(s.error().to_string());
      tunnels.push_back(std::move(*s));
    }
    co_await asio::steady_timer(io, 500ms).async_wait(asio::use_awaitable);
    after = zz::bench::rss_kib(agent->child.pid());
    tunnels.clear();
    links.clear();
    co_await (*dev)->close();
    idle_target.stop();
  };
  if (int status = zz::bench::run_body(io, body())) return status;
  double per = (double(after) - double(before)) / kTunnels;
  std::cout << "tunnel_memory: the agent's resident memory with " << kTunnels << " idle tunnels\n";
  std::printf("  before %llu KiB, after %llu KiB: %.1f KiB per tunnel (target under 64: %s)\n",
              (unsigned long long)before, (unsigned long long)after, per,
              per < 64 ? "met" : "NOT met");
  // The bound from above: the whole process, its start-up included, shared out over the tunnels.
  std::printf("  the whole process over the tunnels: %.1f KiB per tunnel\n",
              double(after) / kTunnels);
  return 0;
}
