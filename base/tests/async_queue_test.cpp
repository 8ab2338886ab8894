/*
 * Tests of UnboundedQueue and reply_channel. Plain threads send through Sender handles without
 * waiting, while a coroutine receives items in order through receive(), which yields an empty
 * optional once the queue is closed and drained. A queue made by channel() ends the same way once
 * every Sender copy is gone. reply_channel carries one answer to a thread blocked in wait_for;
 * sending fails once the receiver is gone, and the wait ends early once the sender is dropped.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/reply.hpp"
#include "base/src/async/unbounded_queue.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using test::start;

TEST(AsyncQueue, PlainThreadsSendWithoutWaitingAndEverythingArrivesInOrder) {
  asio::io_context io;
  UnboundedQueue<int> queue;
  constexpr int kPerThread = 500;
  auto receiver = [](UnboundedQueue<int>& q) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto item = co_await q.receive()) got.push_back(*item);
    co_return got;
  };
  auto out = start(io.get_executor(), receiver(queue));
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    // Each thread sends through its own Sender, and each value t * 500 + i names its sender thread
    // and its place in that thread's order.
    senders.emplace_back([sender = queue.sender(), t] {
      for (int i = 0; i < kPerThread; ++i) EXPECT_TRUE(sender.send(t * kPerThread + i));
    });
  }
  // io runs on its own thread, so receiving overlaps with both senders.
  std::thread runner([&] { test::run_until(io, [&] { return out->done.load(); }); });
  for (auto& s : senders) s.join();
  // Closed only after both senders have joined, so every item is already queued and the receiver
  // drains them all before it ends.
  queue.close();
  runner.join();

  ASSERT_TRUE(out->done && out->value);
  ASSERT_EQ(out->value->size(), 2u * kPerThread);
  // next[t] is the value expected next from thread t: with 500 per thread, v = 503 gives t = 1 and
  // must follow 502.
  int next[2] = {0, kPerThread};
  for (int v : *out->value) {
    int t = v / kPerThread;
    EXPECT_EQ(v, next[t]++) << "each sender's items keep their order";
  }
}

TEST(AsyncQueue, SendFailsOnceTheReceiverClosedOrIsGone) {
  asio::io_context io;
  auto queue = std::make_unique<UnboundedQueue<std::string>>();
  auto sender = queue->sender();
  EXPECT_TRUE(sender.send("a"));
  queue->close();
  // Once the receiver has closed, send returns false and the sender reports closed().
  EXPECT_FALSE(sender.send("b"));
  EXPECT_TRUE(sender.closed());
  auto drained = start(io.get_executor(), queue->receive());
  run_until_idle(io);
  EXPECT_EQ(drained->value, std::optional<std::string>("a")) << "sent before close: kept";
  auto end = start(io.get_executor(), queue->receive());
  run_until_idle(io);
  ASSERT_TRUE(end->done && end->value);
  EXPECT_FALSE(*end->value);

  auto other = std::make_unique<UnboundedQueue<std::string>>();
  auto orphan = other->sender();
  other.reset();
  // A Sender whose queue has been destroyed gets false from send.
  EXPECT_FALSE(orphan.send("c"));
}

TEST(AsyncQueue, CloseWakesAWaitingReceiver) {
  asio::io_context io;
  UnboundedQueue<int> queue;
  auto waiting = start(io.get_executor(), queue.receive());
  run_until_idle(io);
  EXPECT_FALSE(waiting->done);
  queue.close();
  run_until_idle(io);
  ASSERT_TRUE(waiting->done && waiting->value);
  EXPECT_FALSE(*waiting->value);
}

// A receive cancelled after it was woken, but before it ran, leaves the item in the queue.
TEST(AsyncQueue, ACancelledReceiveTakesNoItem) {
  asio::io_context io;
  UnboundedQueue<int> queue;
  asio::cancellation_signal cancel;
  auto waiting = start(io.get_executor(), queue.receive(), cancel.slot());
  auto next = start(io.get_executor(), queue.receive());
  run_until_idle(io);
  queue.send(1);                                   // wakes the first receiver...
  // send has already woken the first receiver; the cancel lands before that receiver runs.
  cancel.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it runs
  run_until_idle(io);
  EXPECT_TRUE(is_cancellation(waiting->error));
  ASSERT_TRUE(next->done && next->value) << "the wake-up passed on to the next receiver";
  EXPECT_EQ(*next->value, 1);
}

TEST(AsyncQueue, AChannelEndsForItsReceiverOnceEverySenderIsGoneAndDrained) {
  asio::io_context io;
  // The queue ends for its receiver only when every Sender, this one and its copies, is gone.
  auto [queue, first] = UnboundedQueue<int>::channel();
  auto waiting = start(io.get_executor(), queue.receive());
  // The copy is a second Sender, and it keeps the channel open after `first` is moved away.
  std::optional<UnboundedQueue<int>::Sender> copy(first);
  {
    // The moved-from `first` no longer counts; when `moved` leaves this scope, only the copy
    // remains.
    auto moved = std::move(first);
    EXPECT_TRUE(moved.send(1));
  }
  run_until_idle(io);
  EXPECT_EQ(waiting->value, std::optional<int>(1));
  auto next = start(io.get_executor(), queue.receive());
  run_until_idle(io);
  EXPECT_FALSE(next->done) << "a copy still lives";
  EXPECT_TRUE(copy->send(2));
  // The last Sender is gone, but the 2 already sent is still received before the end.
  copy.reset();
  run_until_idle(io);
  EXPECT_EQ(next->value, std::optional<int>(2)) << "what was sent before the end still comes";
  auto end = start(io.get_executor(), queue.receive());
  run_until_idle(io);
  ASSERT_TRUE(end->done && end->value);
  EXPECT_FALSE(*end->value);
}

TEST(AsyncReply, AnswersWakeTheWaiterAndALateAnswerIsHarmless) {
  auto [tx, rx] = reply_channel<int>();
  // Answered from another thread while this thread blocks in wait_for.
  std::thread answer([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(7)); });
  EXPECT_EQ(rx.wait_for(std::chrono::seconds(10)), 7);
  answer.join();

  auto [silent_tx, silent_rx] = reply_channel<int>();
  // No answer within 1ms gives nullopt, and the sender is still alive.
  EXPECT_EQ(silent_rx.wait_for(std::chrono::milliseconds(1)), std::nullopt) << "no answer in time";
  EXPECT_FALSE(silent_rx.sender_gone());
  std::optional<ReplyReceiver<int>> gone(std::move(silent_rx));
  gone.reset();
  // The receiver is destroyed, so the late send returns false.
  EXPECT_FALSE(silent_tx.send(1)) << "the waiter gave up";

  auto [dropped_tx, dropped_rx] = reply_channel<int>();
  { auto released = std::move(dropped_tx); }
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(dropped_rx.wait_for(std::chrono::seconds(10)), std::nullopt);
  // wait_for returns soon after the sender is gone, well under its 10s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5))
      << "a sender released without an answer does not make the waiter sit out its limit";
  EXPECT_TRUE(dropped_rx.sender_gone());
}

}  // namespace
}  // namespace zodazador::async
