/*
 * Checks StopSignal, a one-shot signal whose copies share one state: wait() is an awaitable that
 * ends when any copy fires, fire may be called from any thread and more than once, and fired()
 * reports whether it has fired. The tests check waking, returning early once fired, leaving
 * through cancellation, and the cancellation of waiters when the last copy is destroyed.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/stop_signal.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using test::start;

TEST(AsyncStopSignal, FiringFromAnotherThreadWakesEveryWaiter) {
  asio::io_context io;
  StopSignal stop;
  std::vector<std::shared_ptr<test::Outcome<void>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(start(io.get_executor(), stop.wait()));
  run_until_idle(io);
  for (auto& w : waiters) EXPECT_FALSE(w->done);

  StopSignal copy = stop;  // copies share the signal
  // The copy fires on another thread, which is joined before the checks; the waiters resume only
  // when the io_context runs next.
  std::thread([copy] { copy.fire(); }).join();
  EXPECT_TRUE(stop.fired());
  stop.fire();  // a second fire changes nothing
  run_until_idle(io);
  for (auto& w : waiters) {
    EXPECT_TRUE(w->done);
    EXPECT_FALSE(w->error);
  }
}

TEST(AsyncStopSignal, WaitingAfterItFiredReturnsWithoutSuspending) {
  asio::io_context io;
  StopSignal stop;
  stop.fire();
  // A handler is posted before the wait, so if wait suspended, that handler would run first and
  // set other_ran.
  auto check = [](StopSignal stop) -> asio::awaitable<bool> {
    bool other_ran = false;
    asio::post(co_await asio::this_coro::executor, [&] { other_ran = true; });
    co_await stop.wait();
    bool suspended = other_ran;
    co_await asio::post(asio::use_awaitable);  // let the posted handler go before we return
    co_return suspended;
  };
  auto out = start(io.get_executor(), check(stop));
  run_until_idle(io);
  ASSERT_TRUE(out->done && out->value);
  EXPECT_FALSE(*out->value);
}

TEST(AsyncStopSignal, CancelledWaiterLeavesAndOthersStillWake) {
  asio::io_context io;
  StopSignal stop;
  asio::cancellation_signal cancel;
  auto cancelled = start(io.get_executor(), stop.wait(), cancel.slot());
  auto other = start(io.get_executor(), stop.wait());
  run_until_idle(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(io);
  EXPECT_TRUE(cancelled->done);
  // The cancelled waiter ends with a cancellation error while the other waiter on the same signal
  // keeps waiting.
  EXPECT_TRUE(is_cancellation(cancelled->error));
  EXPECT_FALSE(other->done);
  stop.fire();
  run_until_idle(io);
  EXPECT_TRUE(other->done && !other->error);
}

TEST(AsyncStopSignal, WaitersOfASignalNobodyCanFireAreCancelled) {
  asio::io_context io;
  std::optional<StopSignal> stop(std::in_place);
  auto waiter = start(io.get_executor(), stop->wait());
  run_until_idle(io);
  // Destroying the only StopSignal ends its waiter with a cancellation error, not a normal wake.
  stop.reset();
  run_until_idle(io);
  EXPECT_TRUE(waiter->done);
  EXPECT_TRUE(is_cancellation(waiter->error));
}

}  // namespace
}  // namespace zodazador::async
