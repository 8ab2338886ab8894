/*
 * Watches a running endpoint's home relays and addresses on each supervisor pass, probes relays
 * from this machine, and writes status.json. watch_pass reads the relay status once and lets
 * watch_relays choose between nothing, a recheck and a restart. It then updates
 * relay_missing_since, tells the endpoint layer about address changes, and carries out the chosen
 * action. RelayWatch keeps the disconnection timer and the restart backoff from pass to pass,
 * while SupervisorState keeps what must outlast a restart. refresh_status turns that state into
 * the record the file shows.
 */
#include "agent/src/supervisor/relay_watch.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <charconv>
#include <system_error>

#include "agent/src/files/status.hpp"
#include "base/src/async/blocking_pool.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/agent/relay_rules.hpp"

namespace zodazador::supervisor {

namespace {

// Limits the TCP connect of a relay probe.
constexpr auto kProbeTimeout = std::chrono::seconds(5);

// Truncates, so 90.9 s gives 90.
long long whole_seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool any_connected(const std::vector<RelayStatus>& relays) {
  for (const auto& r : relays)
    if (r.connected) return true;
  return false;
}

// Every change other than a continued disconnection comes through here, so the next outage starts
// with a fresh timer, the first threshold and a reset backoff.
void reset_watch(RelayWatch& watch, HomeRelay home) {
  watch.home_relay = home;
  watch.disconnected_since.reset();
  watch.rechecked = false;
  watch.threshold = watch.first_threshold;
  backoff_reset(watch.restart_backoff);
}

}  // namespace

// The backoff starts empty, so the first restart waits first_threshold and later ones wait
// backoff_next's delays.
RelayWatch RelayWatch::start(const SupervisorConfig& config) {
  RelayWatch w;
  w.recheck_after = config.relay_recheck_after;
  w.first_threshold = config.relay_first_restart_after;
  w.threshold = w.first_threshold;
  w.restart_backoff = {std::nullopt, config.relay_restart_backoff_initial,
                       config.relay_restart_backoff_max};
  return w;
}

RelayReading relay_reading(const SupervisorState& state) {
  if (!state.endpoint) return std::nullopt;
  return state.endpoint->relay_status();
}

// Decides from one reading what the pass must do. With no endpoint, or no usable relay URL, the
// watch returns to Unknown. A connected relay resets it, and only the change to Connected is
// logged. Otherwise the outage is timed from its first pass. A restart is due once that time
// reaches threshold; a recheck is due once per window after recheck_after. With the defaults:
// recheck at 30 s, restart at 60 s, then the timer restarts with the backoff's next delay as
// threshold and another recheck 30 s in.
RelayActions watch_relays(const SupervisorState& state, RelayWatch& watch,
                          const RelayReading& reading, Instant now) {
  if (!reading || agent::usable_relay_urls(state.state.relay_urls).empty()) {
    reset_watch(watch, HomeRelay::Unknown);
    return {};
  }
  if (any_connected(*reading)) {
    bool was = watch.home_relay == HomeRelay::Connected;
    reset_watch(watch, HomeRelay::Connected);
    if (!was) {
      log::info(kLogTarget, "home relay connected",
                {log::field("relay", relay_list_text(reading)), binding_field(state)});
    }
    return {};
  }
  // The disconnect line is written only after a known connection. A relay that has not connected
  // since the last reset stays silent here.
  if (watch.home_relay == HomeRelay::Connected) {
    log::info(kLogTarget, "home relay disconnected",
              {log::field("relay", relay_list_text(reading)),
               log::field("error", first_relay_error(reading).value_or("no error reported")),
               binding_field(state)});
  }
  watch.home_relay = HomeRelay::Disconnected;
  if (!watch.disconnected_since) watch.disconnected_since = now;
  // Clamped, so a clock reading earlier than the recorded start counts as zero.
  Duration elapsed = std::max(now - *watch.disconnected_since, Duration::zero());
  RelayActions due;
  // A restart wins over a recheck that falls due on the same pass. Resetting disconnected_since
  // and rechecked gives the new endpoint its own recheck window.
  if (elapsed >= watch.threshold) {
    watch.disconnected_since = now;
    watch.rechecked = false;
    watch.threshold = backoff_next(watch.restart_backoff);
    due.restart = true;
    return due;
  }
  if (!watch.rechecked && elapsed >= watch.recheck_after) {
    watch.rechecked = true;
    due.recheck = true;
  }
  return due;
}

asio::awaitable<void> check_addresses(SupervisorState& state) {
  if (!state.endpoint) {
    state.last_addresses.reset();
    co_return;
  }
  std::vector<asio::ip::address> now = state.endpoint->local_addresses();
  if (state.last_addresses && !state.last_addresses->empty() && !now.empty() &&
      (state.last_addresses->size() != now.size() || !same_addresses(*state.last_addresses, now))) {
    log::info(kLogTarget,
              "this machine's addresses changed; asking the endpoint layer to re-check the network",
              {log::field("before", addresses_text(*state.last_addresses)),
               log::field("now", addresses_text(now)), binding_field(state)});
    co_await state.endpoint->network_change();
  }
  state.last_addresses = std::move(now);
}

asio::awaitable<void> watch_pass(const SupervisorConfig& config, SupervisorState& state,
                                 RelayWatch& watch) {
  // One reading serves the watch, the missing-relay time and the log lines, so they agree within a
  // pass.
  RelayReading reading = relay_reading(state);
  const Instant now = config.clock->monotonic_now();
  RelayActions due = watch_relays(state, watch, reading, now);
  // Unlike the watch, this outlasts the endpoint's restarts: they are what fails to bring the
  // relay back.
  if (agent::usable_relay_urls(state.state.relay_urls).empty() ||
      (reading && any_connected(*reading))) {
    state.relay_missing_since.reset();
  } else if (reading && !state.relay_missing_since) {
    state.relay_missing_since = now;
  }
  // Addresses are checked on every pass, whatever the watch decided.
  co_await check_addresses(state);
  if (due.recheck) {
    log::warn(kLogTarget,
              fmt::format("no home relay connected for {}s; asking the endpoint layer to re-check "
                          "the network",
                          whole_seconds(config.relay_recheck_after)),
              {log::field("relay", relay_summary(reading)), binding_field(state)});
    auto ex = co_await asio::this_coro::executor;
    // Every listed URL is probed, usable or not, each in a detached task. The pass does not wait
    // for the probes, and their results arrive later as separate log lines.
    for (const std::string& url : state.state.relay_urls) probe_relay(ex, config, url);
    if (state.endpoint) co_await state.endpoint->network_change();
  }
  if (due.restart) {
    log::warn(kLogTarget, "no home relay connected for too long; restarting the tunnel endpoint",
              {log::field("relay", relay_list_text(reading)),
               log::field("error", first_relay_error(reading).value_or("never connected")),
               binding_field(state)});
    // The old endpoint is closed before the new one is bound. If the start fails, no endpoint is
    // left, and the next pass sees no reading.
    co_await stop_endpoint(state);
    co_await start_endpoint(config, state);
  }
}

// An empty reading means the layer has not chosen a home relay yet. A relay that is neither
// connected nor failed is shown as connecting.
std::string relay_summary(const RelayReading& reading) {
  if (!reading) return "no endpoint running";
  if (reading->empty()) {
    return "no home relay chosen: the endpoint layer's network report reached no relay";
  }
  std::vector<std::string> parts;
  for (const RelayStatus& r : *reading) {
    if (r.connected) {
      parts.push_back(fmt::format("{} connected", r.url));
    } else if (r.last_error) {
      parts.push_back(fmt::format("{} not connected ({})", r.url, *r.last_error));
    } else {
      parts.push_back(fmt::format("{} connecting", r.url));
    }
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string relay_list_text(const RelayReading& reading) {
  if (!reading) return "";
  std::vector<std::string> urls;
  for (const RelayStatus& r : *reading) urls.push_back(r.url);
  return fmt::format("{}", fmt::join(urls, ", "));
}

// Returns the first error in the layer's order, or none when no relay failed. Callers supply their
// own fallback text.
std::optional<std::string> first_relay_error(const RelayReading& reading) {
  if (!reading) return std::nullopt;
  for (const RelayStatus& r : *reading)
    if (r.last_error) return r.last_error;
  return std::nullopt;
}

std::string addresses_text(std::span<const asio::ip::address> addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) texts.push_back(a.to_string());
  return fmt::format("{}", fmt::join(texts, ", "));
}

// Compares element by element in order, so the same addresses in a different order count as
// different.
bool same_addresses(std::span<const asio::ip::address> a, std::span<const asio::ip::address> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::string probe_relay_blocking(const std::string& url) {
  std::string_view rest = url;
  std::string_view scheme;
  if (auto at = rest.find("://"); at != std::string_view::npos) {
    scheme = rest.substr(0, at);
    rest = rest.substr(at + 3);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  uint16_t port = text::ascii_lower(scheme) == "http" ? 80 : 443;
  std::string host(authority);
  if (auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(':') == colon) {
    std::string_view digits = authority.substr(colon + 1);
    uint16_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      host = std::string(authority.substr(0, colon));
      port = n;
    }
  }

  // Time is counted from before name resolution, so the reported milliseconds include the lookup.
  auto started = std::chrono::steady_clock::now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 started)
        .count();
  };
  // A private io_context keeps this blocking probe off the runtime. Only the first resolved
  // address is tried.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  std::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fmt::format("{}:{} does not resolve here ({})", host, port, ec.message());
  if (results.empty()) return fmt::format("{}:{} resolves to nothing", host, port);
  std::vector<std::string> addresses;
  for (const auto& r : results) addresses.push_back(r.endpoint().address().to_string());
  std::string listed = fmt::format("{}", fmt::join(addresses, ", "));
  asio::ip::tcp::endpoint first = results.begin()->endpoint();

  asio::ip::tcp::socket socket(io);
  // Whichever of the connect and the timer finishes first stops the other. A finished connect
  // cancels the timer; an expired timer closes the socket, which aborts the connect. io.run()
  // returns once both handlers have run.
  asio::steady_timer timer(io, kProbeTimeout);
  std::error_code connect_ec = asio::error::would_block;
  socket.async_connect(first, [&](std::error_code e) {
    connect_ec = e;
    timer.cancel();
  });
  timer.async_wait([&](std::error_code e) {
    if (!e) {
      std::error_code ignored;
      socket.close(ignored);
    }
  });
  io.run();
  // An abort here comes from the timer closing the socket, so it is reported as a timeout.
  if (connect_ec == asio::error::operation_aborted) connect_ec = asio::error::timed_out;
  std::string tried = first.address().is_v6()
                          ? fmt::format("[{}]:{}", first.address().to_string(), first.port())
                          : fmt::format("{}:{}", first.address().to_string(), first.port());
  if (!connect_ec) {
    std::error_code ignored;
    socket.close(ignored);
    return fmt::format("{}:{} -> {}; TCP connected in {} ms", host, port, listed, ms());
  }
  return fmt::format("{}:{} -> {}; TCP to {} failed after {} ms ({})", host, port, listed, tried,
                     ms(), connect_ec.message());
}

// Returns at once. The probe runs in a detached task whose blocking part goes to the pool. Any
// exception from it becomes the logged text instead of escaping the task. The test hook replaces
// the network probe when it is set.
void probe_relay(const asio::any_io_executor& ex, const SupervisorConfig& config,
                 const std::string& url) {
  auto body = [](std::shared_ptr<async::BlockingPool> pool,
                 std::function<std::string(const std::string&)> probe,
                 std::string url) -> asio::awaitable<void> {
    std::string text;
    // A named job: g++ 12 frees a lambda temporary inside a co_await expression twice.
    auto job = [probe = std::move(probe), url] { return probe(url); };
    try {
      text = co_await pool->run(std::move(job));
    } catch (const std::exception& e) {
      text = fmt::format("check failed: {}", e.what());
    }
    log::info(kLogTarget, fmt::format("relay reachability from this machine: {}", text));
  };
  std::function<std::string(const std::string&)> probe =
      config.relay_probe_for_testing ? config.relay_probe_for_testing : probe_relay_blocking;
  asio::co_spawn(ex, body(config.pool, std::move(probe), url), asio::detached);
}

// Without a binding, the record carries only the state, the portal, the heartbeat time and the
// version.
files::Status status_record(BindingState state, const files::State* binding,
                            const std::string& portal, std::optional<uint64_t> last_heartbeat) {
  files::Status s;
  s.state = state;
  if (binding) files::describe_binding(s, *binding);
  s.portal = portal;
  if (last_heartbeat) s.last_heartbeat = utc_text(*last_heartbeat);
  s.version = ZZ_VERSION;
  return s;
}

// Writes nothing when the binding's directory is missing or cannot be checked. Connected is shown
// only while an endpoint runs. The relay shown is the first connected one, with trailing slashes
// removed.
void refresh_status(const SupervisorConfig& config, const SupervisorState& state) {
  std::error_code ec;
  if (!std::filesystem::is_directory(config.paths.dir, ec)) return;
  BindingState shown = state.binding_state;
  if (shown == BindingState::Connected && !state.endpoint) shown = BindingState::Connecting;
  files::Status s =
      status_record(shown, &state.state, config.portal->base_url(), state.last_heartbeat);
  if (state.endpoint) {
    for (const RelayStatus& r : state.endpoint->relay_status()) {
      if (r.connected) {
        s.relay = without_trailing_slashes(r.url);
        break;
      }
    }
  }
  // "connected" stays what it means (the last heartbeat got through and the endpoint runs), and
  // the problem names what keeps devices out all the same.
  if (state.not_in_database) {
    s.problem = files::Problem::NotInDatabase;
  } else if (state.allow_unreadable) {
    s.problem = files::Problem::AllowUnreadable;
  } else if (state.clock_skewed) {
    s.problem = files::Problem::ClockSkew;
  } else if (shown == BindingState::Offline && state.portal_fault) {
    // The portal is reached: what keeps the heartbeats from getting through is its own.
    s.problem = *state.portal_fault == SupervisorState::PortalFault::Late
                    ? files::Problem::PortalSlow
                    : files::Problem::PortalError;
  } else if (shown == BindingState::Connected && state.relay_missing_since &&
             config.clock->monotonic_now() - *state.relay_missing_since >=
                 config.relay_recheck_after) {
    s.problem = files::Problem::RelayUnreachable;
  }
  for (const tunnels::ActiveSession& t : tunnels::active_sessions(*config.tunnels)) {
    // A session with no who is listed by its sub.
    s.active_tunnels.push_back({t.who.value_or(t.sub), t.target, utc_text(t.since)});
  }
  // A failed write is logged, and the refresh ends without an error.
  if (auto written = files::write_status(config.paths.dir, s); !written) {
    log::warn(kLogTarget, "cannot write status.json: " + written.error().to_string(),
              {binding_field(state)});
  }
}

}  // namespace zodazador::supervisor
