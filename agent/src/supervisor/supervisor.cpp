/*
 * Runs one binding's supervisor: it waits until an agent key and state.json both exist, starts the
 * tunnel endpoint, then loops until stopped or revoked. Each wake runs a relay-watch pass, a
 * heartbeat when one is due, and a status.json rewrite. The Heartbeat class sends on the blocking
 * pool, falls back without sessions or the home relay when the portal refuses them, checks the
 * clock against the answer's date, settles sessions and passes the parsed reply to revoke or
 * apply_reply. Failures mark the binding Offline and space retries by the shared backoff, which a
 * success resets.
 */
#include "agent/src/supervisor/supervisor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <cmath>

#include "agent/src/files/status.hpp"
#include "agent/src/portal/signed.hpp"
#include "agent/src/supervisor/relay_watch.hpp"
#include "agent/src/supervisor/reply.hpp"
#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/log.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/agent/allow.hpp"
#include "tunnel/src/pass.hpp"

namespace zodazador::supervisor {

namespace {

// True when the stop fired before `d` passed.
asio::awaitable<bool> stopped_during(const SupervisorConfig& config, const async::StopSignal& stop,
                                     Duration d) {
  using namespace asio::experimental::awaitable_operators;
  // The two operations race and the first to finish cancels the other, so index 0 means the stop
  // signal won.
  auto first = co_await (stop.wait() || config.sleeper->sleep_for(d));
  co_return first.index() == 0;
}

// A heartbeat pass either ends the supervisor or gives the delay until the next one.
struct HeartbeatOutcome {
  // Set only when the portal revoked the agent; it then holds revoke's result and delay is unused.
  std::optional<Result<SupervisorEnd>> ended;
  Duration delay{};
};

class Heartbeat {
 public:
  Heartbeat(const SupervisorConfig& config, SupervisorState& state, Backoff& backoff,
            RelayWatch& watch)
      : config_(config), state_(state), backoff_(backoff), watch_(watch) {}

  asio::awaitable<HeartbeatOutcome> run() {
    // Cleared first so a pass that gets no answer does not keep the previous answer's verdict.
    state_.not_in_database = false;
    const Instant t0 = config_.clock->monotonic_now();
    std::optional<std::string> relay;
    // While a refusal's fallback window is open the home relay is left out and the relay reading
    // is not consulted.
    if (!(state_.relay_fallback_until && t0 < *state_.relay_fallback_until)) {
      relay = heartbeat_relay(state_.state, relay_reading(state_));
    }
    std::optional<tunnels::SessionsText> sessions;
    if (!(state_.sessions_fallback_until && t0 < *state_.sessions_fallback_until)) {
      sessions = tunnels::sessions_text(*config_.tunnels, state_.state.relay_urls);
    }

    // At most three sends per pass: the full heartbeat, then without sessions, then the old form
    // with neither, each only after a refusal of the one before.
    HeartbeatAnswer answer = co_await send(relay, sessions);
    if (!answer) co_return failed(answer.error());
    if (sessions && is_refusal(*answer)) {
      std::string why = portal::error_text(*answer);
      // The first refusal is logged at info, later ones at debug, so a portal that never accepts
      // sessions does not fill the log each fallback period.
      if (!state_.sessions_refused_before) {
        log::info(kLogTarget,
                  fmt::format("the portal refused the heartbeat with sessions ({}); sending it "
                              "without them for {} minutes",
                              why, kFallback.count() / 60),
                  {binding_field(state_)});
        state_.sessions_refused_before = true;
      } else {
        log::debug(kLogTarget,
                   fmt::format("the portal refused the heartbeat with sessions again ({})", why),
                   {binding_field(state_)});
      }
      state_.sessions_fallback_until = t0 + kFallback;
      sessions.reset();
      answer = co_await send(relay, sessions);
      if (!answer) co_return failed(answer.error());
    }
    // Also reached when the sessions-free retry is refused; both relay and sessions are then
    // dropped for kFallback.
    if (relay && is_refusal(*answer)) {
      log::info(kLogTarget,
                fmt::format("the portal refused the home relay in the heartbeat ({}); sending the "
                            "old heartbeat for {} minutes",
                            portal::error_text(*answer), kFallback.count() / 60),
                {binding_field(state_)});
      state_.relay_fallback_until = t0 + kFallback;
      relay.reset();
      sessions.reset();
      answer = co_await send(relay, sessions);
      if (!answer) co_return failed(answer.error());
    }

    // The home relay is logged only when it differs from the one last sent, including on the first
    // pass and on a change to none.
    if (!state_.last_heartbeat_relay || *state_.last_heartbeat_relay != relay) {
      if (relay) {
        log::info(kLogTarget, fmt::format("heartbeat: home relay {}", *relay),
                  {binding_field(state_)});
      } else {
        log::info(
            kLogTarget, "heartbeat: no home relay (none connected)",
            {log::field("relay", relay_summary(relay_reading(state_))), binding_field(state_)});
      }
      state_.last_heartbeat_relay = relay;
    }

    const portal::Reply& reply = *answer;
    // Refused or not, a dated answer tells how this computer's clock stands.
    if (reply.date) {
      // The time spent since t0 is passed so the wait for the answer is not counted as skew.
      const bool skewed =
          clock_skewed(*reply.date, config_.clock->unix_now(), config_.clock->monotonic_now() - t0);
      // The warning fires only on the change into skew; the flag is updated on every dated answer,
      // so it clears once the clock agrees.
      if (skewed && !state_.clock_skewed) {
        log::warn(kLogTarget,
                  fmt::format("this computer's clock reads {}, the portal's answer is dated {}: "
                              "passes are refused until the clock is set right",
                              utc_text(config_.clock->unix_now()), utc_text(*reply.date)),
                  {binding_field(state_)});
      }
      state_.clock_skewed = skewed;
    }
    // Read even from an error answer, so the status can show a binding the portal's database does
    // not have.
    state_.not_in_database = portal::error_code(reply.body) == "not_in_database";
    if (!reply.success()) {
      co_return failed(fmt::format("portal answered {}", portal::error_text(reply)),
                       PortalFault::ErrorAnswer);
    }
    // Sessions are settled before the body is read as a reply, so an unreadable reply still leaves
    // them acknowledged or counted.
    if (sessions) {
      auto member = reply.body.is_object() ? reply.body.find("sessions") : reply.body.end();
      if (reply.body.is_object() && member != reply.body.end() && member->is_string() &&
          member->get_ref<const std::string&>() == "rejected") {
        // given_up is what count_rejected_sessions reports for the ended ids sent; the remainder
        // are logged as kept.
        size_t given_up = tunnels::count_rejected_sessions(*config_.tunnels, sessions->ended_ids);
        log::warn(kLogTarget,
                  fmt::format("the portal rejected the sessions of this heartbeat ({} ended kept, "
                              "{} given up)",
                              sessions->ended_ids.size() - given_up, given_up),
                  {binding_field(state_)});
      } else {
        tunnels::acknowledge_sessions(*config_.tunnels, sessions->ended_ids);
      }
    }

    auto read = read_heartbeat_reply(reply.body);
    if (!read) {
      co_return failed(fmt::format("unreadable answer: {}", read.error().to_string()),
                       PortalFault::ErrorAnswer);
    }
    // Revocation ends the supervisor without touching the backoff or binding state; revoke writes
    // the revoked status itself.
    if (read->revoked) {
      // Kept in a local first: g++ 12 mishandles a co_await inside the co_return's initialiser.
      Result<SupervisorEnd> ended = co_await revoke(config_, state_);
      HeartbeatOutcome out;
      out.ended = std::move(ended);
      co_return out;
    }
    // Only a fully read, non-revoking answer resets the backoff and clears the fault, before
    // apply_reply may restart the endpoint.
    backoff_reset(backoff_);
    state_.portal_fault.reset();
    state_.last_heartbeat = config_.clock->unix_now();
    state_.binding_state = BindingState::Connected;
    co_await apply_reply(config_, state_, watch_, *read);
    co_return HeartbeatOutcome{std::nullopt, config_.heartbeat_interval};
  }

 private:
  asio::awaitable<HeartbeatAnswer> send(const std::optional<std::string>& relay,
                                        const std::optional<tunnels::SessionsText>& sessions) {
    std::optional<std::string> text;
    if (sessions) text = sessions->text;
    // Only the text goes to the portal; ended_ids stays here for acknowledging or counting
    // afterwards.
    return spawn_heartbeat(config_, state_, relay, std::move(text));
  }

  using PortalFault = SupervisorState::PortalFault;

  // No answer: the portal out of reach, or asked and not answering in time.
  HeartbeatOutcome failed(const Error& e) {
    // A LateAnswer error, set by spawn_heartbeat when the portal answered too late, becomes
    // PortalFault::Late; any other error leaves no fault.
    return failed(e.to_string(), e.find<portal::LateAnswer>() != nullptr
                                     ? std::optional(PortalFault::Late)
                                     : std::nullopt);
  }

  HeartbeatOutcome failed(const std::string& why, std::optional<PortalFault> fault) {
    state_.binding_state = BindingState::Offline;
    state_.portal_fault = fault;
    // Each failure lengthens the delay through the shared backoff, which only a successful pass
    // resets.
    Duration delay = backoff_next(backoff_);
    log::warn(kLogTarget,
              fmt::format("heartbeat failed ({}); next try in {}s, the agent keeps serving", why,
                          std::chrono::duration_cast<std::chrono::seconds>(delay).count()),
              {binding_field(state_)});
    return {std::nullopt, delay};
  }

  const SupervisorConfig& config_;
  SupervisorState& state_;
  Backoff& backoff_;
  RelayWatch& watch_;
};

}  // namespace

bool is_refusal(const portal::Reply& reply) {
  auto code = portal::error_code(reply.body);
  // Only these two status and code pairs start the fallbacks in Heartbeat::run; other error
  // answers are ordinary failures.
  return (reply.status == 400 && code == "invalid_request") ||
         (reply.status == 401 && code == "invalid_signature");
}

std::string relay_key(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return text::ascii_lower(url);
}

std::optional<std::string> heartbeat_relay(const files::State& state,
                                           const std::optional<std::vector<RelayStatus>>& relays) {
  // Walks the endpoint's relays in their own order and returns the first connected one that
  // state.relay_urls also lists, in the state's spelling; none when the reading is none or nothing
  // matches.
  if (!relays) return std::nullopt;
  for (const RelayStatus& r : *relays) {
    if (!r.connected) continue;
    std::string key = relay_key(r.url);
    for (const std::string& url : state.relay_urls) {
      if (relay_key(url) == key) return url;
    }
  }
  return std::nullopt;
}

Duration with_jitter(Duration delay, uint32_t wall_nanos) {
  // Counted in 100-nanosecond units, so the fraction is one of 0, 0.02, ... 0.18 whatever the
  // clock's own resolution.
  double fraction = static_cast<double>((wall_nanos / 100) % 10) * 0.02;
  // Example: wall_nanos 1234567 gives 12345 units, last digit 5, fraction 0.10, so a 30 s delay
  // becomes 33 s; jitter only lengthens, by at most 18%.
  double seconds = std::chrono::duration<double>(delay).count() * fraction;
  return delay + std::chrono::duration_cast<Duration>(
                     std::chrono::nanoseconds(std::llround(seconds * 1e9)));
}

asio::awaitable<HeartbeatAnswer> spawn_heartbeat(const SupervisorConfig& config,
                                                 const SupervisorState& state,
                                                 std::optional<std::string> relay,
                                                 std::optional<std::string> sessions) {
  HeartbeatRequest request{state.state.agent_id, state.agent_key.seed.clone(), std::move(relay),
                           std::move(sessions)};
  // The test hook replaces the portal call entirely; the blocking pool is not used.
  if (config.heartbeat_for_testing) {
    HeartbeatAnswer answer = co_await config.heartbeat_for_testing(std::move(request));
    co_return answer;
  }
  // The request is moved into the job so it lives as long as the pool's blocking send.
  auto job = [portal = config.portal, clock = config.clock,
              request = std::move(request)]() -> portal::PortalAnswer {
    return portal::send_heartbeat(*portal, request.agent_id, request.key, request.relay,
                                  request.sessions, clock.get());
  };
  try {
    portal::PortalAnswer answer = co_await config.pool->run(std::move(job));
    if (const portal::Failure* f = answer.failure()) {
      // Tagged LateAnswer so Heartbeat::failed can tell a slow portal from an unreachable one.
      if (f->late)
        co_return fail(Error::typed(portal::LateAnswer{}, portal::unreachable_text(f->text)));
      co_return fail(portal::unreachable_text(f->text));
    }
    co_return *answer.reply();
  } catch (const std::exception& e) {
    co_return fail(e.what());
  }
}

bool clock_skewed(uint64_t portal_date, uint64_t local_now, Duration took) {
  const uint64_t leeway = pass::kClockSkewSeconds + 1;
  // Negative durations count as zero. Example with leeway L: a request taking 2.3 s gives waited
  // 3, so a local clock ahead by L+3 s passes and by L+4 s is skewed, since the answer was dated
  // before local_now was read.
  const auto waited = static_cast<uint64_t>(
      std::chrono::ceil<std::chrono::seconds>(std::max(took, Duration::zero())).count());
  if (local_now > portal_date) return local_now - portal_date > leeway + waited;
  // A portal ahead of this clock gets only the leeway, with no allowance for the request's time.
  return portal_date - local_now > leeway;
}

std::chrono::seconds longest_stop() {
  // Upper bound for one stop: kMostRequestsPerPass portal requests at the default timeout plus
  // three endpoint close drains, each rounded up to whole seconds.
  const auto drain = std::chrono::ceil<std::chrono::seconds>(p2p::EndpointLimits{}.close_drain);
  const auto request = std::chrono::seconds(portal::kDefaultTimeoutSeconds);
  constexpr int kClosesPerStop = 3;
  return kMostRequestsPerPass * request + kClosesPerStop * drain;
}

asio::awaitable<Result<SupervisorEnd>> run(SupervisorConfig config, async::StopSignal stop) {
  const std::string portal_url = config.portal->base_url();
  std::optional<files::AgentKey> key;
  std::optional<files::State> binding;
  // Read errors end the run; a missing key or state file writes a not-enrolled status and tries
  // again after files_retry.
  for (;;) {
    auto read_key = files::read_agent_key(config.paths.dir);
    if (!read_key) co_return fail(std::move(read_key.error()));
    auto read_state = files::read_state(config.paths.dir);
    if (!read_state) co_return fail(std::move(read_state.error()));
    if (*read_key && *read_state) {
      key = std::move(**read_key);
      binding = std::move(**read_state);
      break;
    }
    files::Status waiting = status_record(BindingState::NotEnrolled, nullptr, portal_url, {});
    if (auto written = files::write_status(config.paths.dir, waiting); !written) {
      log::warn(kLogTarget, "cannot write status.json: " + written.error().to_string(),
                {log::field("binding", config.paths.dir.filename().string())});
    }
    // No endpoint runs yet, so a stop here needs nothing closed.
    if (co_await stopped_during(config, stop, config.files_retry)) co_return SupervisorEnd::Stopped;
  }

  SupervisorState state;
  state.state = std::move(*binding);
  state.agent_key = std::move(*key);
  log::info(kLogTarget, "agent starting",
            {log::field("agent", state.state.agent_id), log::field("name", state.state.name),
             log::field("mode", files::mode_text(state.state.mode))});
  // A list in state.json that no check refused on its way in (an older version took it from the
  // enrolment answer, or a hand edited the file) would keep the endpoint from ever starting. It
  // is treated as an unreadable list from a heartbeat: nothing is let through and the status
  // says why, until the portal sends one this agent can read.
  if (!agent::parse_allow_rules(state.state.allow)) {
    log::warn(kLogTarget,
              "the allow-list in state.json cannot be read; refusing everything until a readable "
              "one arrives",
              {binding_field(state)});
    state.state.allow.clear();
    state.allow_unreadable = true;
  }
  co_await start_endpoint(config, state);
  refresh_status(config, state);
  Backoff backoff{std::nullopt, config.heartbeat_backoff_initial, config.heartbeat_backoff_max};
  RelayWatch watch = RelayWatch::start(config);
  // next_heartbeat starts at now, so the first pass sends a heartbeat at once.
  Instant next_heartbeat = config.clock->monotonic_now();
  Instant wake = next_heartbeat;

  for (;;) {
    // The wait is shorter than tick whenever the next heartbeat is due sooner.
    if (co_await stopped_during(config, stop, wake - config.clock->monotonic_now())) {
      co_await stop_endpoint(state);
      co_return SupervisorEnd::Stopped;
    }
    co_await watch_pass(config, state, watch);
    if (config.clock->monotonic_now() >= next_heartbeat) {
      HeartbeatOutcome outcome = co_await Heartbeat(config, state, backoff, watch).run();
      // Only revoke sets ended, and it has already stopped the endpoint, so returning here leaves
      // nothing running.
      if (outcome.ended) co_return std::move(*outcome.ended);
      refresh_status(config, state);
      Duration delay = outcome.delay;
      // Jitter needs both the setting and a wall-clock source, and is added only to the delay
      // after a heartbeat.
      if (config.jitter && config.wall_nanos) delay = with_jitter(delay, config.wall_nanos());
      next_heartbeat = config.clock->monotonic_now() + delay;
    } else {
      refresh_status(config, state);
    }
    // Example: tick 10 s with the heartbeat 4 s away wakes in 4 s; with it 60 s away, in 10 s for
    // another relay-watch pass.
    wake = std::min(config.clock->monotonic_now() + config.tick, next_heartbeat);
  }
}

}  // namespace zodazador::supervisor
