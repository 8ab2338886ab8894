/*
 * Builds and runs a binding's tunnel endpoint. AgentEndpointFactory::start checks the signing keys
 * and allow rules, binds the endpoint on the runtime beneath the caller's executor, and spawns two
 * detached tasks: the accept loop and a memory keeper. The accept loop never touches the endpoint
 * itself. An AcceptGate pumps the endpoint's connections into a queue, and the loop takes them
 * from there. The AgentEndpointHandle given to the supervisor stops the gate, the keeper and the
 * resolve permits before it closes the endpoint. The free functions are the start's self-contained
 * steps and the conversions the handle uses for its reports.
 */
#include "agent/src/supervisor/endpoint.hpp"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <deque>
#include <map>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/notifier.hpp"
#include "base/src/async/fair_permits.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/log.hpp"
#include "base/src/mutex.hpp"
#include "platform/src/net.hpp"
#include "tunnel/src/agent/accept.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/agent/connection.hpp"
#include "tunnel/src/agent/relay_rules.hpp"
#include "tunnel/src/agent/settings.hpp"

namespace zodazador::supervisor {

namespace {


// The accept loop's view of the endpoint: only accept() is served.
//
// The loop runs on the runtime itself, unserialised, so that the connection tasks it starts
// spread over the runtime's threads; such a coroutine cannot be cancelled safely from another
// task. So the endpoint's accept() is awaited by a pump on a strand of its own, which the handle
// cancels on that strand, and the loop takes its connections from the pump and is woken, not
// cancelled, when the gate stops.
class AcceptGate final : public p2p::Endpoint {
 public:
  // The gate keeps the endpoint only through the pump's own copy; the id is read once here, so
  // id() never reaches the endpoint.
  AcceptGate(const std::shared_ptr<p2p::Endpoint>& endpoint, const asio::any_io_executor& runtime)
      : id_(endpoint->id()),
        st_(std::make_shared<State>()),
        strand_(asio::make_strand(runtime)),
        pump_(std::make_shared<PumpControl>()) {
    // The pump holds its own State pointer, so it can outlive the gate. The bound slot is what
    // stop() emits into. The completion handler only records that the pump has finished, so a
    // later stop() skips the emit.
    asio::co_spawn(
        strand_, pump(endpoint, st_),
        asio::bind_cancellation_slot(pump_->signal.slot(),
                                     [pump = pump_](std::exception_ptr) { pump->ended = true; }));
  }
  // A gate that is dropped without close() still wakes the waiting accept loop and cancels the
  // pump.
  ~AcceptGate() override { stop(); }

  // No connection is taken from now on; the waiting accept loop ends. Safe from any thread.
  void stop() {
    {
      // Clearing the queue drops connections that were taken but not yet handed out. Since
      // accept() checks the queue before stopped, it returns null from here on.
      MutexLock lock(st_->mutex);
      st_->stopped = true;
      st_->queue.clear();
    }
    st_->changed.notify_all();
    // The emit is posted because PumpControl is touched only on the strand. The exchange makes a
    // second stop(), or a stop() after the pump ended by itself, do nothing.
    asio::post(strand_, [pump = pump_] {
      if (std::exchange(pump->ended, true)) return;
      pump->signal.emit(asio::cancellation_type::terminal);
    });
  }

  p2p::EndpointId id() const override { return id_; }

  // Queued connections go out first, in arrival order, and null comes once the gate is stopped and
  // the queue is drained. The wait is given the generation read under the lock, so it measures
  // change from the state the check just saw. A true result from the wait also ends with null.
  asio::awaitable<std::shared_ptr<p2p::Connection>> accept() override {
    while (true) {
      uint64_t seen;
      {
        MutexLock lock(st_->mutex);
        if (!st_->queue.empty()) {
          auto c = std::move(st_->queue.front());
          st_->queue.pop_front();
          co_return c;
        }
        if (st_->stopped) co_return nullptr;
        seen = st_->changed.generation();
      }
      if (co_await st_->changed.changed(seen)) co_return nullptr;
    }
  }

  // The accept loop uses only accept(). The other overrides report nothing, connect() always
  // fails, and close() is stop().
  asio::awaitable<Result<std::shared_ptr<p2p::Connection>>> connect(
      asio::ip::udp::endpoint, p2p::EndpointId, std::vector<std::string>) override {
    co_return fail("the accept loop dials nobody");
  }
  asio::awaitable<void> close() override {
    stop();
    co_return;
  }
  std::vector<p2p::OwnAddress> own_addresses() const override { return {}; }
  asio::awaitable<void> network_change() override { co_return; }
  std::vector<p2p::RelayState> relay_status() const override { return {}; }
  std::vector<asio::ip::udp::endpoint> local_endpoints() const override { return {}; }

 private:
  struct State {
    Mutex mutex;
    async::Notifier changed;
    std::deque<std::shared_ptr<p2p::Connection>> queue ZZ_GUARDED_BY(mutex);
    bool stopped ZZ_GUARDED_BY(mutex) = false;
  };
  // Touched on the strand only (the pump's completion runs there too).
  struct PumpControl {
    asio::cancellation_signal signal;
    bool ended = false;
  };

  // Runs on the strand until the endpoint's accept() yields null or the gate is stopped. A null
  // connection marks the gate stopped. A connection that arrives after stop() is dropped instead
  // of queued. The final notify wakes any accept() that is still waiting when the loop ends.
  static asio::awaitable<void> pump(std::shared_ptr<p2p::Endpoint> endpoint,
                                    std::shared_ptr<State> st) {
    while (true) {
      auto connection = co_await endpoint->accept();
      {
        MutexLock lock(st->mutex);
        if (!connection) st->stopped = true;
        if (st->stopped) break;
        st->queue.push_back(std::move(connection));
      }
      st->changed.notify_all();
    }
    st->changed.notify_all();
  }

  p2p::EndpointId id_;
  std::shared_ptr<State> st_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<PumpControl> pump_;
};

// Holds what the supervisor can still reach after the start: the endpoint, its gate, the
// hp_over_relay flag and resolve permits taken from the shared agent settings, and the flag that
// ends the memory keeper.
class AgentEndpointHandle final : public EndpointHandle {
 public:
  AgentEndpointHandle(std::shared_ptr<p2p::Endpoint> endpoint,
                      std::shared_ptr<AcceptGate> accept_task,
                      std::shared_ptr<std::atomic<bool>> hp_over_relay,
                      std::shared_ptr<async::FairPermits> resolve_permits,
                      std::shared_ptr<std::atomic<bool>> keeper_stopped)
      : endpoint_(std::move(endpoint)),
        accept_task_(std::move(accept_task)),
        hp_over_relay_(std::move(hp_over_relay)),
        resolve_permits_(std::move(resolve_permits)),
        keeper_stopped_(std::move(keeper_stopped)) {}

  // Without close(), the gate stops and the keeper ends at its next wake, but the endpoint is only
  // let go of, not closed.
  ~AgentEndpointHandle() override {
    if (accept_task_) accept_task_->stop();
    *keeper_stopped_ = true;
  }

  // The order matters. The keeper flag and the gate go first, so no new connection is handed out.
  // The endpoint is moved out, so the report methods see none during and after the awaited close.
  // The resolve permits close before the endpoint does.
  asio::awaitable<void> close() override {
    *keeper_stopped_ = true;
    if (accept_task_) accept_task_->stop();
    accept_task_.reset();
    auto endpoint = std::move(endpoint_);
    if (resolve_permits_) resolve_permits_->close();
    if (endpoint) co_await endpoint->close();
  }

  std::vector<RelayStatus> relay_status() const override {
    std::vector<RelayStatus> out;
    if (!endpoint_) return out;
    for (const auto& state : endpoint_->relay_status()) out.push_back(relay_status_of(state));
    return out;
  }

  std::vector<asio::ip::address> local_addresses() const override {
    if (!endpoint_) return {};
    return local_addresses_of(endpoint_->own_addresses());
  }

  asio::awaitable<void> network_change() override {
    if (endpoint_) co_await endpoint_->network_change();
  }

  // The flag is the same object the stream tasks read through the shared settings, so a change
  // takes effect without a new endpoint.
  bool set_hp_over_relay(bool value) override { return hp_over_relay_->exchange(value); }

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<AcceptGate> accept_task_;
  std::shared_ptr<std::atomic<bool>> hp_over_relay_;
  std::shared_ptr<async::FairPermits> resolve_permits_;
  std::shared_ptr<std::atomic<bool>> keeper_stopped_;
};

}  // namespace

EndpointSettings EndpointSettings::from_state(const files::State& state) {
  return {state.mode, state.allow, state.signing_keys, state.relay_urls, state.hp_over_relay};
}

// hp_over_relay is not compared, because the running handle switches it through set_hp_over_relay.
bool EndpointSettings::needs_new_endpoint(const EndpointSettings& other) const {
  return mode != other.mode || allow != other.allow || signing_keys != other.signing_keys ||
         relay_urls != other.relay_urls;
}

// Keys whose hex does not decode are skipped. An empty result makes start() fail.
std::vector<crypto::PublicKey> usable_signing_keys(std::span<const files::SigningKey> keys) {
  std::vector<crypto::PublicKey> out;
  for (const auto& key : keys) {
    if (auto decoded = pass::decode_signing_key(key.public_key_hex)) out.push_back(*decoded);
  }
  return out;
}

// The map keyed by URL text removes duplicates and sorts the servers. used counts every usable
// text, duplicates included, and refused is the rest of the list. For [a, a, bad] with bad
// unusable, used is 2, refused is 1 and one server is returned.
std::vector<p2p::RelayServer> relay_map(std::span<const std::string> relay_urls) {
  std::map<std::string, p2p::RelayServer> by_url;
  size_t used = 0;
  size_t position = 0;
  while (auto url = agent::next_usable_relay_url(relay_urls, position)) {
    ++used;
    auto text = url->text();
    by_url.try_emplace(text, p2p::RelayServer{text, p2p::kRelayQuicPort});
  }
  if (size_t refused = relay_urls.size() - used; refused > 0) {
    log::warn(agent::kLogTarget, "relay addresses that cannot be used were left out",
              {log::field("refused", refused), log::field("used", used)});
  }
  std::vector<p2p::RelayServer> out;
  for (auto& [url, server] : by_url) out.push_back(std::move(server));
  return out;
}

std::vector<asio::ip::address> local_addresses_of(std::span<const p2p::OwnAddress> own) {
  std::vector<asio::ip::address> out;
  for (const auto& a : own) {
    if (a.kind == p2p::PathKind::Direct) out.push_back(a.addr.address());
  }
  auto key = [](const asio::ip::address& a) {
    // An IPv4 address sorts before every IPv6 one; within a family, by its bytes.
    std::vector<uint8_t> k{uint8_t(a.is_v4() ? 0 : 1)};
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      k.insert(k.end(), b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      k.insert(k.end(), b.begin(), b.end());
    }
    return k;
  };
  std::sort(out.begin(), out.end(), [&](const auto& x, const auto& y) { return key(x) < key(y); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// last_error is set only for a Failed relay with non-empty error text. A relay that is not
// connected and has no error is shown by relay_summary as connecting.
RelayStatus relay_status_of(const p2p::RelayState& state) {
  RelayStatus status;
  status.url = state.url;
  status.connected = state.status == p2p::RelayState::Status::Connected;
  if (state.status == p2p::RelayState::Status::Failed && !state.error.empty())
    status.last_error = state.error;
  return status;
}

// Only the two strand types named here are unwrapped, and only one level deep. Any other executor
// is returned as it is.
asio::any_io_executor runtime_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}

// Each null option gets its default here. The arena limit is applied on every construction and
// holds for the whole process.
AgentEndpointFactory::AgentEndpointFactory(AgentFactoryOptions options)
    : options_(std::move(options)) {
  if (!options_.pool) options_.pool = std::make_shared<async::BlockingPool>();
  if (!options_.bind) options_.bind = &p2p::Endpoint::bind;
  if (!options_.target_lookup) options_.target_lookup = platform::system_lookup;
  if (!options_.sleeper) options_.sleeper = std::make_shared<async::RealSleeper>();
  platform::limit_allocator_arenas(options_.memory.arenas);
}

asio::awaitable<Result<std::unique_ptr<EndpointHandle>>> AgentEndpointFactory::start(
    const files::AgentKey& key, const EndpointSettings& settings,
    std::shared_ptr<tunnels::Tunnels> tunnels) {
  // The keys are checked before the allow rules, so a binding with both faults reports the keys.
  auto keys = usable_signing_keys(settings.signing_keys);
  if (keys.empty()) co_return fail("no usable portal signing key");
  // The parser's refusal is the start's error as it stands: its text says all.
  auto rules = agent::parse_allow_rules(settings.allow);
  if (!rules) co_return fail(std::move(rules.error()));

  auto verifier = std::make_shared<pass::PassVerifier>();
  verifier->keys = std::move(keys);
  verifier->id = key.agent_id();
  verifier->replay = pass::replay_cache_of(key.public_key);

  p2p::EndpointConfig config;
  // The offered protocols are listed newest first, which is the order of preference.
  config.alpns = {std::string(kProtocol2), std::string(kProtocol1)};
  config.relays = relay_map(settings.relay_urls);
  // A device's candidates steer our probes only once it showed a valid pass.
  config.relay.direct_needs_allow = true;
  auto resolver = dns::Layered::standard(options_.pool, options_.name_servers);
  if (!resolver) co_return fail(std::move(resolver.error()).context("make the name resolver"));
  config.resolver = std::move(*resolver);
  // The layer gets a copy of its own; the key stays borrowed.
  config.secret_key = key.seed.clone();

  // The caller's executor is unwrapped, so the endpoint and the accept loop do not start on a
  // strand, where the connection tasks would all run in series.
  auto runtime = runtime_executor(co_await asio::this_coro::executor);
  auto endpoint = co_await options_.bind(runtime, std::move(config));
  if (!endpoint) co_return fail(std::move(endpoint.error()).context("bind agent endpoint"));

  agent::TargetLookup lookup{options_.pool, options_.target_lookup, options_.sleeper};
  auto built = agent::make_agent_settings(std::move(*rules), settings.mode, settings.hp_over_relay,
                                          std::move(tunnels), lookup);
  // Adjustments go to a copy, so the built settings are never changed. The handle below takes the
  // flag and the permits from whichever copy the loop sees.
  std::shared_ptr<const agent::AgentSettings> shared = built;
  if (options_.adjust_settings) {
    auto adjusted = std::make_shared<agent::AgentSettings>(*built);
    options_.adjust_settings(*adjusted);
    shared = std::move(adjusted);
  }
  auto remotes = std::make_shared<agent::RemoteTable>();

  // Only the gate gets the bound endpoint. Both spawned tasks are detached: they end through the
  // gate's stop and through keeper_stopped, and the handle controls both.
  auto gate = std::make_shared<AcceptGate>(*endpoint, runtime);
  asio::co_spawn(runtime, agent::accept_loop(gate, verifier, shared, std::move(remotes)),
                 asio::detached);
  auto keeper_stopped = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(runtime,
                 keep_memory(options_.memory, keeper_stopped, options_.pool, options_.sleeper),
                 asio::detached);
  co_return std::make_unique<AgentEndpointHandle>(std::move(*endpoint), std::move(gate),
                                                  shared->hp_over_relay, shared->resolve_permits,
                                                  std::move(keeper_stopped));
}

}  // namespace zodazador::supervisor
