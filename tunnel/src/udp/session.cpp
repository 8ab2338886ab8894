#include "tunnel/src/udp/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <variant>

#include "base/src/async/sleeper.hpp"
#include "base/src/async/task_set.hpp"
#include "base/src/log.hpp"
#include "tunnel/src/agent/connection.hpp"
#include "tunnel/src/agent/hp_path.hpp"
#include "tunnel/src/agent/settings.hpp"
#include "tunnel/src/proto.hpp"

namespace zodazador::udp {

namespace {

constexpr std::string_view kLogTarget = "zodazador::agent";
constexpr size_t kLocalBuffer = 65536;
constexpr size_t kControlRead = 64;
constexpr std::chrono::seconds kRelayWatchPeriod{2};
constexpr std::chrono::seconds kRelayGrace{3};

constexpr std::string_view kRelayOff =
    "hp_relay_off: High Performance over a relay is off for this agent";
constexpr std::string_view kWithdrawn = "access_withdrawn: access to this connection was withdrawn";

using EndReason = std::optional<std::string>;

// What the pumps and watches of one session share; it outlives every one of them.
struct Session {
  Session(LaneSockets s, std::shared_ptr<tunnels::TunnelHandle> h)
      : sockets(std::move(s)), handle(std::move(h)) {}
  LaneSockets sockets;
  std::shared_ptr<tunnels::TunnelHandle> handle;
  Activity last_activity{kNothingYet};
};

asio::awaitable<EndReason> device_ends(p2p::RecvStream& control) {
  // Whatever comes (bytes, the end, an error), the device is done with the session.
  uint8_t buf[kControlRead];
  (void)co_await control.read_some(buf);
  co_return std::nullopt;
}

asio::awaitable<EndReason> idle_watch(std::chrono::steady_clock::time_point start,
                                      const Activity& last_activity,
                                      const agent::AgentSettings& settings) {
  auto period = idle_watch_period(settings.hp_idle_limit, settings.hp_start_limit);
  try {
    while (true) {
      co_await settings.sleeper->sleep_for(period);
      auto reached =
          idle_limit_reached(start, last_activity.load(), settings.clock->monotonic_now(),
                             settings.hp_idle_limit, settings.hp_start_limit);
      if (reached) co_return idle_reason(*reached);
    }
  } catch (const std::system_error&) {
    // Cancelled: another end came first. The watches end without throwing, so that the race
    // between them never has to carry two exceptions at once.
  }
  co_return std::nullopt;
}

asio::awaitable<EndReason> relay_watch(const p2p::Connection& connection,
                                       const agent::AgentSettings& settings) {
  try {
    while (true) {
      co_await settings.sleeper->sleep_for(kRelayWatchPeriod);
      if (settings.hp_over_relay->load()) continue;
      auto path = co_await agent::check_hp_path(connection, kRelayGrace, *settings.clock,
                                                *settings.sleeper);
      if (path == agent::HpPath::StillRelayed) co_return std::string(kRelayOff);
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

asio::awaitable<void> dispatch_datagrams(std::shared_ptr<p2p::Connection> connection,
                                         std::shared_ptr<FlowTable> flows) {
  while (true) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) co_return;
    auto received = decode_datagram(*datagram);
    if (!received) continue;
    auto sender = flows->find(received->header.flow_id);
    if (!sender) continue;
    sender->try_send(
        DatagramItem{std::vector<uint8_t>(received->payload.begin(), received->payload.end()),
                     received->header.sequence, received->header.lane, received->header.part});
  }
}

asio::awaitable<void> pump_local_to_datagrams(std::shared_ptr<p2p::Connection> connection,
                                              uint64_t flow_id, uint8_t lane,
                                              asio::ip::udp::socket& socket,
                                              std::chrono::steady_clock::time_point start,
                                              Activity& last_activity, tunnels::ByteCounter& tx,
                                              Clock& clock) {
  std::vector<uint8_t> buf(kLocalBuffer);
  uint16_t sequence = 0;
  while (true) {
    std::error_code ec;
    size_t n = co_await socket.async_receive(asio::buffer(buf),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
    if (ec) co_return;
    note_activity(start, last_activity, clock.monotonic_now());
    tx.fetch_add(n, std::memory_order_relaxed);
    std::span<const uint8_t> payload(buf.data(), n);
    switch (plan_carry(n, connection->max_datagram_size().value_or(0))) {
      case Carry::Whole:
        (void)connection->send_datagram(encode_datagram(flow_id, lane, kWhole, sequence, payload));
        break;
      case Carry::Halves: {
        size_t h = first_half_size(n);
        (void)connection->send_datagram(
            encode_datagram(flow_id, lane, kFirstHalf, sequence, payload.first(h)));
        (void)connection->send_datagram(
            encode_datagram(flow_id, lane, kSecondHalf, sequence, payload.subspan(h)));
        break;
      }
      case Carry::Drop:
        break;
    }
    ++sequence;  // wraps at 65536
  }
}

asio::awaitable<void> pump_datagrams_to_local(std::chrono::steady_clock::time_point start,
                                              DatagramReceiver queue, Activity& last_activity,
                                              tunnels::ByteCounter& rx, LaneSockets& sockets,
                                              Clock& clock) {
  std::array<PendingHalves, kLanes> pending;
  while (true) {
    auto item = co_await queue.receive();
    if (!item) co_return;
    note_activity(start, last_activity, clock.monotonic_now());
    if (item->lane >= kLanes) continue;
    std::optional<std::vector<uint8_t>> payload;
    if (item->part == kWhole) {
      payload = std::move(item->payload);
    } else {
      payload = pending[item->lane].offer(item->sequence, item->part, std::move(item->payload));
    }
    if (!payload) continue;
    rx.fetch_add(payload->size(), std::memory_order_relaxed);
    std::error_code ec;
    co_await sockets[item->lane].async_send(asio::buffer(*payload),
                                            asio::redirect_error(asio::use_awaitable, ec));
    // A send error is no reason to stop: the target may come back.
  }
}

asio::awaitable<Result<void>> run_session(SessionStart& in) {
  auto& shared = *in.connection;
  auto& settings = *in.settings;
  auto connection = shared.connection;

  uint64_t flow_id = shared.next_flow.fetch_add(1);
  auto queue = make_datagram_queue();
  shared.flow_table->insert(flow_id, queue.sender);
  queue.sender.reset();  // the table's is the only sending end
  auto ex = co_await asio::this_coro::executor;
  if (!shared.flow_table->loop_started.exchange(true)) {
    asio::co_spawn(asio::make_strand(ex), dispatch_datagrams(connection, shared.flow_table),
                   asio::detached);
  }

  auto answered =
      co_await proto::write_answer(*in.stream.send, proto::OpenAnswer::session(flow_id));
  if (!answered) {
    remove_flow(*shared.flow_table, flow_id);
    co_return answered;
  }
  log::info(kLogTarget, "udp session opened",
            {log::field("sub", in.record.sub), log::field("target", in.record.target),
             log::field("sid", flow_id)});

  auto session = std::make_shared<Session>(
      std::move(in.sockets), tunnels::open_session(settings.tunnels, std::move(in.record)));
  auto start = settings.clock->monotonic_now();
  session->last_activity.store(kNothingYet);

  // The pumps share one strand, so the sockets never see two threads at once.
  auto pumps_strand = asio::make_strand(ex);
  async::TaskSet pumps;
  auto& clock = *settings.clock;
  for (uint8_t lane = 0; lane < kLanes; ++lane) {
    pumps.spawn(
        pumps_strand,
        [](std::shared_ptr<Session> s, std::shared_ptr<p2p::Connection> c, uint64_t flow, uint8_t l,
           std::chrono::steady_clock::time_point st, Clock& clk) -> asio::awaitable<void> {
          co_await pump_local_to_datagrams(c, flow, l, s->sockets[l], st, s->last_activity,
                                           *s->handle->tx(), clk);
        }(session, connection, flow_id, lane, start, clock));
  }
  pumps.spawn(pumps_strand,
              [](std::shared_ptr<Session> s, DatagramReceiver q,
                 std::chrono::steady_clock::time_point st, Clock& clk) -> asio::awaitable<void> {
                co_await pump_datagrams_to_local(st, std::move(q), s->last_activity,
                                                 *s->handle->rx(), s->sockets, clk);
              }(session, std::move(queue.receiver), start, clock));

  using namespace asio::experimental::awaitable_operators;
  auto first = co_await (
      device_ends(*in.stream.recv) || idle_watch(start, session->last_activity, settings) ||
      relay_watch(*connection, settings) || withdrawal(session->handle->withdrawn()));
  EndReason reason = std::visit([](auto& r) -> EndReason { return std::move(r); }, first);

  pumps.abort_all();
  co_await pumps.wait_all();
  remove_flow(*shared.flow_table, flow_id);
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

}  // namespace zodazador::udp
