#include "tunnel/src/agent/udp_session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <optional>
#include <variant>

#include "base/src/async/sleeper.hpp"
#include "base/src/async/task_set.hpp"
#include "base/src/log.hpp"
#include "tunnel/src/agent/connection.hpp"
#include "tunnel/src/agent/hp_path.hpp"
#include "tunnel/src/agent/settings.hpp"
#include "tunnel/src/proto.hpp"

namespace zodazador::agent {

namespace {

constexpr size_t kControlRead = 64;
constexpr std::chrono::seconds kRelayWatchPeriod{2};
constexpr std::chrono::seconds kRelayGrace{3};

constexpr std::string_view kRelayOff =
    "hp_relay_off: High Performance over a relay is off for this agent";
constexpr std::string_view kWithdrawn = "access_withdrawn: access to this connection was withdrawn";

using EndReason = std::optional<std::string>;

// What the pumps and watches of one session share; it outlives every one of them.
struct Session {
  Session(udp::LaneSockets s, std::shared_ptr<tunnels::TunnelHandle> h)
      : sockets(std::move(s)), handle(std::move(h)) {}
  udp::LaneSockets sockets;
  std::shared_ptr<tunnels::TunnelHandle> handle;
  udp::Activity last_activity{udp::kNothingYet};
};

asio::awaitable<EndReason> device_ends(p2p::RecvStream& control) {
  // Whatever comes (bytes, the end, an error), the device is done with the session.
  uint8_t buf[kControlRead];
  (void)co_await control.read_some(buf);
  co_return std::nullopt;
}

asio::awaitable<EndReason> idle_watch(std::chrono::steady_clock::time_point start,
                                      const udp::Activity& last_activity,
                                      const AgentSettings& settings) {
  auto period = udp::idle_watch_period(settings.hp_idle_limit, settings.hp_start_limit);
  try {
    while (true) {
      co_await settings.sleeper->sleep_for(period);
      auto reached =
          udp::idle_limit_reached(start, last_activity.load(), settings.clock->monotonic_now(),
                                  settings.hp_idle_limit, settings.hp_start_limit);
      if (reached) co_return udp::idle_reason(*reached);
    }
  } catch (const std::system_error&) {
    // Cancelled: another end came first. The watches end without throwing, so that the race
    // between them never has to carry two exceptions at once.
  }
  co_return std::nullopt;
}

asio::awaitable<EndReason> relay_watch(const p2p::Connection& connection,
                                       const AgentSettings& settings) {
  try {
    while (true) {
      co_await settings.sleeper->sleep_for(kRelayWatchPeriod);
      if (settings.hp_over_relay->load()) continue;
      auto path =
          co_await check_hp_path(connection, kRelayGrace, *settings.clock, *settings.sleeper);
      if (path == HpPath::StillRelayed) co_return std::string(kRelayOff);
    }
  } catch (const std::system_error&) {
    // Cancelled: another end came first.
  }
  co_return std::nullopt;
}

asio::awaitable<EndReason> withdrawal(std::shared_ptr<tunnels::WithdrawnFlag> flag) {
  auto r = co_await tunnels::wait_access_withdrawn(std::move(flag));
  if (!r) co_return std::nullopt;  // cancelled: another end came first
  co_return std::string(kWithdrawn);
}

}  // namespace

asio::awaitable<Result<void>> run_udp_session(UdpSessionStart& in) {
  auto& shared = *in.connection;
  auto& settings = *in.settings;
  auto connection = shared.connection;

  uint64_t flow_id = shared.next_flow.fetch_add(1);
  auto queue = udp::make_datagram_queue();
  shared.flow_table->insert(flow_id, queue.sender);
  queue.sender.reset();  // the table's is the only sending end
  auto ex = co_await asio::this_coro::executor;
  if (!shared.flow_table->loop_started.exchange(true)) {
    asio::co_spawn(asio::make_strand(ex), udp::dispatch_datagrams(connection, shared.flow_table),
                   asio::detached);
  }

  auto answered =
      co_await proto::write_answer(*in.stream.send, proto::OpenAnswer::session(flow_id));
  if (!answered) {
    udp::remove_flow(*shared.flow_table, flow_id);
    co_return answered;
  }
  log::info(kLogTarget, "udp session opened",
            {log::field("sub", in.record.sub), log::field("target", in.record.target),
             log::field("sid", flow_id)});

  auto session = std::make_shared<Session>(
      std::move(in.sockets), tunnels::open_session(settings.tunnels, std::move(in.record)));
  auto start = settings.clock->monotonic_now();
  session->last_activity.store(udp::kNothingYet);

  // The pumps share one strand, so the sockets never see two threads at once.
  auto pumps_strand = asio::make_strand(ex);
  async::TaskSet pumps;
  auto& clock = *settings.clock;
  for (uint8_t lane = 0; lane < udp::kLanes; ++lane) {
    pumps.spawn(
        pumps_strand,
        [](std::shared_ptr<Session> s, std::shared_ptr<p2p::Connection> c, uint64_t flow, uint8_t l,
           std::chrono::steady_clock::time_point st, Clock& clk) -> asio::awaitable<void> {
          co_await udp::pump_local_to_datagrams(c, flow, l, s->sockets[l], st, s->last_activity,
                                                *s->handle->tx(), clk);
        }(session, connection, flow_id, lane, start, clock));
  }
  pumps.spawn(pumps_strand,
              [](std::shared_ptr<Session> s, udp::DatagramReceiver q,
                 std::chrono::steady_clock::time_point st, Clock& clk) -> asio::awaitable<void> {
                co_await udp::pump_datagrams_to_local(st, std::move(q), s->last_activity,
                                                      *s->handle->rx(), s->sockets, clk);
              }(session, std::move(queue.receiver), start, clock));

  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (
      device_ends(*in.stream.recv) || idle_watch(start, session->last_activity, settings) ||
      relay_watch(*connection, settings) || withdrawal(session->handle->withdrawn()));
  EndReason reason = std::visit([](auto& r) -> EndReason { return std::move(r); }, first);

  pumps.abort_all();
  co_await pumps.wait_all();
  udp::remove_flow(*shared.flow_table, flow_id);
  // The ports go before the end answer: a device that starts its next session as soon as it
  // hears the end must not be told that this one still holds them.
  for (auto& socket : session->sockets) {
    std::error_code ignored;
    socket.close(ignored);
  }
  if (reason) {
    log::info(kLogTarget, fmt::format("udp session ended by the agent: {}", *reason),
              {log::field("sid", flow_id)});
    (void)co_await proto::write_answer(*in.stream.send, proto::OpenAnswer::refused(*reason));
    (void)in.stream.send->finish();
  }
  session.reset();  // the last hold on the tunnel entry: it ends here
  log::info(kLogTarget, "udp session closed", {log::field("sid", flow_id)});
  co_return Result<void>{};
}

}  // namespace zodazador::agent
