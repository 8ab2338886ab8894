#include "bench/common.hpp"

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"

namespace zodazador::bench {

ScratchDir::ScratchDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zz-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

Result<AgentProcess> start_agent(const std::string& program, const Seed& portal_seed, int threads,
                                 std::vector<std::string> extra) {
  static ScratchDir dir;
  ZZ_TRY(auto seed, crypto::generate_seed());
  ZZ_TRY(auto pub, crypto::public_key(seed));
  ZZ_TRY(auto portal_pub, crypto::public_key(portal_seed));
  // A binding folder of its own with the seed as the service keeps it.
  std::string folder = dir.path() + "/agent-" + hex::encode(pub).substr(0, 8);
  std::filesystem::create_directory(folder);
  {
    std::ofstream out(folder + "/agent.key", std::ios::binary);
    out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    if (!out) return fail("cannot write " + folder + "/agent.key");
  }
  if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
  AgentProcess agent;
  std::vector<std::string> argv({program, "--folder", folder, "--portal-key",
                                 hex::encode(portal_pub), "--threads", std::to_string(threads)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  agent.child = test::Child(std::move(argv));
  if (!agent.child.started()) return fail("cannot start " + program);
  auto line = agent.child.line();
  if (!line || !line->starts_with("listening ")) return fail("the agent did not start");
  auto text = line->substr(10);
  auto colon = text.rfind(':');
  auto host = text.substr(0, colon);
  if (host.starts_with('[')) host = host.substr(1, host.size() - 2);  // an IPv6 address
  agent.address = {asio::ip::make_address(host), uint16_t(std::stoi(text.substr(colon + 1)))};
  agent.id = pub;
  agent.agent_id = hex::encode(pub);
  return agent;
}

AgentProcess start_agent_or_exit(const Seed& portal_seed, std::vector<std::string> extra) {
  auto agent = start_agent(ZZ_BENCH_AGENT, portal_seed, 0, std::move(extra));
  if (!agent) {
    std::cerr << agent.error().to_string() << "\n";
    std::exit(1);
  }
  return std::move(*agent);
}

int run_body(asio::io_context& io, asio::awaitable<void> body, int threads) {
  int status = 0;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::cerr << x.what() << "\n";
      }
      status = 1;
    }
    io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return status;
}

uint64_t rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream s(line.substr(6));
      uint64_t kib = 0;
      s >> kib;
      return kib;
    }
  }
  return 0;
}

double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t at = std::min(samples.size() - 1, size_t(q * double(samples.size() - 1) + 0.5));
  return samples[at];
}

std::optional<std::string> find_program(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

MachineCpu machine_cpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;  // the first line sums every core
  MachineCpu m;
  if (cpu != "cpu") return m;
  // user nice system idle iowait irq softirq steal (guest time is inside user already)
  uint64_t v[8] = {};
  for (auto& x : v) in >> x;
  for (auto x : v) m.total += x;
  m.busy = m.total - v[3] - v[4];
  return m;
}

double busy_share(const MachineCpu& from, const MachineCpu& to) {
  if (to.total <= from.total) return 0;
  return double(to.busy - from.busy) / double(to.total - from.total);
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

namespace {

constexpr size_t kCopyChunk = 64 << 10;
// The reading side runs alongside the writer and hands its byte count back through this.
using Count = asio::experimental::concurrent_channel<void(std::error_code, uint64_t)>;

asio::awaitable<void> count_stream(std::shared_ptr<p2p::Connection> in, Count& done) {
  uint64_t got = 0;
  if (auto a = co_await in->accept_bi()) {
    std::vector<uint8_t> buf(kCopyChunk);
    while (true) {
      auto n = co_await a->recv->read_some(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
  }
  co_await done.async_send(std::error_code{}, got, asio::use_awaitable);
}

}  // namespace

asio::awaitable<CopyFigure> copy_one_stream(std::shared_ptr<p2p::Connection> in, p2p::BiStream& out,
                                            uint64_t total) {
  std::vector<uint8_t> chunk(kCopyChunk, 0x5a);
  auto ex = co_await asio::this_coro::executor;
  Count done(ex, 1);
  CopyFigure fig;
  auto start = std::chrono::steady_clock::now();
  double cpu0 = cpu_seconds();
  asio::co_spawn(ex, count_stream(std::move(in), done), asio::detached);
  for (uint64_t sent = 0; sent < total; sent += kCopyChunk)
    if (!co_await out.send->write(chunk)) std::abort();
  (void)out.send->finish();
  fig.bytes = co_await done.async_receive(asio::use_awaitable);
  fig.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fig.cpu = cpu_seconds() - cpu0;
  co_return fig;
}

}  // namespace zodazador::bench
