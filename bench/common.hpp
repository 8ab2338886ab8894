#pragma once
// What the tunnel benchmarks share: the agent in a process of its own, child processes, the
// resident memory of a process, and small statistics.

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "p2p/src/connection.hpp"
#include "testing/support/child.hpp"

namespace zodazador::bench {

// The benchmark agent (zodazador-bench-agent) with a fresh agent key, trusting `portal_seed`.
struct AgentProcess {
  test::Child child;
  std::string agent_id;
  p2p::EndpointId id{};
  asio::ip::udp::endpoint address;
};
// Its runtime has `threads` threads; by default as many as the machine has cores, like the
// service's.
// `extra` goes on its command line.
Result<AgentProcess> start_agent(const std::string& program, const Seed& portal_seed,
                                 int threads = 0, std::vector<std::string> extra = {});

// The same, or the end of the benchmark (status 1) after saying why it did not start.
AgentProcess start_agent_or_exit(const Seed& portal_seed, std::vector<std::string> extra = {});

// Runs `body` on `io`, with `threads` threads, to its end; 0, or 1 after printing what ended it
// early.
int run_body(asio::io_context& io, asio::awaitable<void> body, int threads = 1);

// The resident set of a process in KiB (VmRSS), or 0 when it cannot be read.
uint64_t rss_kib(pid_t pid);

// The value at fraction `q` (0..1) of sorted samples.
double quantile(std::vector<double> samples, double q);

// A directory under /tmp removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// This process's user and system CPU time so far, in seconds.
double cpu_seconds();
// The same of another process (its utime and stime); 0 when it cannot be read.
double cpu_seconds(pid_t pid);

// The machine's CPU time so far, all cores together: what was busy and what passed in all, in
// clock ticks (/proc/stat). Two readings give the share of the machine that was busy between them.
struct MachineCpu {
  uint64_t busy = 0;
  uint64_t total = 0;
};
MachineCpu machine_cpu();
// Busy share (0..1) between two readings.
double busy_share(const MachineCpu& from, const MachineCpu& to);
// The load averages over 1, 5 and 15 minutes as /proc/loadavg gives them ("12.64 6.24 2.49").
std::string load_average();

// One timed copy: wall time, this process's CPU time and the bytes that arrived.
struct CopyFigure {
  double seconds = 0;
  double cpu = 0;
  uint64_t bytes = 0;
  double mb_per_s() const { return bytes / seconds / 1e6; }
  double cpu_per_gib() const { return cpu / (bytes / double(1ull << 30)); }
};

// Writes `total` bytes in 64 KiB chunks on `out` (then finishes it) while the peer's side, `in`,
// accepts the stream and counts what arrives; both on the calling coroutine's executor. Ends the
// process when the stream breaks.
asio::awaitable<CopyFigure> copy_one_stream(std::shared_ptr<p2p::Connection> in, p2p::BiStream& out,
                                            uint64_t total);

// The path of an executable `name` in PATH or /usr/sbin, /sbin.
std::optional<std::string> find_program(const std::string& name);

}  // namespace zodazador::bench
