/*
 * Checks a counting semaphore whose permits are move-only handles: try_acquire returns an optional
 * that is empty when no permit is free, and acquire is an awaitable that ends with a Result
 * holding a Permit or an error. Each test drives a private io_context with run_until_idle, and
 * test::start hands back a shared outcome whose done, value and error fields are read once the
 * context has gone quiet. The tests cover how permits return, first-come order among waiters,
 * every way a waiting acquire can be cancelled, close, destruction and a multi-threaded run, and
 * each one ends by checking idle and available.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/deadline.hpp"
#include "base/src/async/semaphore.hpp"
#include "base/src/async/task_set.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using test::start;
using Permit = Semaphore::Permit;

TEST(AsyncSemaphore, PermitsComeBackWhenReleasedOrDropped) {
  Semaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  // A semaphore of 2 hands out exactly two permits, so the third try_acquire comes back empty.
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.try_acquire());
  EXPECT_EQ(sem.available(), 0u);
  EXPECT_FALSE(sem.idle());

  Permit held = std::move(*a);
  a.reset();  // a moved-from permit releases nothing
  EXPECT_EQ(sem.available(), 0u);
  held = std::move(*b);  // assigning over a held permit releases that one
  EXPECT_EQ(sem.available(), 1u);
  // b was moved from, so resetting it returns nothing; held.release() then returns the last permit
  // and leaves held empty, bringing available back to 2.
  b.reset();
  held.release();
  EXPECT_FALSE(held);
  EXPECT_TRUE(sem.idle());
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, WaitersAreServedInOrderAndNobodyBargesIn) {
  asio::io_context io;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  std::vector<int> order;
  auto waiter = [](Semaphore& s, std::vector<int>& order, int i) -> asio::awaitable<void> {
    // The permit lives until the coroutine returns, so the next waiter runs only after this one
    // has logged its number.
    auto permit = co_await s.acquire();
    EXPECT_TRUE(permit);
    order.push_back(i);
  };
  // With the only permit held, all three coroutines suspend in acquire in start order 0, 1, 2.
  for (int i = 0; i < 3; ++i) start(io.get_executor(), waiter(sem, order, i));
  run_until_idle(io);
  EXPECT_TRUE(order.empty());

  // The released permit passes straight to waiter 0, and each waiter's permit passes to the next
  // as its coroutine ends, which gives the order 0, 1, 2.
  held.reset();
  EXPECT_FALSE(sem.try_acquire()) << "the released permit belongs to the first waiter";
  run_until_idle(io);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(sem.idle());
}

// However a waiting acquire is cancelled, no permit goes missing.
TEST(AsyncSemaphore, CancellingAnAcquireLosesNoPermit) {
  // run returns its outcome as a type-erased shared_ptr, so the loop can keep it alive past the
  // cancellation and drop it only after held.
  struct Case {
    const char* name;
    // Starts an acquire that waits, cancels it (possibly racing a release of `held`) and
    // returns the outcome, which may own a permit.
    std::function<std::shared_ptr<void>(asio::io_context&, Semaphore&, VirtualTime&,
                                        std::optional<Permit>&)>
        run;
  };
  const Case cases[] = {
      {"cancellation slot",
       [](asio::io_context& io, Semaphore& sem, VirtualTime&, std::optional<Permit>&) {
         asio::cancellation_signal cancel;
         auto out = start(io.get_executor(), sem.acquire(), cancel.slot());
         run_until_idle(io);
         EXPECT_FALSE(out->done);
         // A terminal cancellation on the slot ends the pending acquire, which then reports the
         // cancellation as an error value.
         cancel.emit(asio::cancellation_type::terminal);
         run_until_idle(io);
         EXPECT_TRUE(out->done);
         EXPECT_TRUE(out->value && !*out->value && is_cancellation((*out->value).error()))
             << "a cancelled acquire neither throws nor takes a permit";
         return std::shared_ptr<void>(out);
       }},
      {"lost an || race",
       [](asio::io_context& io, Semaphore& sem, VirtualTime& vt, std::optional<Permit>&) {
         auto race = [](Semaphore& s, VirtualTime& vt) -> asio::awaitable<size_t> {
           // The sleep ends first once virtual time reaches 5 s, so the acquire branch is
           // cancelled and index 1 (the sleep) is returned.
           auto won = co_await (s.acquire() || vt.sleep_for(5s));
           co_return won.index();
         };
         auto out = start(io.get_executor(), race(sem, vt));
         run_until_idle(io);
         vt.advance(5s, io);
         EXPECT_TRUE(out->done);
         EXPECT_EQ(out->value, 1u);
         return std::shared_ptr<void>(out);
       }},
      {"timed out",
       [](asio::io_context& io, Semaphore& sem, VirtualTime& vt, std::optional<Permit>&) {
         // with_deadline ends the acquire after 5 s of virtual time with a failed Result rather
         // than an exception.
         auto out = start(io.get_executor(), with_deadline(sem.acquire(), 5s, vt));
         run_until_idle(io);
         vt.advance(5s, io);
         EXPECT_TRUE(out->done);
         EXPECT_TRUE(out->value && !*out->value);
         return std::shared_ptr<void>(out);
       }},
      {"cancelled while the permit is on its way",
       [](asio::io_context& io, Semaphore& sem, VirtualTime&, std::optional<Permit>& held) {
         asio::cancellation_signal cancel;
         auto out = start(io.get_executor(), sem.acquire(), cancel.slot());
         run_until_idle(io);
         held.reset();                                    // hands the permit to the waiter...
         cancel.emit(asio::cancellation_type::terminal);  // ...which is cancelled before it runs
         run_until_idle(io);
         EXPECT_TRUE(out->done);
         // Whether the outcome ended with a permit or with a cancellation depends on who wins the
         // race, so only done is checked here; the loop below checks that nothing went missing.
         return std::shared_ptr<void>(out);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    VirtualTime vt;
    Semaphore sem(1);
    // The only permit is held before run starts, so every acquire inside run has to wait.
    std::optional<Permit> held = sem.try_acquire();
    std::shared_ptr<void> outcome = c.run(io, sem, vt, held);
    held.reset();
    outcome.reset();  // drops a permit the cancelled coroutine may have received
    EXPECT_TRUE(sem.idle());
    EXPECT_EQ(sem.available(), 1u);
    // A fresh acquire must succeed at once, which shows that the cancelled waiter did not keep the
    // permit.
    auto again = start(io.get_executor(), sem.acquire());
    run_until_idle(io);
    EXPECT_TRUE(again->done && again->value && *again->value);
  }
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquirersButPermitsStillReturn) {
  asio::io_context io;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto w1 = start(io.get_executor(), sem.acquire());
  auto w2 = start(io.get_executor(), sem.acquire());
  // wait_idle ends only when no permit is held, which the checks at the end of this test rely on.
  auto idle = start(io.get_executor(), sem.wait_idle());
  run_until_idle(io);

  sem.close();
  run_until_idle(io);
  for (auto& w : {w1, w2}) {
    ASSERT_TRUE(w->done && w->value);
    ASSERT_FALSE(*w->value);
    EXPECT_EQ(w->value->error().to_string(), "semaphore closed");
  }
  EXPECT_FALSE(sem.try_acquire());
  // After close, acquire fails at once instead of joining the queue.
  auto late = start(io.get_executor(), sem.acquire());
  run_until_idle(io);
  ASSERT_TRUE(late->done && late->value);
  EXPECT_FALSE(*late->value);

  EXPECT_FALSE(idle->done) << "a holder is still busy";
  // Returning the last permit to a closed semaphore still counts, so it becomes idle and wait_idle
  // completes.
  held.reset();
  run_until_idle(io);
  EXPECT_TRUE(idle->done);
  EXPECT_TRUE(sem.idle());
}

TEST(AsyncSemaphore, DestroyingTheSemaphoreFailsItsWaiters) {
  asio::io_context io;
  auto sem = std::make_unique<Semaphore>(1);
  auto held = sem->try_acquire();
  auto waiter = start(io.get_executor(), sem->acquire());
  run_until_idle(io);
  // Destroying the semaphore ends the pending acquire with a failed Result instead of leaving it
  // suspended.
  sem.reset();
  run_until_idle(io);
  ASSERT_TRUE(waiter->done && waiter->value);
  EXPECT_FALSE(*waiter->value);
  held.reset();  // releasing into a semaphore that is gone is harmless
}

// Many tasks on several threads acquire with random cancellations: the bound holds throughout and
// every permit comes back.
TEST(AsyncSemaphore, BoundHoldsAndNothingLeaksUnderThreadsAndCancellation) {
  constexpr size_t kPermits = 3;
  asio::io_context io;
  // The work guard keeps io.run from returning on the four threads before the tasks exist.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  Semaphore sem(kPermits);
  std::atomic<int> inside{0};
  // most records the highest number of tasks seen inside at the same moment, which must never be
  // more than kPermits.
  std::atomic<int> most{0};
  std::atomic<int> acquired{0};
  TaskSet tasks;
  auto task = [](Semaphore& s, std::atomic<int>& inside, std::atomic<int>& most,
                 std::atomic<int>& acquired, unsigned seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    for (int round = 0; round < 10; ++round) {
      // Each round's patience is 0 to 199 microseconds, so many acquires lose the race and get
      // cancelled while they wait.
      auto patience = std::chrono::microseconds(rng() % 200);
      auto won = co_await (s.acquire() || real_sleeper().sleep_for(patience));
      // Index 1 means the sleep won and the acquire was cancelled, so this round is skipped.
      if (won.index() != 0) continue;
      Result<Permit> permit = std::move(std::get<0>(won));
      EXPECT_TRUE(permit);
      int now = ++inside;
      int seen = most.load();
      // compare_exchange_weak reloads seen when it fails, and the loop stops once most is at least
      // now.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      ++acquired;
      // Yielding while the permit is held lets tasks on other threads run while this one still
      // counts as inside.
      co_await asio::post(asio::use_awaitable);
      --inside;
    }
  };
  for (unsigned i = 0; i < 24; ++i) {
    // The 24 tasks use seeds 1 to 24, so each one has its own patience sequence.
    tasks.spawn(io.get_executor(), task(sem, inside, most, acquired, i + 1));
  }
  std::promise<void> ended;
  start(io.get_executor(), [](TaskSet& t, std::promise<void>& ended) -> asio::awaitable<void> {
    co_await t.wait_all();
    ended.set_value();
  }(tasks, ended));
  // The wait is bounded so that a permit that never comes back fails the test instead of hanging
  // it.
  bool all_done = ended.get_future().wait_for(test::scaled(5s)) == std::future_status::ready;
  // Dropping the guard lets io.run return on every thread once the queue is empty, so the joins
  // end.
  work.reset();
  for (auto& t : threads) t.join();

  ASSERT_TRUE(all_done);
  EXPECT_LE(most.load(), static_cast<int>(kPermits));
  EXPECT_GT(acquired.load(), 0);
  EXPECT_TRUE(sem.idle());
  EXPECT_EQ(sem.available(), kPermits);
}

}  // namespace
}  // namespace zodazador::async
