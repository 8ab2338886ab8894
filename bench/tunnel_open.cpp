// How long a tunnel takes to open: from the device's stream open to the first byte echoed by the
// target, over 1,000 tunnels on one connection, and over 1,000 fresh connections (there from the
// start of the dial, handshake included), the latter also against an agent that sends every new
// client through a Retry first. The device sends its open frame and its first byte at once, as
// a client does. Prints the median and the 99th percentile.
// Target: a median under 2 ms for a stream on an open connection.

#include <asio.hpp>
#include <cstdio>
#include <iostream>
#include <thread>

#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "testing/device/device.hpp"
#include "testing/support/echo.hpp"

namespace zz = zodazador;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTunnels = 1000;

// One tunnel's open: the stream, the open frame with one byte after it, the answer, the echo.
asio::awaitable<zz::Result<void>> open_once(zz::device::AgentLink& link, std::string pass) {
  auto stream = co_await link.connection()->open_bi();
  if (!stream) co_return zz::fail(std::move(stream.error()));
  zz::proto::Open open{std::nullopt, std::move(pass), std::nullopt};
  if (auto w = co_await zz::proto::write_open(*stream->send, open); !w) co_return w;
  const uint8_t x = 'x';
  if (auto w = co_await stream->send->write({&x, 1}); !w) co_return w;
  auto answer = co_await zz::proto::read_answer(*stream->recv);
  if (!answer) co_return zz::fail(std::move(answer.error()));
  if (!answer->ok) co_return zz::fail("refused: " + answer->error.value_or(""));
  uint8_t echoed = 0;
  if (auto r = co_await stream->recv->read_exact({&echoed, 1}); !r) co_return r;
  (void)stream->send->finish();
  co_return zz::Result<void>{};
}

void print(const char* what, const std::vector<double>& ms) {
  std::printf("  %-40s median %7.3f ms   p99 %7.3f ms   (%zu tunnels)\n", what,
              zz::bench::quantile(ms, 0.5), zz::bench::quantile(ms, 0.99), ms.size());
}

// Fresh connections to `agent`, each opening one tunnel.
asio::awaitable<std::vector<double>> fresh_connections(zz::device::Device& dev,
                                                       const zz::bench::AgentProcess& agent,
                                                       const zz::Seed& portal, uint16_t echo_port) {
  zz::device::PassMinter minter(portal.clone(), agent.agent_id, dev.id_text());
  zz::device::PassOrder order;
  order.target = {"127.0.0.1", echo_port, "tcp"};
  std::vector<std::string> passes;
  for (int i = 0; i < kTunnels; ++i) passes.push_back(*minter.mint(order));
  std::vector<double> ms;
  for (int i = 0; i < kTunnels; ++i) {
    auto t0 = Clock::now();
    auto fresh = co_await dev.connect(agent.address, agent.id);
    if (!fresh) throw std::runtime_error(fresh.error().to_string());
    auto r = co_await open_once(**fresh, passes[i]);
    if (!r) throw std::runtime_error(r.error().to_string());
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    (*fresh)->close();
  }
  co_return ms;
}

}  // namespace

int main() {
  auto portal = *zz::crypto::generate_seed();
  auto agent = zz::bench::start_agent_or_exit(portal);
  auto retrying = zz::bench::start_agent_or_exit(portal, {"--retry-always"});
  asio::io_context io;
  zz::test::TcpEcho echo(io.get_executor());
  std::vector<double> on_one, on_fresh, on_fresh_retry;
  auto body = [&]() -> asio::awaitable<void> {
    auto dev = co_await zz::device::Device::start(io.get_executor());
    if (!dev) throw std::runtime_error(dev.error().to_string());
    zz::device::PassMinter minter(portal.clone(), agent.agent_id, (*dev)->id_text());
    zz::device::PassOrder order;
    order.target = {"127.0.0.1", echo.endpoint().port(), "tcp"};
    // Minted beforehand: signing is the portal's work, not part of an open.
    std::vector<std::string> passes;
    for (int i = 0; i < kTunnels; ++i) passes.push_back(*minter.mint(order));

    auto link = co_await (*dev)->connect(agent.address, agent.id);
    if (!link) throw std::runtime_error(link.error().to_string());
    for (int i = 0; i < kTunnels; ++i) {
      auto t0 = Clock::now();
      auto r = co_await open_once(**link, passes[i]);
      if (!r) throw std::runtime_error(r.error().to_string());
      on_one.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    (*link)->close();

    on_fresh = co_await fresh_connections(**dev, agent, portal, echo.endpoint().port());
    on_fresh_retry = co_await fresh_connections(**dev, retrying, portal, echo.endpoint().port());
    co_await (*dev)->close();
    echo.stop();
  };
  if (int status = zz::bench::run_body(io, body())) return status;
  std::cout << "tunnel_open: stream open to the first echoed byte\n";
  print("one connection, a stream per tunnel", on_one);
  print("a fresh connection per tunnel (dial too)", on_fresh);
  print("the same, every dial through a Retry", on_fresh_retry);
  std::printf("  target: median under 2 ms on one connection: %s\n",
              zz::bench::quantile(on_one, 0.5) < 2.0 ? "met" : "NOT met");
  return 0;
}
