/*
 * Exercises the agent's per-connection bookkeeping over fake p2p connection pairs. A refused-pass
 * counter closes a connection on the eighth refusal in a row. The per-device RemoteTable caps
 * connections without a valid pass at 32 and shares waiting-stream permits among them. It also
 * checks the shared state built for an admitted connection, the FTP control-tunnel counter,
 * session sharing by target, flow removal and the bounded datagram queue, capturing log records to
 * see what is logged and when.
 */
#include "tunnel/src/agent/connection.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "base/src/log.hpp"
#include "testing/support/async.hpp"
#include "testing/support/capture_sink.hpp"
#include "testing/support/fake_p2p.hpp"
#include "testing/support/streams.hpp"

namespace zodazador::agent {
namespace {

// Fills every byte of the id with n, so different n give different devices.
p2p::EndpointId device(uint8_t n) {
  p2p::EndpointId id{};
  id.fill(n);
  return id;
}

using Counts = std::optional<std::pair<size_t, size_t>>;  // passless, total

// The sink and the old level are set before the constructor body runs, so the level saved is the
// one from before Debug was set. The destructor detaches the sink first and then restores that
// level.
struct LogCapture {
  std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
  log::Level before = log::level();
  LogCapture() {
    log::set_level(log::Level::Debug);
    log::add_sink(sink);
  }
  ~LogCapture() {
    log::remove_sink(sink);
    log::set_level(before);
  }
};

// The refused counter is an atomic owned by the caller. Seven refusals, a valid pass and seven
// more must log nothing and leave the connection open. The eighth refusal in a row must close it
// with application code 0 and exactly one Debug record.
TEST(RefusedPasses, EighthClosesTheConnectionAndAValidPassStartsTheCountAgain) {
  LogCapture capture;
  auto pair = p2p::fake::connection_pair();
  auto table = std::make_shared<RemoteTable>();
  auto slot = admit_remote(table, device(1));
  std::atomic<uint64_t> refused{0};

  for (int i = 1; i <= 7; ++i) count_refused_pass(*pair.server, refused);
  EXPECT_FALSE(pair.server->close_reason()) << "seven refusals leave it open";
  // note_valid_pass zeroes the counter, so the next seven refusals count from 1 again.
  note_valid_pass(refused, *slot);
  for (int i = 1; i <= 7; ++i) count_refused_pass(*pair.server, refused);
  EXPECT_FALSE(pair.server->close_reason()) << "the valid pass reset the count";
  EXPECT_TRUE(capture.sink->records().empty());

  count_refused_pass(*pair.server, refused);
  // The close is observed from the client side of the pair, so it really reached the peer.
  auto how = pair.client->close_reason();
  ASSERT_TRUE(how);
  EXPECT_EQ(how->kind, p2p::ConnectionClosed::Kind::Application);
  EXPECT_EQ(how->code, 0u);
  EXPECT_EQ(how->reason, "too many refused passes");

  auto records = capture.sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].target, "zodazador::agent");
  EXPECT_EQ(records[0].message, "8 streams without a valid pass; connection closed");

  // Later refusals say the same, with the constant 8, and change nothing more.
  count_refused_pass(*pair.server, refused);
  EXPECT_EQ(capture.sink->records().back().message,
            "8 streams without a valid pass; connection closed");
  // The close reason stays the one set by the first close.
  EXPECT_EQ(pair.client->close_reason()->reason, "too many refused passes");
}

// With 32 passless connections for one device, a 33rd admission fails. The limit is counted per
// device, so another device is still admitted.
TEST(RemoteTable, ThirtyThirdConnectionWithoutAPassIsRefused) {
  auto table = std::make_shared<RemoteTable>();
  std::vector<std::shared_ptr<RemoteSlot>> slots;
  for (int i = 0; i < 32; ++i) {
    auto slot = admit_remote(table, device(1));
    ASSERT_TRUE(slot) << i;
    slots.push_back(slot);
  }
  EXPECT_FALSE(admit_remote(table, device(1))) << "the 33rd";
  // passless_and_total gives the device's count of connections without a valid pass and its count
  // of all connections, or an empty optional once the device has none.
  EXPECT_EQ(table->passless_and_total(device(1)), (Counts{{32, 32}}));
  EXPECT_TRUE(admit_remote(table, device(2))) << "other devices are not affected";

  // All connections of the device share its waiting-stream permits.
  EXPECT_EQ(slots[0]->permits, slots[31]->permits);
  EXPECT_EQ(slots[0]->permits->capacity(), 16u);

  std::atomic<uint64_t> refused{3};
  // A valid pass resets the counter from 3 to 0 and moves this slot out of the passless count.
  // That frees room for one more admission, which then fills the limit again.
  note_valid_pass(refused, *slots[0]);
  EXPECT_EQ(refused.load(), 0u);
  EXPECT_EQ(table->passless_and_total(device(1)), (Counts{{31, 32}}));
  auto another = admit_remote(table, device(1));
  EXPECT_TRUE(another) << "a connection with a pass no longer counts";
  EXPECT_FALSE(admit_remote(table, device(1)));
}

// Eight threads report a valid pass for the same slot at once. The passless count must drop once
// only, from 2 to 1, so the slot changes state a single time.
TEST(RemoteTable, ConcurrentValidPassesOfOneConnectionCountOnce) {
  auto table = std::make_shared<RemoteTable>();
  auto slot = admit_remote(table, device(1));
  auto other = admit_remote(table, device(1));
  std::vector<std::thread> streams;
  // Each thread has its own counter, so the slot is the only state the threads share.
  std::vector<std::atomic<uint64_t>> refused(8);
  for (int i = 0; i < 8; ++i) {
    streams.emplace_back([&, i] { note_valid_pass(refused[i], *slot); });
  }
  for (auto& t : streams) t.join();
  EXPECT_EQ(table->passless_and_total(device(1)), (Counts{{1, 2}}));
}

// Counts change when the last shared_ptr to a slot is released, not when the connection task drops
// its own copy.
TEST(RemoteTable, LastConnectionOfADeviceRemovesItsEntry) {
  auto table = std::make_shared<RemoteTable>();
  auto with_pass = admit_remote(table, device(1));
  auto without = admit_remote(table, device(1));
  std::atomic<uint64_t> refused{0};
  note_valid_pass(refused, *with_pass);
  EXPECT_EQ(table->passless_and_total(device(1)), (Counts{{1, 2}}));

  // A stream task still holds the connection's slot after the connection task let go.
  auto stream_hold = without;
  without.reset();
  EXPECT_EQ(table->passless_and_total(device(1)), (Counts{{1, 2}}));
  stream_hold.reset();
  EXPECT_EQ(table->passless_and_total(device(1)), (Counts{{0, 1}}));
  with_pass.reset();
  // With no slot left, the device's entry is removed and the query returns an empty optional.
  EXPECT_EQ(table->passless_and_total(device(1)), Counts{});
}

// Only the exact ALPN text zodazador/2 gives protocol 2; an empty string, another case or a
// trailing space gives 1. The remote text is lowercase hex, two digits per id byte. The
// per-connection stream permits hold 8, the refused count starts at 0, flow numbers start at 1 and
// the flow loop is not yet running.
TEST(ConnectionShared, BuiltFromTheAdmittedConnection) {
  struct Case {
    const char* alpn;
    int protocol;
  };
  const Case cases[] = {
      {"zodazador/2", 2}, {"zodazador/1", 1}, {"", 1}, {"ZODAZADOR/2", 1}, {"zodazador/2 ", 1},
  };
  for (const Case& c : cases) {
    p2p::fake::Options options;
    options.alpn = c.alpn;
    options.client_id = device(0xab);
    auto pair = p2p::fake::connection_pair(options);
    auto table = std::make_shared<RemoteTable>();
    auto shared = make_connection_shared(pair.server, admit_remote(table, device(0xab)));
    EXPECT_EQ(shared->protocol, c.protocol) << "'" << c.alpn << "'";
    std::string want_text;
    for (int i = 0; i < 32; ++i) want_text += "ab";
    EXPECT_EQ(shared->remote_text, want_text);
    EXPECT_EQ(shared->stream_permits->capacity(), 8u);
    EXPECT_EQ(shared->refused.load(), 0u);
    EXPECT_EQ(shared->next_flow.load(), 1u);
    EXPECT_FALSE(shared->flow_table->loop_started.load());
  }
}

// enter returns a guard that counts one open control tunnel for the exact host text and port. The
// target stays open until every guard is gone, whether it is replaced by an empty guard or leaves
// scope.
TEST(FtpControls, CountsOpenControlTunnelsPerTarget) {
  auto controls = std::make_shared<FtpControls>();
  EXPECT_FALSE(controls->is_open("nas", 21));
  {
    auto first = controls->enter("nas", 21);
    auto second = controls->enter("nas", 21);
    EXPECT_TRUE(controls->is_open("nas", 21));
    EXPECT_FALSE(controls->is_open("NAS", 21)) << "the host text as the pass gives it";
    EXPECT_FALSE(controls->is_open("nas", 2121));
    first = FtpControls::Guard();
    EXPECT_TRUE(controls->is_open("nas", 21));
  }
  EXPECT_FALSE(controls->is_open("nas", 21));
}

// share_or_open calls open only when there is no live entry for the same proto, host and port, and
// it hands later callers the same pointer. Once every holder drops it, the session ends in the
// tunnel table, so the next call opens a new one and opened reaches 3.
TEST(SessionTunnels, StreamsOfOneTargetShareTheirEntryUntilAllEnd) {
  auto table = tunnels::new_table();
  SessionTunnels sessions;
  int opened = 0;
  auto open = [&] {
    ++opened;
    tunnels::SessionStart start;
    start.sub = "u1";
    start.target = "127.0.0.1:8080";
    start.proto = "web";
    return tunnels::open_session(table, std::move(start));
  };
  const SessionTarget web{"web", "127.0.0.1", 8080};
  auto a = sessions.share_or_open(web, open);
  auto b = sessions.share_or_open(web, open);
  EXPECT_EQ(a, b);
  auto other = sessions.share_or_open({"web", "127.0.0.1", 8081}, open);
  EXPECT_NE(a, other);
  EXPECT_EQ(opened, 2);
  // The table counts sessions, not streams: a and b share one session.
  EXPECT_EQ(tunnels::active_sessions(*table).size(), 2u);

  a.reset();
  b.reset();
  EXPECT_EQ(tunnels::active_sessions(*table).size(), 1u) << "the shared entry ended";
  auto c = sessions.share_or_open(web, open);
  EXPECT_EQ(opened, 3);
}

// Removing an id that is not in the table leaves other flows alone; after removal, find gives
// null.
TEST(FlowTable, RemovingAnUnknownFlowChangesNothing) {
  udp::FlowTable flows;
  auto queue = udp::make_datagram_queue();
  flows.insert(1, queue.sender);
  udp::remove_flow(flows, 2);
  EXPECT_EQ(flows.find(1), queue.sender);
  udp::remove_flow(flows, 1);
  EXPECT_EQ(flows.find(1), nullptr);
}

// With capacity 3, try_send returns false instead of waiting when the queue is full, and one
// receive frees a place. Items come out in send order. Judging by what the late item reads back,
// the fields are payload, sequence, lane and part.
TEST(DatagramQueue, BoundedFifoThatDropsWhatDoesNotFit) {
  asio::io_context io;
  auto queue = udp::make_datagram_queue(3);
  for (uint16_t s = 0; s < 3; ++s) EXPECT_TRUE(queue.sender->try_send({{1, 2}, s, 0, 0}));
  EXPECT_FALSE(queue.sender->try_send({{9}, 3, 0, 0})) << "full";

  test::run(io, [&]() -> asio::awaitable<void> {
    auto first = co_await queue.receiver.receive();
    CO_ASSERT(first);
    EXPECT_EQ(first->sequence, 0);
    EXPECT_TRUE(queue.sender->try_send({{7}, 4, 1, 2})) << "room again";
    for (uint16_t want : {1, 2, 4}) {
      auto item = co_await queue.receiver.receive();
      CO_ASSERT(item);
      EXPECT_EQ(item->sequence, want);
    }
    // Sent while the receiver waits.
    asio::post(co_await asio::this_coro::executor, [&] {
      queue.sender->try_send({{5, 5, 5}, 9, 1, 1});
    });
    auto late = co_await queue.receiver.receive();
    CO_ASSERT(late);
    EXPECT_EQ(late->payload, (std::vector<uint8_t>{5, 5, 5}));
    EXPECT_EQ(late->lane, 1);
    EXPECT_EQ(late->part, 1);
    // The sending end gone and nothing left: the queue is closed.
    queue.sender.reset();
    EXPECT_FALSE(co_await queue.receiver.receive());
  }());
}

TEST(DatagramQueue, SendingFailsOnceTheReceiverIsGone) {
  auto queue = udp::make_datagram_queue();
  { udp::DatagramReceiver gone = std::move(queue.receiver); }
  EXPECT_FALSE(queue.sender->try_send({{1}, 0, 0, 0}));
}

}  // namespace
}  // namespace zodazador::agent
