/*
 * Tests of with_deadline(op, limit, clock), which races an awaitable against a limit measured on
 * VirtualTime and yields a Result that holds the operation's value or a TimedOut error. The
 * operation is tried first, so anything that completes without suspending wins even against a zero
 * or negative limit. The limit fires at its exact end and not before, and a waiter that times out
 * is removed from whatever it was waiting on. Exceptions and the caller's own cancellation pass
 * through unchanged. Over an operation that already returns a Result, with_deadline keeps that
 * Result's own outcomes instead of wrapping them again.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/deadline.hpp"
#include "base/src/async/semaphore.hpp"
#include "base/src/async/stop_signal.hpp"
#include "base/src/async/unbounded_queue.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;
using test::start;

// Finishes without ever suspending, the plainest operation that must beat a zero deadline.
asio::awaitable<int> seven() { co_return 7; }

// An operation that can complete without suspending beats even a zero deadline.
TEST(AsyncDeadline, TriesTheOperationFirst) {
  // Each case builds an operation able to finish at once, wrapped in a 0s or negative limit, and
  // reduces its outcome to 7 on success.
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<int>>(VirtualTime&)> run;
  };
  Semaphore free_permit(1);
  UnboundedQueue<int> queued;
  StopSignal fired;
  // Fired ahead of the wait, so fired.wait() completes without suspending.
  fired.fire();
  const Case cases[] = {
      {"plain value", [](VirtualTime& vt) { return with_deadline(seven(), 0s, vt); }},
      {"free permit",
       [&](VirtualTime& vt) -> asio::awaitable<Result<int>> {
         // The acquired permit lives only in r, so it is given back when this coroutine ends;
         // free_permit.idle() below depends on that.
         auto r = co_await with_deadline(free_permit.acquire(), 0s, vt);
         co_return r&&* r ? 7 : 0;
       }},
      {"queued item",
       [&](VirtualTime& vt) -> asio::awaitable<Result<int>> {
         queued.send(7);
         auto r = co_await with_deadline(queued.receive(), 0s, vt);
         // *r is the receive's optional and **r the item, 7 when the send above was received.
         co_return r&&* r ? **r : 0;
       }},
      {"fired signal",
       [&](VirtualTime& vt) -> asio::awaitable<Result<int>> {
         auto r = co_await with_deadline(fired.wait(), 0s, vt);
         // A signal wait has no value of its own, so success alone gives 7.
         co_return r ? 7 : 0;
       }},
      {"negative limit", [](VirtualTime& vt) { return with_deadline(seven(), -1s, vt); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    VirtualTime vt;
    auto out = start(io.get_executor(), c.run(vt));
    run_until_idle(io);
    ASSERT_TRUE(out->done && out->value);
    // On failure the error text is printed next to the assertion.
    ASSERT_TRUE(*out->value) << out->value->error().to_string();
    EXPECT_EQ(**out->value, 7);
    // No sleeper left on the clock: the deadline's timer was either never started or removed once
    // the operation won.
    EXPECT_EQ(vt.sleepers(), 0u);
  }
  EXPECT_TRUE(free_permit.idle());
}

TEST(AsyncDeadline, TimesOutOnVirtualTimeAndCancelsTheOperation) {
  asio::io_context io;
  VirtualTime vt;
  Semaphore sem(1);
  // Holds the only permit, so the acquire below has to wait.
  auto held = sem.try_acquire();
  auto out = start(io.get_executor(), with_deadline(sem.acquire(), 5s, vt));
  run_until_idle(io);
  // 4999ms is one short of the limit and leaves the acquire waiting; the next 1ms reaches exactly
  // 5s and times it out.
  vt.advance(4999ms, io);
  EXPECT_FALSE(out->done);
  vt.advance(1ms, io);
  ASSERT_TRUE(out->done && out->value);
  ASSERT_FALSE(*out->value);
  EXPECT_EQ(out->value->error().to_string(), "timed out");
  EXPECT_NE(out->value->error().find<TimedOut>(), nullptr);
  // Giving back the held permit leaves the semaphore idle only if the timed-out acquire left its
  // wait list instead of receiving the permit.
  held.reset();
  EXPECT_TRUE(sem.idle()) << "the timed-out waiter is gone; no permit went to it";

  // A zero limit on an operation that has to wait times out at once.
  StopSignal never;
  // `never` is never fired, so the wait must suspend, and a 0s limit then fails it at once.
  auto now = start(io.get_executor(), with_deadline(never.wait(), 0s, vt));
  run_until_idle(io);
  ASSERT_TRUE(now->done && now->value);
  EXPECT_FALSE(*now->value);
}

TEST(AsyncDeadline, OperationFinishingInTimeWinsAndTheTimerGoes) {
  asio::io_context io;
  VirtualTime vt;
  StopSignal go;
  auto op = [](StopSignal go) -> asio::awaitable<int> {
    co_await go.wait();
    co_return 42;
  };
  auto out = start(io.get_executor(), with_deadline(op(go), 30s, vt));
  run_until_idle(io);
  vt.advance(29s, io);
  // Fired 1s before the limit, so the operation wins.
  go.fire();
  run_until_idle(io);
  ASSERT_TRUE(out->done && out->value && *out->value);
  EXPECT_EQ(**out->value, 42);
  EXPECT_EQ(vt.sleepers(), 0u);
}

// When the item arrives at the very moment the deadline fires, the item is not lost.
TEST(AsyncDeadline, AResultThatArrivesWithTheDeadlineIsKept) {
  asio::io_context io;
  VirtualTime vt;
  UnboundedQueue<int> queue;
  auto out = start(io.get_executor(), with_deadline(queue.receive(), 5s, vt));
  run_until_idle(io);
  queue.send(9);
  // Without io, advance only queues the timer's wake-up next to the receiver's, so both are
  // pending when io next runs.
  vt.advance(5s);  // both wake-ups are pending before anything runs
  run_until_idle(io);
  ASSERT_TRUE(out->done && out->value);
  // Either side may win, but if the deadline did, the item must still be in the queue.
  if (*out->value) {
    EXPECT_EQ(**out->value, 9);
    EXPECT_EQ(queue.size(), 0u);
  } else {
    EXPECT_EQ(queue.try_receive(), 9);
  }
}

TEST(AsyncDeadline, ErrorsAndCallerCancellationPassThrough) {
  asio::io_context io;
  VirtualTime vt;
  // The unreachable co_return makes the lambda a coroutine, so the throw happens when
  // with_deadline awaits it, not when failing() is called.
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("refused");
    co_return 0;
  };
  auto failed = start(io.get_executor(), with_deadline(failing(), 5s, vt));
  run_until_idle(io);
  ASSERT_TRUE(failed->done && failed->error);
  // The exception comes out as an exception, not folded into a Result.
  EXPECT_THROW(std::rethrow_exception(failed->error), std::runtime_error);

  StopSignal never;
  asio::cancellation_signal cancel;
  auto cancelled = start(io.get_executor(), with_deadline(never.wait(), 5s, vt), cancel.slot());
  run_until_idle(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(io);
  ASSERT_TRUE(cancelled->done);
  // The outcome is an exception recognised as cancellation, with the deadline's timer gone too.
  EXPECT_TRUE(is_cancellation(cancelled->error)) << "the caller's cancellation is no time-out";
  EXPECT_EQ(vt.sleepers(), 0u);
}

// Over an operation that returns a Result the deadline adds its time-out to the operation's own
// outcomes, Result<T> rather than Result<Result<T>>.
TEST(AsyncDeadline, AnOperationReturningAResultKeepsItsOwnOutcomes) {
  asio::io_context io;
  VirtualTime vt;
  auto refused = []() -> asio::awaitable<Result<int>> { co_return fail("refused"); };
  auto seven = []() -> asio::awaitable<Result<int>> { co_return 7; };
  auto own_error = start(io.get_executor(), with_deadline(refused(), 5s, vt));
  auto value = start(io.get_executor(), with_deadline(seven(), 5s, vt));
  run_until_idle(io);
  ASSERT_TRUE(own_error->done && own_error->value && !*own_error->value);
  EXPECT_EQ(own_error->value->error().to_string(), "refused");
  // The operation's own failure is not labelled a time-out.
  EXPECT_EQ(own_error->value->error().find<TimedOut>(), nullptr);
  ASSERT_TRUE(value->done && value->value && *value->value);
  EXPECT_EQ(**value->value, 7);

  // The caller's cancellation reaches such an operation as its Cancelled error: no time-out, no
  // exception.
  Semaphore empty(0);
  asio::cancellation_signal cancel;
  auto cancelled = start(io.get_executor(), with_deadline(empty.acquire(), 5s, vt), cancel.slot());
  run_until_idle(io);
  cancel.emit(asio::cancellation_type::terminal);
  run_until_idle(io);
  // No exception: the acquire reports the cancellation as its own error, and with_deadline hands
  // that Result on.
  ASSERT_TRUE(cancelled->done && !cancelled->error && cancelled->value);
  ASSERT_FALSE(*cancelled->value);
  EXPECT_TRUE(is_cancellation(cancelled->value->error()));
  EXPECT_EQ(cancelled->value->error().find<TimedOut>(), nullptr);
  EXPECT_EQ(vt.sleepers(), 0u);
}

}  // namespace
}  // namespace zodazador::async
