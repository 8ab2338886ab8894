/*
 * Tests the three session pumps, each run as a coroutine through test::start with a done flag the
 * tests wait on. dispatch_datagrams reads datagrams from the connection, decodes them and queues
 * each one to the flow registered for its id in the FlowTable. pump_local_to_datagrams reads a
 * local UDP socket and sends each datagram whole, as halves or not at all, counting bytes and
 * noting activity. pump_datagrams_to_local takes queued items, joins halves and writes them to the
 * socket of their lane. Each pump ends when its input closes.
 */
#include <gtest/gtest.h>

#include "testing/support/fake_p2p.hpp"
#include "tunnel/src/udp/session.hpp"
#include "tunnel/tests/io_fixture.hpp"

namespace zodazador::udp {
namespace {

using agent::bytes;
using agent::IoFixture;
using namespace std::chrono_literals;

class UdpPumps : public IoFixture {
 protected:
  // An empty vector means the connection had no further datagram.
  std::vector<uint8_t> next_datagram(p2p::Connection& c) {
    return await([](p2p::Connection& c) -> asio::awaitable<std::vector<uint8_t>> {
      auto d = co_await c.read_datagram();
      co_return d ? std::move(*d) : std::vector<uint8_t>{};
    }(c));
  }
  void send(p2p::Connection& c, std::vector<uint8_t> d) {
    ASSERT_TRUE(c.send_datagram(std::move(d)));
  }
};

TEST_F(UdpPumps, TheLoopQueuesOnlyWellFormedDatagramsOfKnownFlows) {
  auto pair = p2p::fake::connection_pair();
  auto flows = std::make_shared<FlowTable>();
  auto queue = make_datagram_queue();
  flows->insert(3, queue.sender);
  // Only the table holds the sender now, so remove_flow further down closes the queue and receive
  // yields nothing.
  queue.sender.reset();
  auto loop = zodazador::test::start(io_.get_executor(), dispatch_datagrams(pair.server, flows));
  std::vector<uint8_t> short10(10, 0);
  send(*pair.client, short10);
  // A bad lane or part byte in an otherwise valid datagram is never queued.
  for (uint8_t lane_part : {0x03, 0x13, 0x20, 0xf0}) {
    auto d = encode_datagram(3, 0, 0, 0, bytes("x"));
    d[8] = lane_part;
    send(*pair.client, d);
  }
  // Flow 4 has no entry in the table, so this datagram is dropped.
  send(*pair.client, encode_datagram(4, 0, kWhole, 0, bytes("other flow")));
  send(*pair.client, encode_datagram(3, 0, kWhole, 1, {}));
  // The dispatcher does not join halves; it queues the item with its lane, part and sequence as
  // they came.
  send(*pair.client, encode_datagram(3, 1, kSecondHalf, 2, bytes("b")));
  auto first = await(queue.receiver.receive());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->payload.empty());
  EXPECT_EQ(first->sequence, 1);
  auto second = await(queue.receiver.receive());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lane, 1);
  EXPECT_EQ(second->part, kSecondHalf);
  EXPECT_EQ(second->payload, std::vector<uint8_t>{'b'});

  // A session that has ended takes nothing any more.
  remove_flow(*flows, 3);
  send(*pair.client, encode_datagram(3, 0, kWhole, 3, bytes("late")));
  EXPECT_FALSE(await(queue.receiver.receive()));
  pair.client->close(0, "");
  // Closing the client ends the read loop, and with it the coroutine.
  EXPECT_TRUE(settle([&] { return loop->done.load(); }));
}

TEST_F(UdpPumps, AFullQueueDropsWhatComesNext) {
  auto pair = p2p::fake::connection_pair();
  auto flows = std::make_shared<FlowTable>();
  auto queue = make_datagram_queue();
  flows->insert(1, queue.sender);
  auto loop = zodazador::test::start(io_.get_executor(), dispatch_datagrams(pair.server, flows));
  // Running until idle after each send makes the dispatcher handle the datagrams one at a time.
  // The queue holds kDatagramQueueItems, so the last 10 are dropped, and after the queue has been
  // drained, sequence 7 is the next item.
  for (uint16_t seq = 0; seq < kDatagramQueueItems + 10; ++seq) {
    send(*pair.client, encode_datagram(1, 0, kWhole, seq, {}));
    async::run_until_idle(io_);
  }
  for (uint16_t seq = 0; seq < kDatagramQueueItems; ++seq) {
    auto item = await(queue.receiver.receive());
    ASSERT_TRUE(item);
    ASSERT_EQ(item->sequence, seq);
  }
  // The queue has room again.
  send(*pair.client, encode_datagram(1, 0, kWhole, 7, {}));
  EXPECT_EQ(await(queue.receiver.receive())->sequence, 7);
  pair.client->close(0, "");
  EXPECT_TRUE(settle([&] { return loop->done.load(); }));
}

TEST_F(UdpPumps, LocalDatagramsGoWholeAsHalvesOrNotAtAll) {
  p2p::fake::Options o;
  o.max_datagram_size = 1200;
  auto pair = p2p::fake::connection_pair(o);
  asio::ip::udp::socket local(io_, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket target(io_, {asio::ip::make_address("127.0.0.1"), 0});
  // Connected to each other, so whatever target sends arrives at local, where the pump reads it.
  local.connect(target.local_endpoint());
  target.connect(local.local_endpoint());
  Activity last{kNothingYet};
  tunnels::ByteCounter tx{0};
  auto start = vt_->monotonic_now();
  auto pump = zodazador::test::start(
      io_.get_executor(), pump_local_to_datagrams(pair.server, 9, 1, local, start, last, tx, *vt_));
  // Every datagram is read 1500 ms after start, so the last activity recorded is 1500.
  vt_->advance(1500ms);
  struct Case {
    size_t size;
    std::vector<std::pair<uint8_t, size_t>> sent;  // part and payload size of each datagram
  } cases[] = {
      {1189, {{kWhole, 1189}}},
      {1190, {{kFirstHalf, 595}, {kSecondHalf, 595}}},
      {2378, {{kFirstHalf, 1189}, {kSecondHalf, 1189}}},
      {2379, {}},
      {1191, {{kFirstHalf, 596}, {kSecondHalf, 595}}},
  };
  uint16_t sequence = 0;
  size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t> payload(c.size);
    for (size_t i = 0; i < c.size; ++i) payload[i] = uint8_t(i * 7);
    target.send(asio::buffer(payload));
    total += c.size;
    std::vector<uint8_t> joined;
    for (auto [part, size] : c.sent) {
      auto d = next_datagram(*pair.client);
      auto r = decode_datagram(d);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->header, (DatagramHeader{9, 1, part, sequence}));
      EXPECT_EQ(r->payload.size(), size);
      EXPECT_LE(d.size(), 1200u);
      joined.insert(joined.end(), r->payload.begin(), r->payload.end());
    }
    if (!c.sent.empty()) {
      EXPECT_EQ(joined, payload);
    }
    // tx counts every byte read from the socket, including the dropped 2379, which is why total
    // adds every case.
    ASSERT_TRUE(settle([&] { return tx.load() == total; }));
    ++sequence;  // also for the datagram that was not sent
  }
  EXPECT_EQ(last.load(), 1500u);
  local.close();
  EXPECT_TRUE(settle([&] { return pump->done.load(); }));
}

TEST_F(UdpPumps, QueuedDatagramsAreDeliveredOnTheirLanesWithHalvesJoined) {
  std::array<asio::ip::udp::socket, 2> targets{
      asio::ip::udp::socket(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      asio::ip::udp::socket(io_, {asio::ip::make_address("127.0.0.1"), 0})};
  LaneSockets lanes{asio::ip::udp::socket(io_, {asio::ip::make_address("127.0.0.1"), 0}),
                    asio::ip::udp::socket(io_, {asio::ip::make_address("127.0.0.1"), 0})};
  // Each lane socket writes to its own target, so the target a payload arrives at shows its lane.
  for (int i = 0; i < 2; ++i) lanes[i].connect(targets[i].local_endpoint());
  auto queue = make_datagram_queue();
  Activity last{kNothingYet};
  tunnels::ByteCounter rx{0};
  auto pump = zodazador::test::start(
      io_.get_executor(), pump_datagrams_to_local(vt_->monotonic_now(), std::move(queue.receiver),
                                                  last, rx, lanes, *vt_));
  auto item = [](uint8_t lane, uint8_t part, uint16_t seq, std::string_view text) {
    // DatagramItem fields are, in order: payload, sequence, lane and part.
    return DatagramItem{std::vector<uint8_t>(text.begin(), text.end()), seq, lane, part};
  };
  // The second half is queued first. The pump still writes "hello " before "world", and the whole
  // datagram on lane 0 is not held back behind the pending half.
  queue.sender->try_send(item(1, kSecondHalf, 5, "world"));
  queue.sender->try_send(item(0, kWhole, 0, "whole"));
  queue.sender->try_send(item(1, kFirstHalf, 5, "hello "));
  auto receive = [&](asio::ip::udp::socket& s) {
    return await([](asio::ip::udp::socket& s) -> asio::awaitable<std::string> {
      char buf[100];
      size_t n = co_await s.async_receive(asio::buffer(buf), asio::use_awaitable);
      co_return std::string(buf, n);
    }(s));
  };
  EXPECT_EQ(receive(targets[0]), "whole");
  EXPECT_EQ(receive(targets[1]), "hello world");
  // 16 bytes were written: 5 on lane 0 plus 11 on lane 1.
  EXPECT_EQ(rx.load(), 16u);
  // Virtual time never moved from start, so the activity is 0 ms.
  EXPECT_EQ(last.load(), 0u);
  // Dropping the last sender closes the queue and ends the pump.
  queue.sender.reset();
  EXPECT_TRUE(settle([&] { return pump->done.load(); }));
}

}  // namespace
}  // namespace zodazador::udp
