// Whether the agent gives memory back after a burst: its resident memory at rest, at the peak
// with 500 devices holding 3 tunnels each (every tunnel has carried 64 KiB both ways), and after
// the devices were all killed at once (SIGKILL: the agent hears nothing more from them and ends
// their connections at its idle time-out, 30 s). Target: 30 s after the connections ended, back
// within twice the resting memory plus 10 MB.
//
// The devices run in a child process (this program again, with --devices) so that they can be
// killed the way the burst's devices were.

#include <signal.h>

#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/net.hpp"
#include "bench/common.hpp"
#include "testing/device/device.hpp"
#include "testing/support/echo.hpp"

namespace zz = zodazador;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 500;
constexpr int kTunnels = 3;
constexpr size_t kBytes = 64 << 10;  // through each tunnel, both ways
constexpr int kDialsAtOnce = 8;      // below the agent's handshakes per host
constexpr auto kIdleTimeout = 30s;   // the agent's: when it lets the killed devices' connections go

uint64_t mib(uint64_t kib) { return (kib + 512) / 1024; }

// One device: connects, opens its tunnels, carries kBytes through each, and keeps them open.
asio::awaitable<void> one_device(asio::ip::udp::endpoint agent, zz::p2p::EndpointId id,
                                 std::string agent_id, const zz::Seed& portal, uint16_t echo_port,
                                 std::vector<std::shared_ptr<void>>& keep) {
  auto ex = co_await asio::this_coro::executor;
  auto dev = co_await zz::device::Device::start(ex);
  if (!dev) throw std::runtime_error(dev.error().to_string());
  auto link = co_await (*dev)->connect(agent, id);
  if (!link) throw std::runtime_error(link.error().to_string());
  zz::device::PassMinter minter(portal.clone(), agent_id, (*dev)->id_text());
  zz::device::PassOrder order;
  order.target = {"127.0.0.1", echo_port, "tcp"};
  std::vector<uint8_t> out(kBytes, 'b'), back(kBytes);
  for (int t = 0; t < kTunnels; ++t) {
    auto s = co_await (*link)->open_tcp(*minter.mint(order));
    if (!s) throw std::runtime_error(s.error().to_string());
    if (auto w = co_await s->send->write(out); !w) throw std::runtime_error(w.error().to_string());
    if (auto r = co_await s->recv->read_exact(back); !r)
      throw std::runtime_error(r.error().to_string());
    keep.push_back(std::make_shared<zz::p2p::BiStream>(std::move(*s)));
  }
  keep.push_back(*link);
  keep.push_back(*dev);
}

asio::awaitable<void> dial_some(int first, int step, asio::ip::udp::endpoint agent,
                                zz::p2p::EndpointId id, std::string agent_id,
                                const zz::Seed& portal, uint16_t echo_port,
                                std::vector<std::shared_ptr<void>>& keep, int& done) {
  for (int i = first; i < kDevices; i += step)
    co_await one_device(agent, id, agent_id, portal, echo_port, keep);
  ++done;
}

// The child: every device up, then "ready", then nothing until it is killed.
int devices(char** argv) {
  auto text = std::string(argv[2]);
  auto colon = text.rfind(':');
  asio::ip::udp::endpoint agent{asio::ip::make_address(text.substr(0, colon)),
                                uint16_t(std::stoi(text.substr(colon + 1)))};
  auto id = zz::device::parse_endpoint_id(argv[3]);
  auto seed_bytes = zz::hex::decode(argv[4]);
  if (!id || !seed_bytes || seed_bytes->size() != 32) return 2;
  zz::Seed portal;
  std::copy(seed_bytes->begin(), seed_bytes->end(), portal.data());
  uint16_t echo_port = uint16_t(std::stoi(argv[5]));
  asio::io_context io;
  std::vector<std::shared_ptr<void>> keep;
  int done = 0;
  auto body = [&]() -> asio::awaitable<void> {
    for (int k = 0; k < kDialsAtOnce; ++k)
      asio::co_spawn(io,
                     dial_some(k, kDialsAtOnce, agent, *id, argv[3], portal, echo_port, keep, done),
                     [](std::exception_ptr e) {
                       if (e) std::rethrow_exception(e);
                     });
    while (done < kDialsAtOnce)
      co_await asio::steady_timer(io, 10ms).async_wait(asio::use_awaitable);
    std::cout << "ready" << std::endl;
    co_await asio::steady_timer(io, 24h).async_wait(asio::use_awaitable);
  };
  return zz::bench::run_body(io, body());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--devices") return devices(argv);
  auto portal = *zz::crypto::generate_seed();
  auto agent = zz::bench::start_agent_or_exit(portal);
  asio::io_context io;
  zz::test::TcpEcho echo(io.get_executor());
  auto work = asio::make_work_guard(io);
  std::thread echo_thread([&] { io.run(); });

  std::this_thread::sleep_for(1s);
  uint64_t rest = zz::bench::rss_kib(agent.child.pid());
  zz::test::Child burst({"/proc/self/exe", "--devices", zz::net::endpoint_text(agent.address),
                            agent.agent_id, zz::hex::encode({portal.data(), 32}),
                            std::to_string(echo.endpoint().port())});
  auto line = burst.line();
  if (!line || *line != "ready") {
    std::cerr << "the devices did not come up\n";
    return 1;
  }
  uint64_t peak = zz::bench::rss_kib(agent.child.pid());
  kill(burst.pid(), SIGKILL);
  auto killed = Clock::now();
  (void)burst.stop();

  std::cout << "memory_after_burst: the agent's resident memory, " << kDevices << " devices x "
            << kTunnels << " tunnels\n";
  std::printf("  at rest %llu MiB; at the peak %llu MiB\n", (unsigned long long)mib(rest),
              (unsigned long long)mib(peak));
  uint64_t after = 0;
  for (auto at = 10s; at <= kIdleTimeout + 30s; at += 10s) {
    std::this_thread::sleep_until(killed + at);
    after = zz::bench::rss_kib(agent.child.pid());
    std::printf("  %2lld s after the kill: %llu MiB\n", (long long)at.count(),
                (unsigned long long)mib(after));
  }
  double target = 2.0 * double(rest) / 1024 + 10;
  std::printf("  at the end, 30 s after the idle time-out: %llu MiB (target under %.0f MiB: %s)\n",
              (unsigned long long)mib(after), target,
              double(after) / 1024 < target ? "met" : "NOT met");
  echo.stop();
  work.reset();
  io.stop();
  echo_thread.join();
  return 0;
}
