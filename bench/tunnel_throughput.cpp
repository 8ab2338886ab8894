// 1 GiB from a client through a relay into a TCP sink on loopback, for three relays side by
// side in the same run: the tunnel (the device tool forwarding a port over QUIC to the agent's
// endpoint, which connects the sink), `ssh -L` to a local sshd with OpenSSH's defaults, and a
// socat relay. The relays take turns for a few rounds, so that a burst of load on a shared
// machine falls on all of them; each relay's figure is its median round. Prints MB/s (10^6
// bytes) for each, the direct loopback figure for scale, and the ratios.
// Target: the tunnel moves at least as much per second as `ssh -L`.
//
//   tunnel_throughput [MiB per push, default 1024] [rounds, default 3]
//
// The tunnel is measured twice: with the agent's runtime on as many threads as the machine has
// cores, as the service runs it, and on one thread.
//
// OpenSSH and socat come from bench/setup; a relay whose programs are missing is skipped.

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "bench/common.hpp"

namespace zz = zodazador;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const auto kLoopback = asio::ip::make_address("127.0.0.1");
constexpr size_t kChunk = 1 << 20;

// Accepts connections until one carries bytes, reads it to its end and tells when the last
// byte came. Connections without a byte are readiness probes of the relays and are ignored.
class Sink {
 public:
  Sink() : acceptor_(io_, {kLoopback, 0}) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  std::future<std::pair<size_t, Clock::time_point>> take_one() {
    std::promise<std::pair<size_t, Clock::time_point>> done;
    auto result = done.get_future();
    thread_ = std::thread([this, done = std::move(done)]() mutable {
      std::vector<char> buf(kChunk);
      while (true) {
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s);
        size_t total = 0;
        std::error_code ec;
        while (!ec) total += s.read_some(asio::buffer(buf), ec);
        if (total > 0) {
          done.set_value({total, Clock::now()});
          return;
        }
      }
    });
    return result;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {kLoopback, 0});
  return a.local_endpoint().port();
}

bool wait_until_accepting(uint16_t port, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  asio::io_context io;
  while (Clock::now() < until) {
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({kLoopback, port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Pushes `bytes` into `port` and gives MB/s until the sink had the last one; 0 on a loss.
double push(uint16_t port, Sink& sink, size_t bytes) {
  auto done = sink.take_one();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({kLoopback, port});
  s.set_option(asio::ip::tcp::no_delay(true));
  std::vector<char> chunk(kChunk, 'z');
  auto start = Clock::now();
  for (size_t sent = 0; sent < bytes;) {
    size_t n = std::min(kChunk, bytes - sent);
    asio::write(s, asio::buffer(chunk.data(), n));
    sent += n;
  }
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  auto [got, end] = done.get();
  sink.join();
  if (got != bytes) {
    std::cerr << "  the sink got " << got << " of " << bytes << " bytes\n";
    return 0;
  }
  double secs = std::chrono::duration<double>(end - start).count();
  return double(bytes) / 1e6 / secs;
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::string user_name() {
  auto* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

struct Relay {
  std::string name;
  uint16_t port = 0;
  std::vector<double> rounds;
  double median() const { return zz::bench::quantile(rounds, 0.5); }
};

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = size_t(1) << 30;
  int rounds = 3;
  if (argc > 1) bytes = std::stoull(argv[1]) << 20;
  if (argc > 2) rounds = std::max(1, std::stoi(argv[2]));
  Sink sink;
  zz::bench::ScratchDir dir;
  std::vector<Relay> relays{{"direct (no relay)", sink.port(), {}}};

  // The tunnel: device tool -> QUIC -> agent endpoint -> sink. The agent runs once with as many
  // runtime threads as the machine has cores, as the service does, and once with one thread.
  auto portal = *zz::crypto::generate_seed();
  std::string key_file = dir.path() + "/portal.key";
  std::ofstream(key_file) << zz::hex::encode(portal.span()) << "\n";
  std::vector<std::pair<zz::bench::AgentProcess, zz::test::Child>> tunnels;
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  for (int threads : {cores, 1}) {
    auto agent = zz::bench::start_agent(ZZ_BENCH_AGENT, portal, threads);
    if (!agent) {
      std::cerr << agent.error().to_string() << "\n";
      return 1;
    }
    zz::test::Child device({ZZ_DEVICE_TOOL, "--agent-id", agent->agent_id, "--agent",
                               "127.0.0.1:" + std::to_string(agent->address.port()),
                               "--portal-key-file", key_file, "forward", "--target",
                               "127.0.0.1:" + std::to_string(sink.port())});
    auto ready = device.line();
    if (!ready || !ready->starts_with("forwarding 127.0.0.1:")) {
      std::cerr << "the device tool did not start\n";
      return 1;
    }
    relays.push_back({fmt::format("tunnel, {} thread{}", threads, threads == 1 ? "" : "s"),
                      uint16_t(std::stoi(ready->substr(ready->rfind(':') + 1))),
                      {}});
    tunnels.emplace_back(std::move(*agent), std::move(device));
  }

  // ssh -L to a local sshd with a throwaway host key and user key.
  std::optional<zz::test::Child> sshd_child, ssh_child;
  auto sshd = zz::bench::find_program("sshd");
  auto ssh_client = zz::bench::find_program("ssh");
  auto keygen = zz::bench::find_program("ssh-keygen");
  if (!sshd || !ssh_client || !keygen) {
    std::printf("  %-22s skipped: OpenSSH is not installed (bash bench/setup)\n", "ssh -L");
  } else {
    const auto& d = dir.path();
    uint16_t sshd_port = free_tcp_port();
    uint16_t local_port = free_tcp_port();
    sh("mkdir -p /run/sshd");
    bool keys = sh(*keygen + " -q -t ed25519 -N '' -f " + d + "/host_key") &&
                sh(*keygen + " -q -t ed25519 -N '' -f " + d + "/user_key") &&
                sh("cp " + d + "/user_key.pub " + d + "/authorized_keys");
    std::ofstream(d + "/sshd_config")
        << "Port " << sshd_port << "\nListenAddress 127.0.0.1\nHostKey " << d << "/host_key\n"
        << "PidFile " << d << "/sshd.pid\nAuthorizedKeysFile " << d << "/authorized_keys\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
        << "StrictModes no\nPermitRootLogin prohibit-password\n";
    sshd_child.emplace(std::vector<std::string>{*sshd, "-D", "-e", "-f", d + "/sshd_config"},
                       zz::test::ChildOptions{.err = zz::test::Sink::Discard});
    wait_until_accepting(sshd_port, 10s);
    ssh_child.emplace(std::vector<std::string>{
        *ssh_client, "-N", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
        "UserKnownHostsFile=/dev/null", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
        "-i", d + "/user_key", "-p", std::to_string(sshd_port), "-L",
        "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(sink.port()),
        user_name() + "@127.0.0.1"});
    if (keys && wait_until_accepting(local_port, 15s))
      relays.push_back({"ssh -L", local_port, {}});
    else
      std::printf("  %-22s failed: the forward did not come up\n", "ssh -L");
  }

  std::optional<zz::test::Child> socat_child;
  if (auto prog = zz::bench::find_program("socat")) {
    uint16_t local_port = free_tcp_port();
    socat_child.emplace(std::vector<std::string>{
        *prog, "TCP-LISTEN:" + std::to_string(local_port) + ",bind=127.0.0.1,reuseaddr,fork",
        "TCP:127.0.0.1:" + std::to_string(sink.port())});
    if (wait_until_accepting(local_port, 10s)) relays.push_back({"socat", local_port, {}});
  } else {
    std::printf("  %-22s skipped: socat is not installed (bash bench/setup)\n", "socat");
  }

  std::cout << "tunnel_throughput: " << (bytes >> 20) << " MiB through each relay on loopback, "
            << rounds << " rounds in turn\n";
  for (int round = 0; round < rounds; ++round) {
    for (auto& relay : relays) relay.rounds.push_back(push(relay.port, sink, bytes));
  }
  double ssh = 0, socat = 0;
  for (const auto& relay : relays) {
    std::printf("  %-22s %9.1f MB/s  (rounds:", relay.name.c_str(), relay.median());
    for (double r : relay.rounds) std::printf(" %.1f", r);
    std::printf(")\n");
    if (relay.name == "ssh -L") ssh = relay.median();
    if (relay.name == "socat") socat = relay.median();
  }
  for (const auto& relay : relays) {
    if (!relay.name.starts_with("tunnel")) continue;
    if (ssh > 0)
      std::printf("  %-22s %9.2f x ssh -L (target: at least 1), %.2f x socat\n", relay.name.c_str(),
                  relay.median() / ssh, socat > 0 ? relay.median() / socat : 0);
  }
  return 0;
}
