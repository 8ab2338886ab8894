// How long a connection dialled through the relay takes to move to a direct path, with the agent
// and the device each behind its own NAT (testing/support/netns.hpp's NatLab; root only). Each
// round is a fresh device endpoint dialling the agent by id through the test relay: the time runs
// from the dial (the device's first packet) to the device's connection sending on the direct
// path. Default probe settings.
//
//   path_upgrade [connections=50]

#include <algorithm>
#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "base/src/crypto.hpp"
#include "p2p/src/endpoint.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/support/netns.hpp"

using namespace zodazador;
using Clock = std::chrono::steady_clock;
using Host = test::NatLab::Host;

namespace {

const std::vector<std::string> kAlpn = {"zodazador/2"};

// Waits at most 20 s for a result spawned onto one of the io threads. A stall there exits the
// program with a message instead of hanging it.
template <class T>
T get(std::future<T> f, const char* what) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "path_upgrade: %s timed out\n", what);
    std::exit(1);
  }
  return f.get();
}

// Gives each endpoint a new key and the test relay as its only relay. The relay's CA file is used
// to verify its lab certificate.
p2p::EndpointConfig config(const test::TestRelay& relay) {
  p2p::EndpointConfig cfg;
  auto seed = crypto::generate_seed();
  if (!seed) std::abort();
  cfg.secret_key = std::move(*seed);
  cfg.alpns = kAlpn;
  cfg.relays = {{relay.url(), relay.discovery_port()}};
  cfg.relay.ca_file = relay.ca_file();
  return cfg;
}

// An endpoint is ready once its first relay reports Connected and it knows at least one public
// address.
bool ready(const p2p::Endpoint& ep) {
  auto s = ep.relay_status();
  return !s.empty() && s[0].status == p2p::RelayState::Status::Connected &&
         !ep.public_addresses().empty();
}

// Polls every 2 ms for up to 10 s, then exits with status 1.
void wait_ready(const p2p::Endpoint& ep) {
  for (auto until = Clock::now() + std::chrono::seconds(10); !ready(ep);) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "path_upgrade: an endpoint never reached the relay\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Accepts and keeps every connection until the endpoint closes.
asio::awaitable<void> serve(std::shared_ptr<p2p::Endpoint> ep) {
  // Holding each accepted connection keeps it open. Dropping the closed ones on every accept keeps
  // the list from growing across rounds.
  std::vector<std::shared_ptr<p2p::Connection>> held;
  while (auto c = co_await ep->accept()) {
    std::erase_if(held, [](const auto& h) { return h->close_reason().has_value(); });
    held.push_back(std::move(c));
  }
}

// Only the selected path decides; with no selected path the answer is false.
bool on_direct(const p2p::Connection& c) {
  for (const auto& p : c.paths())
    if (p.selected) return p.kind == p2p::PathKind::Direct;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  // Cone mappings on both NATs. Without the privileges the lab needs, the bench reports itself
  // skipped and exits 0.
  test::NatLab lab(test::NatLab::Mapping::Cone, test::NatLab::Mapping::Cone);
  if (!lab.ok()) {
    std::printf("path_upgrade: skipped: %s\n", lab.why().c_str());
    return 0;
  }
  std::unique_ptr<test::TestRelay> relay;
  // The relay is started inside the Public host; its own failures leave relay null, which is
  // caught just below.
  lab.inside(Host::Public, [&] {
    test::TestRelay::Options o;
    o.address = test::NatLab::relay_address().to_string();
    o.port = 443;
    o.discovery_port = p2p::kRelayQuicPort;
    auto tls = test::make_tls_material(o.address);  // a certificate that names the lab's address
    if (!tls) return;
    o.tls = std::make_shared<const test::TlsMaterial>(std::move(*tls));
    auto r = test::TestRelay::start(o);
    if (r) relay = std::move(*r);
  });
  if (!relay) {
    std::fprintf(stderr, "path_upgrade: the relay did not start\n");
    return 1;
  }

  asio::io_context agent_io, device_io;
  // The work guards keep both run() calls from returning before the first coroutine is spawned.
  auto agent_work = asio::make_work_guard(agent_io);
  auto device_work = asio::make_work_guard(device_io);
  // Each io_context runs on a thread inside its host, so the bind and dial work spawned onto it
  // runs behind that host's NAT.
  std::thread agent_thread([&] { lab.inside(Host::Agent, [&] { agent_io.run(); }); });
  std::thread device_thread([&] { lab.inside(Host::Device, [&] { device_io.run(); }); });

  auto agent =
      get(asio::co_spawn(agent_io, p2p::Endpoint::bind(agent_io.get_executor(), config(*relay)),
                         asio::use_future),
          "the agent's bind");
  if (!agent) {
    std::fprintf(stderr, "path_upgrade: %s\n", agent.error().to_string().c_str());
    return 1;
  }
  // The agent must be registered with the relay before it serves; otherwise the dial by id could
  // not reach it.
  wait_ready(**agent);
  asio::co_spawn(agent_io, serve(*agent), asio::detached);

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto device =
        get(asio::co_spawn(device_io, p2p::Endpoint::bind(device_io.get_executor(), config(*relay)),
                           asio::use_future),
            "the device's bind");
    if (!device) {
      std::fprintf(stderr, "path_upgrade: %s\n", device.error().to_string().c_str());
      return 1;
    }
    // The device must also reach the relay first. Taking start only after this keeps the bind and
    // relay registration out of the figure.
    wait_ready(**device);
    auto start = Clock::now();
    auto c =
        get(asio::co_spawn(device_io, (*device)->connect_relay(relay->url(), (*agent)->id(), kAlpn),
                           asio::use_future),
            "the dial");
    if (!c) {
      std::fprintf(stderr, "path_upgrade: dial: %s\n", c.error().to_string().c_str());
      return 1;
    }
    // The main thread polls every 200 µs while the device thread drives the connection; the 10 s
    // limit counts from the dial.
    while (!on_direct(**c)) {
      if (Clock::now() - start > std::chrono::seconds(10)) {
        std::fprintf(stderr, "path_upgrade: connection %d never moved to a direct path\n", i);
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    (*c)->close(0, "");
    get(asio::co_spawn(device_io, (*device)->close(), asio::use_future), "the device's close");
  }
  get(asio::co_spawn(agent_io, (*agent)->close(), asio::use_future), "the agent's close");
  // Releasing the guards lets run() return once the closes are done, so the joins can finish.
  agent_work.reset();
  device_work.reset();
  agent_thread.join();
  device_thread.join();

  std::sort(ms.begin(), ms.end());
  // The percentiles are indices into the sorted times: with 50 rounds the median is ms[25] and the
  // 90th percentile is ms[45].
  double median = ms[ms.size() / 2];
  std::printf(
      "path_upgrade: %zu fresh connections behind two NATs, dial to direct path: median %.0f ms, "
      "90th percentile %.0f ms, slowest %.0f ms (target: median under 1000 ms) %s\n",
      ms.size(), median, ms[ms.size() * 9 / 10], ms.back(), median < 1000 ? "MET" : "MISSED");
  return 0;
}
