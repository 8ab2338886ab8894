/*
 * Builds the configuration each binding supervisor runs with, and starts or stops a binding's
 * endpoint. `SupervisorServices::standard` makes the process-wide shared parts: the endpoint
 * factory, blocking pool, clock, sleeper and wall-clock source. `binding_config` copies these into
 * one binding's config, fills any missing part with a default, and gives each binding its own
 * portal client and tunnel table. `start_endpoint` sets or clears the state's endpoint, and
 * `stop_endpoint` clears and closes it. The service and main variants differ only in the fallback
 * portal address they pass.
 */
#include "agent/src/supervisor/config.hpp"

#include <algorithm>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/log.hpp"

namespace zodazador::supervisor {

namespace {

uint32_t system_wall_nanos() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch yields 0 instead of a negative remainder.
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Only the sub-second part is kept, from 0 to 999,999,999, which fits in 32 bits.
  return static_cast<uint32_t>(ns % 1'000'000'000);
}

}  // namespace

std::string_view end_text(SupervisorEnd end) {
  // Any value other than `Revoked` is reported as "Stopped".
  return end == SupervisorEnd::Revoked ? "Revoked" : "Stopped";
}

Duration backoff_next(Backoff& backoff) {
  // The first call returns `initial`, and each later call doubles up to `max`: with 1 s and 30 s
  // this gives 1, 2, 4, 8, 16, 30, 30.
  backoff.current = backoff.current ? std::min(*backoff.current * 2, backoff.max) : backoff.initial;
  return *backoff.current;
}

// After a reset, the next `backoff_next` starts again from `initial`.
void backoff_reset(Backoff& backoff) { backoff.current.reset(); }

SupervisorServices SupervisorServices::standard(std::shared_ptr<async::BlockingPool> pool) {
  SupervisorServices s;
  AgentFactoryOptions options;
  // The factory and the services share one blocking pool.
  options.pool = pool;
  s.endpoint_factory = std::make_shared<AgentEndpointFactory>(std::move(options));
  s.pool = std::move(pool);
  s.clock = std::make_shared<SystemClock>();
  s.sleeper = std::make_shared<async::RealSleeper>();
  s.wall_nanos = system_wall_nanos;
  return s;
}

SupervisorConfig binding_config(const files::BindingPaths& paths, std::string_view fallback_portal,
                                const SupervisorServices& services) {
  SupervisorConfig c;
  c.paths = paths;
  std::string portal_url(fallback_portal);
  // A state that cannot be read only means the fallback address; the supervisor reports the
  // file itself when it starts.
  if (auto state = files::read_state(paths.dir); state && *state && !(*state)->portal_url.empty()) {
    portal_url = (*state)->portal_url;
  }
  c.portal = std::make_shared<const portal::Portal>(portal::default_client(portal_url));
  c.endpoint_factory = services.endpoint_factory;
  c.clock = services.clock ? services.clock : std::make_shared<SystemClock>();
  // Each call builds a fresh tunnel table on the config's clock, so bindings never share tunnels.
  c.tunnels = tunnels::new_table(c.clock);
  c.sleeper = services.sleeper ? services.sleeper : std::make_shared<async::RealSleeper>();
  c.pool = services.pool ? services.pool : std::make_shared<async::BlockingPool>();
  c.wall_nanos = services.wall_nanos ? services.wall_nanos : system_wall_nanos;
  return c;
}

asio::awaitable<void> start_endpoint(const SupervisorConfig& config, SupervisorState& state) {
  EndpointSettings settings = EndpointSettings::from_state(state.state);
  // On failure the endpoint is cleared and the error logged, and the supervisor goes on without an
  // endpoint.
  auto started = co_await config.endpoint_factory->start(state.agent_key, settings, config.tunnels);
  if (started) {
    state.endpoint = std::move(*started);
    co_return;
  }
  state.endpoint.reset();
  log::error(kLogTarget, "cannot start the tunnel endpoint: " + started.error().to_string(),
             {log::field("binding", state.state.agent_id)});
}

asio::awaitable<void> stop_endpoint(SupervisorState& state) {
  // The endpoint is taken out of the state before the await, so the state shows no endpoint while
  // `close` runs.
  auto endpoint = std::move(state.endpoint);
  state.endpoint.reset();
  if (endpoint) co_await endpoint->close();
}

}  // namespace zodazador::supervisor

namespace zodazador::service {

supervisor::SupervisorConfig binding_config(const supervisor::SupervisorServices& services,
                                            const files::LoadedBinding& binding) {
  // The service falls back to the built-in default portal address.
  return supervisor::binding_config(binding.paths, portal::kDefaultPortalUrl, services);
}

}  // namespace zodazador::service

namespace zodazador::main {

supervisor::SupervisorConfig binding_config(const supervisor::SupervisorServices& services,
                                            const files::LoadedBinding& binding) {
  // The main program falls back to `portal::portal_url()` instead of the built-in default.
  return supervisor::binding_config(binding.paths, portal::portal_url(), services);
}

}  // namespace zodazador::main
