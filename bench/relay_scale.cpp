// relay_scale: what idle clients cost the test relay, and how fast it forwards while they are
// connected. The relay runs in a process of its own; this one connects 1,000 clients that prove
// their ids and then stay idle, and prints the relay's resident memory per client (its growth
// from no client to all of them, over their number). Then two more clients ping each other
// through it: each ping is a `send` to the other's id, forwarded as `recv`, answered the same
// way. Prints the median and 99th percentile of the round trip, and of one forward (half of it).
//
//   relay_scale [clients, default 1000] [pings, default 1000]
//
// The same program plays the relay when started with --relay DIR (it writes DIR/ca.pem and
// prints its port).

#include <sys/resource.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "testing/relay/raw_client.hpp"
#include "testing/relay/test_relay.hpp"

namespace zz = zodazador;
namespace relay = zz::p2p::relay;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kConnecting = 32;  // clients dialling at the same time

int run_relay(const std::string& dir) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  zz::test::TestRelay::Options o;
  o.limits.idle = std::chrono::minutes(30);  // the clients are idle on purpose
  o.limits.max_clients = 1 << 20;
  auto r = zz::test::TestRelay::start(o);
  if (!r) {
    std::cerr << r.error().to_string() << "\n";
    return 1;
  }
  std::filesystem::copy_file((*r)->ca_file(), dir + "/ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::cout << "port " << (*r)->port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  (*r)->stop();
  return 0;
}

// Raises the open-file limit as far as allowed; whether it covers `needed`.
bool raise_file_limit(rlim_t needed) {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
  getrlimit(RLIMIT_NOFILE, &l);
  return l.rlim_cur >= needed;
}

struct Client {
  std::unique_ptr<zz::test::RawRelayClient> raw;
  zz::p2p::EndpointId id{};
};

struct Run {
  asio::io_context* io = nullptr;
  std::string ca_pem;
  uint16_t port = 0;
  int clients = 0;
  int pings = 0;
  std::vector<Client> idle;
  int next = 0;
  int dialers_done = 0;
  std::string failure;
  std::vector<double> rtt_us;
};

asio::awaitable<zz::Result<Client>> connect_one(Run& run) {
  Client c;
  auto seed = zz::crypto::generate_seed();
  if (!seed) co_return zz::fail("no key");
  auto pub = zz::crypto::public_key(*seed);
  if (!pub) co_return zz::fail("no public key");
  c.id = *pub;
  c.raw = std::make_unique<zz::test::RawRelayClient>(*run.io, run.ca_pem);
  auto opened = co_await c.raw->open(run.port);
  if (!opened) co_return zz::fail(std::move(opened.error()));
  auto welcome = co_await c.raw->prove(*seed, "127.0.0.1:" + std::to_string(run.port));
  if (!welcome) co_return zz::fail(std::move(welcome.error()));
  if (welcome->type != relay::FrameType::Welcome) co_return zz::fail("refused");
  co_return c;
}

// One of kConnecting dialers: takes the next client number until all are connected.
asio::awaitable<void> dialer(Run& run) {
  while (run.failure.empty()) {
    int i = run.next++;
    if (i >= run.clients) break;
    auto c = co_await connect_one(run);
    if (!c) {
      run.failure = c.error().to_string();
      break;
    }
    run.idle[static_cast<size_t>(i)] = std::move(*c);
  }
  ++run.dialers_done;
}

asio::awaitable<void> connect_all(Run& run) {
  run.idle.resize(static_cast<size_t>(run.clients));
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < kConnecting; ++i) asio::co_spawn(ex, dialer(run), asio::detached);
  asio::steady_timer t(ex);
  while (run.dialers_done < kConnecting) {
    t.expires_after(5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// The next `recv` frame of `c`, skipping anything else the relay sends (pings).
asio::awaitable<zz::Result<relay::Frame>> next_recv(Client& c) {
  while (true) {
    auto f = co_await c.raw->read();
    if (!f || f->type == relay::FrameType::Recv) co_return f;
    if (f->type != relay::FrameType::Ping) continue;
    if (auto sent = co_await c.raw->send(relay::FrameType::Pong, f->payload); !sent)
      co_return zz::fail(std::move(sent.error()));
  }
}

asio::awaitable<void> ping_pong(Run& run) {
  auto a = co_await connect_one(run);
  auto b = co_await connect_one(run);
  if (!a || !b) {
    run.failure = !a ? a.error().to_string() : b.error().to_string();
    co_return;
  }
  std::array<uint8_t, 64> packet{};  // about an ACK's size
  for (int i = 0; i < run.pings; ++i) {
    packet[0] = static_cast<uint8_t>(i);
    auto start = Clock::now();
    auto sent = co_await a->raw->send(relay::FrameType::Send, b->id, packet);
    auto got = co_await next_recv(*b);
    if (!sent || !got) {
      run.failure = "ping lost";
      co_return;
    }
    auto routed = relay::routed_of(*got);
    auto back = co_await b->raw->send(relay::FrameType::Send, a->id, routed.packet);
    auto answer = co_await next_recv(*a);
    if (!back || !answer) {
      run.failure = "pong lost";
      co_return;
    }
    run.rtt_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

template <class Body>
bool run_on(asio::io_context& io, Body body, std::chrono::seconds limit) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  auto until = Clock::now() + limit;
  while (!done && Clock::now() < until) {
    io.restart();
    io.run_for(50ms);
  }
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--relay") return run_relay(argv[2]);
  asio::io_context io;  // outlives the clients' streams
  Run run;
  run.clients = argc > 1 ? std::atoi(argv[1]) : 1000;
  run.pings = argc > 2 ? std::atoi(argv[2]) : 1000;
  if (run.clients < 0 || run.pings < 1) {
    std::cerr << "usage: relay_scale [clients] [pings]\n";
    return 2;
  }
  // This process holds one socket per client, and so does the relay, which inherits the limit.
  if (!raise_file_limit(static_cast<rlim_t>(run.clients) + 256)) {
    std::cerr << "the open-file limit is below " << run.clients + 256 << "\n";
    return 1;
  }

  zz::bench::ScratchDir dir;
  zz::test::Child child({"/proc/self/exe", "--relay", dir.path()});
  auto first = child.line(10s);
  if (!first || !first->starts_with("port ")) {
    std::cerr << "the relay did not start\n";
    return 1;
  }
  run.port = static_cast<uint16_t>(std::stoul(first->substr(5)));
  std::ifstream ca(dir.path() + "/ca.pem");
  run.ca_pem.assign(std::istreambuf_iterator<char>(ca), {});

  run.io = &io;
  std::this_thread::sleep_for(200ms);
  uint64_t before = zz::bench::rss_kib(child.pid());
  auto start = Clock::now();
  if (!run_on(io, connect_all(run), 300s) || !run.failure.empty()) {
    std::cerr << "connecting the clients: " << (run.failure.empty() ? "timed out" : run.failure)
              << "\n";
    return 1;
  }
  double connect_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(500ms);  // whatever the relay does after the welcome is done
  uint64_t after = zz::bench::rss_kib(child.pid());

  if (!run_on(io, ping_pong(run), 120s) || !run.failure.empty()) {
    std::cerr << "pinging: " << (run.failure.empty() ? "timed out" : run.failure) << "\n";
    return 1;
  }
  uint64_t during = zz::bench::rss_kib(child.pid());
  double median = zz::bench::quantile(run.rtt_us, 0.5);
  double p99 = zz::bench::quantile(run.rtt_us, 0.99);

  std::printf("idle clients              %d connected in %.1f s\n", run.clients, connect_s);
  std::printf(
      "relay resident memory     %llu KiB with none, %llu KiB with all, %llu KiB after "
      "the pings\n",
      static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
      static_cast<unsigned long long>(during));
  if (run.clients > 0)
    std::printf("per idle client           %8.1f KiB\n",
                (static_cast<double>(after) - static_cast<double>(before)) / run.clients);
  std::printf("ping round trip           median %.1f us, 99th percentile %.1f us (%d pings)\n",
              median, p99, run.pings);
  std::printf("one forward (half)        median %.1f us, 99th percentile %.1f us\n", median / 2,
              p99 / 2);
  child.stop();
  return 0;
}
