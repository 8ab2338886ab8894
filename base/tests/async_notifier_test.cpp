/*
 * Tests of Notifier, a generation count that waiters await: changed(seen) completes once the
 * generation differs from `seen`, with a success error_code, or with operation_aborted when
 * cancelled. A waiter reads the generation first and then waits, so a change in between is not
 * lost. One notify_all wakes every waiter, destroying the Notifier wakes them too, and a notify
 * from another thread completes the wait on the waiter's executor.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "base/src/async/notifier.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using test::start;

TEST(AsyncNotifier, WakesEveryWaiterOfTheGenerationItSaw) {
  asio::io_context io;
  Notifier n;
  const uint64_t seen = n.generation();
  auto a = start(io.get_executor(), n.changed(seen));
  auto b = start(io.get_executor(), n.changed(seen));
  run_until_idle(io);
  EXPECT_FALSE(a->done || b->done);
  n.notify_all();
  run_until_idle(io);
  ASSERT_TRUE(a->done && b->done);
  EXPECT_EQ(*a->value, std::error_code{});
  EXPECT_EQ(*b->value, std::error_code{});
}

// A change between reading the generation and waiting is not lost.
TEST(AsyncNotifier, AChangeBeforeTheWaitReturnsAtOnce) {
  asio::io_context io;
  Notifier n;
  const uint64_t seen = n.generation();
  // The generation moves on before the wait starts, so changed(seen) returns without suspending.
  n.notify_all();
  auto w = start(io.get_executor(), n.changed(seen));
  run_until_idle(io);
  ASSERT_TRUE(w->done);
  EXPECT_EQ(*w->value, std::error_code{});
}

TEST(AsyncNotifier, ACancelledWaitEndsWithOperationAbortedAndOthersStillWake) {
  asio::io_context io;
  Notifier n;
  asio::cancellation_signal cancel;
  auto cancelled = start(io.get_executor(), n.changed(n.generation()), cancel.slot());
  auto other = start(io.get_executor(), n.changed(n.generation()));
  run_until_idle(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(io);
  ASSERT_TRUE(cancelled->done && cancelled->value);
  // Only the cancelled wait ends, with operation_aborted; the other still waits for a real change.
  EXPECT_EQ(*cancelled->value, asio::error::operation_aborted);
  EXPECT_FALSE(other->done);
  n.notify_all();
  run_until_idle(io);
  EXPECT_TRUE(other->done);
}

TEST(AsyncNotifier, ANotifierThatGoesAwayWakesItsWaiters) {
  asio::io_context io;
  auto n = std::make_unique<Notifier>();
  auto w = start(io.get_executor(), n->changed(n->generation()));
  run_until_idle(io);
  n.reset();
  run_until_idle(io);
  ASSERT_TRUE(w->done && w->value);
  // Going away counts as a change: success, not operation_aborted.
  EXPECT_EQ(*w->value, std::error_code{});
}

TEST(AsyncNotifier, AWakeUpFromAnotherThreadReachesTheWaitersExecutor) {
  asio::io_context io;
  Notifier n;
  auto w = start(io.get_executor(), n.changed(n.generation()));
  run_until_idle(io);
  // Notified from a plain thread; the wait completes only when io runs it.
  std::thread([&] { n.notify_all(); }).join();
  EXPECT_TRUE(test::run_until(io, [&] { return w->done.load(); }));
}

}  // namespace
}  // namespace zodazador::async
