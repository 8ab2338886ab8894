// runtime_idle: what eight idle bindings cost the agent. The agent runs in a process of its own,
// started the way the service starts it (a Runtime, the run loop, a config maker over the
// product's endpoint factory) with the real 5 s tick and 30 s heartbeats, against the test portal
// on loopback. Prints the time from the run loop's start to all eight status.json saying
// "connected", then the agent's CPU time per minute and its resident memory over the measured
// span.
//
//   runtime_idle [--seconds N]      (at least 120)
//
// The same program plays the agent when started with --agent DIR --ca FILE.

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "agent/src/files/files.hpp"
#include "agent/src/run/run_loop.hpp"
#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "platform/src/fs/accounts.hpp"
#include "testing/portal/test_portal.hpp"

namespace zz = zodazador;
using namespace std::chrono_literals;

namespace {

// Writes eight self-mode binding states into a scratch directory, starts a copy of itself as the
// agent over that directory, and polls each binding's status file until all report connected. It
// then samples the agent's CPU time and resident memory while the bindings sit idle, and counts
// the heartbeats the test portal received. The same two helpers serve both roles: `own_accounts`
// runs in each process, and `run_agent` runs only in the child. The bench passes only if the child
// exits 0, the portal saw no problems, and both targets are met.
constexpr int kBindings = 8;
const auto kLoopback = asio::ip::make_address("127.0.0.1");

// The bench owns its scratch state directory; its files belong to whoever runs it.
void own_accounts() {
  zz::platform::fs::set_accounts_for_testing(
      zz::platform::fs::Accounts{geteuid(), getegid(), {geteuid()}});
}

int run_agent(const std::string& dir, const std::string& ca) {
  own_accounts();
  zz::portal::set_default_ca_file_for_testing(ca);
  zz::files::BindingPaths state{dir, dir};
  // `hardware_concurrency` may return 0, so the runtime always gets at least one thread.
  zz::async::Runtime runtime(std::max(1u, std::thread::hardware_concurrency()));
  auto pool = std::make_shared<zz::async::BlockingPool>();
  zz::supervisor::AgentFactoryOptions options;
  options.pool = pool;
  options.name_servers = {{kLoopback, 9, false}};  // the public name servers are never asked
  // Whatever config the factory builds, the endpoint is bound to loopback on a port the system
  // picks.
  options.bind = [](asio::any_io_executor ex, zz::p2p::EndpointConfig config)
      -> asio::awaitable<zz::Result<std::shared_ptr<zz::p2p::Endpoint>>> {
    config.bind = {{kLoopback, 0}};
    auto endpoint = co_await zz::p2p::Endpoint::bind(ex, std::move(config));
    co_return endpoint;
  };
  auto services = zz::supervisor::SupervisorServices::standard(pool);
  services.endpoint_factory = std::make_shared<zz::supervisor::AgentEndpointFactory>(options);
  // Captures `services` by value, so every binding's config comes from the same endpoint factory.
  zz::supervisor::ConfigMaker maker = [services](const zz::files::LoadedBinding& b) {
    return zz::main::binding_config(services, b);
  };
  auto [queue, sender] = zz::run::command_queue();
  zz::async::StopSignal stop;
  zz::run::stop_on_signals(runtime.executor(), stop);
  // The child exits 0 only when the supervisor ends as Stopped, which `main` requires of its exit
  // status.
  auto end = zz::run::run_on(runtime, std::move(queue), maker, stop, state);
  return end == zz::supervisor::SupervisorEnd::Stopped ? 0 : 1;
}

// Stops at the first binding whose status is unreadable, absent or not yet Connected; an empty
// `ids` gives true.
bool all_connected(const zz::files::BindingPaths& state, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto s = zz::files::read_status(state.root / "links" / id);
    if (!s || !*s || (*s)->state != zz::files::LinkState::Connected) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  std::string agent_dir, ca;
  CLI::App app{"What eight idle bindings cost the agent."};
  app.add_option("--seconds", seconds, "measured span after all are connected")
      ->check(CLI::Range(120, 3600));
  app.add_option("--agent", agent_dir, "play the agent over this state directory");
  app.add_option("--ca", ca, "the portal's certificate authority (agent only)");
  CLI11_PARSE(app, argc, argv);
  // Cleared in the parent before the fork, so the agent inherits no proxy and reaches the loopback
  // portal directly.
  for (const char* v :
       {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    unsetenv(v);
  if (!agent_dir.empty()) return run_agent(agent_dir, ca);

  own_accounts();
  auto portal = zz::test::TestPortal::start();
  // The comma operator prints the error, then returns 1.
  if (!portal) return std::cerr << portal.error().to_string() << "\n", 1;
  (*portal)->set_default("/api/link/heartbeat", zz::test::ScriptedReply::json(200, {{"ok", true}}));

  zz::bench::ScratchDir scratch;
  zz::files::BindingPaths state{scratch.path() + "/state", scratch.path() + "/state"};
  // One portal key signs for all bindings: its public key appears as "k1" in every state.
  auto portal_seed = *zz::crypto::generate_seed();
  std::vector<std::string> ids;
  for (int i = 0; i < kBindings; ++i) {
    auto seed = *zz::crypto::generate_seed();
    std::string id = zz::hex::encode(*zz::crypto::public_key(seed));
    auto paths = *zz::files::binding_paths(state, id);
    zz::files::State s;
    s.agent_id = id;
    // Database ids run 100 to 107.
    s.database_id = 100 + i;
    s.name = "bench-" + std::to_string(i);
    s.mode = zz::files::BindingMode::Self;
    s.signing_keys = {{"k1", zz::hex::encode(*zz::crypto::public_key(portal_seed))}};
    s.portal_url = (*portal)->url();
    // Any failed write ends the bench before the agent starts, so the agent never sees a partial
    // binding.
    if (!zz::files::ensure_binding_dir(state, paths.dir) ||
        !zz::files::write_atomic(zz::files::agent_key_path(paths.dir), seed.span(),
                                 zz::files::FileKind::Secret) ||
        !zz::files::write_state(paths.dir, s)) {
      std::cerr << "cannot write the bindings\n";
      return 1;
    }
    ids.push_back(id);
  }

  // Timed from before the spawn, so the figure includes process start.
  auto started = std::chrono::steady_clock::now();
  zz::test::Child agent(
      {"/proc/self/exe", "--agent", state.root.string(), "--ca", (*portal)->ca_file().string()});
  if (!agent.started()) return std::cerr << "cannot start the agent\n", 1;
  // Polled every 20 ms; it gives up after 60 s.
  while (!all_connected(state, ids)) {
    if (std::chrono::steady_clock::now() - started > 60s) {
      std::cerr << "not all bindings connected within 60 s\n";
      return 1;
    }
    std::this_thread::sleep_for(20ms);
  }
  auto to_connected = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
  std::printf("eight bindings connected after %.3f s\n", to_connected.count());
  std::fflush(stdout);

  // The baseline is taken after all are connected, so the startup work is left out of the idle
  // figure.
  double cpu0 = zz::bench::cpu_seconds(agent.pid());
  auto t0 = std::chrono::steady_clock::now();
  uint64_t rss_max = 0;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    // Memory is sampled once a second, and only the peak is kept.
    rss_max = std::max(rss_max, zz::bench::rss_kib(agent.pid()));
  }
  double cpu = zz::bench::cpu_seconds(agent.pid()) - cpu0;
  double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t beats = (*portal)->count("/api/link/heartbeat");
  // For example, 0.3 s of CPU over a 120 s span gives 0.15 s per minute, or 0.25 % of one core.
  double cpu_per_minute = cpu / span * 60;
  double percent = cpu / span * 100;
  double rss_mib = static_cast<double>(rss_max) / 1024;
  std::printf(
      "measured %.0f s: %zu heartbeats, agent CPU %.3f s per minute (%.3f %% of one core; "
      "target < 0.5 %%), resident %.1f MiB at most (target < 40 MiB)\n",
      span, beats, cpu_per_minute, percent, rss_mib);
  int status = agent.stop();
  auto problems = (*portal)->problems();
  for (const auto& p : problems) std::cerr << "portal: " << p << "\n";
  // A killed or failing agent, a portal complaint, or either target missed makes the run fail.
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && problems.empty() && percent < 0.5 &&
            rss_mib < 40;
  std::printf("%s\n", ok ? "within target" : "OFF TARGET");
  return ok ? 0 : 1;
}
