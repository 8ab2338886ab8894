/*
 * Moves UDP payloads between local sockets and a QUIC connection's unreliable datagrams. One
 * dispatcher per connection decodes each datagram and hands it, without waiting, to the queue that
 * its flow id names in the FlowTable. Each session's incoming pump drains that queue, joins halves
 * per lane, and sends each payload on its lane's socket. An outgoing pump numbers each socket read
 * with a 16-bit per-lane sequence and sends it whole, as two halves sharing that number, or not at
 * all. Every pump records activity and counts bytes.
 */
#include "tunnel/src/udp/session.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>

namespace zodazador::udp {

namespace {
// Large enough for any UDP payload (at most 65507 bytes over IPv4), so a read is never cut short.
constexpr size_t kLocalBuffer = 65536;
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
    // The result is ignored: a full or closed queue drops the datagram instead of holding up the
    // other flows. The payload is copied into the item so that it outlives this iteration's
    // datagram.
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
    // On a connected UDP socket, an ICMP unreachable from the target shows up as one of these
    // errors on a later read. The pump keeps reading, since the target may start listening again.
    if (ec == asio::error::connection_refused || ec == asio::error::connection_reset) continue;
    if (ec) co_return;
    note_activity(start, last_activity, clock.monotonic_now());
    tx.fetch_add(n, std::memory_order_relaxed);
    std::span<const uint8_t> payload(buf.data(), n);
    // When the connection reports no maximum datagram size, plan_carry is given 0.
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
    // Checked after activity is noted, so an item with a bad lane still counts as activity. The
    // bound keeps the index within pending.
    if (item->lane >= kLanes) continue;
    std::optional<std::vector<uint8_t>> payload;
    if (item->part == kWhole) {
      payload = std::move(item->payload);
    } else {
      payload = pending[item->lane].offer(item->sequence, item->part, std::move(item->payload));
    }
    if (!payload) continue;
    // Counted before sending, so bytes whose send fails still count. Two halves count once, as the
    // joined payload.
    rx.fetch_add(payload->size(), std::memory_order_relaxed);
    std::error_code ec;
    co_await sockets[item->lane].async_send(asio::buffer(*payload),
                                            asio::redirect_error(asio::use_awaitable, ec));
    // A send error is no reason to stop: the target may come back.
  }
}

}  // namespace zodazador::udp
