/*
 * Checks TaskSet, which spawns coroutines on an executor, counts them in size, lets wait_all await
 * the end of all of them and cancels them all with abort_all. spawn returns false once the set has
 * been aborted, and on_failure receives the exception of a task that threw, but not a
 * cancellation. The first test runs one task stuck in each kind of long wait in this module and
 * requires abort_all to end it without the wait completing normally.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/cancellation.hpp"
#include "base/src/async/semaphore.hpp"
#include "base/src/async/stop_signal.hpp"
#include "base/src/async/task_set.hpp"
#include "base/src/async/unbounded_queue.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;
using test::start;

// Every long wait of this module ends when its task is aborted.
TEST(AsyncTaskSet, AbortEndsATaskStuckInALongWait) {
  struct Case {
    const char* name;
    // Ends with whether the wait completed as though nothing had happened: a wait that returns
    // a Result ends with its Cancelled error instead of throwing.
    std::function<asio::awaitable<bool>()> wait;
  };
  // plain adapts a wait with no result to the bool form, yielding true only if the wait returned
  // normally.
  auto plain = [](std::function<asio::awaitable<void>()> wait) {
    return [wait]() -> asio::awaitable<bool> {
      co_await wait();
      co_return true;
    };
  };
  // Each source below waits forever on its own: a signal nobody fires, a semaphore with no
  // permits, a virtual clock nobody advances, a queue nobody sends to and a pool job blocked on
  // the latch.
  StopSignal never;
  Semaphore empty(0);
  VirtualTime vt;
  UnboundedQueue<int> silent;
  BlockingPool pool;
  std::latch release(1);
  const Case cases[] = {
      {"stop signal", plain([&]() { return never.wait(); })},
      {"semaphore",
       [&]() -> asio::awaitable<bool> { co_return (co_await empty.acquire()).has_value(); }},
      {"virtual sleep", plain([&]() { return vt.sleep_for(600s); })},
      {"real sleep", plain([&]() { return real_sleeper().sleep_for(1h); })},
      {"queue receive", plain([&]() -> asio::awaitable<void> { (void)co_await silent.receive(); })},
      {"wait for another set", plain([&]() -> asio::awaitable<void> {
         TaskSet inner;
         inner.spawn(co_await asio::this_coro::executor, never.wait());
         co_await inner.wait_all();
       })},
      {"hung blocking job", plain([&]() -> asio::awaitable<void> {
         // The job keeps a pool thread blocked until release is counted down after the loop, so
         // the abort has to end the await while the job still runs.
         co_await pool.run([&release] { release.wait(); });
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TaskSet tasks;
    bool reached_end = false;
    auto body = [](std::function<asio::awaitable<bool>()> wait,
                   bool& reached_end) -> asio::awaitable<void> {
      if (co_await wait()) reached_end = true;
    };
    ASSERT_TRUE(tasks.spawn(io.get_executor(), body(c.wait, reached_end)));
    run_until_idle(io);
    EXPECT_EQ(tasks.size(), 1u);
    auto all = start(io.get_executor(), tasks.wait_all());
    run_until_idle(io);
    // wait_all stays pending while the task is stuck.
    EXPECT_FALSE(all->done);

    tasks.abort_all();
    // run_until drives the io_context until the predicate holds and reports whether it did.
    EXPECT_TRUE(test::run_until(io, [&] { return all->done.load(); }));
    run_until_idle(io);  // what the task left behind (an inner set's task) ends too
    EXPECT_EQ(tasks.size(), 0u);
    // No wait may complete as though nothing had happened after the abort.
    EXPECT_FALSE(reached_end);
  }
  // Unblocking the hung job lets the pool stop, and the stop is bounded by 2 s.
  release.count_down();
  pool.shutdown();
  EXPECT_TRUE(pool.wait_stopped(2s));
}

TEST(AsyncTaskSet, NothingStartsAfterAnAbortNorWhatWasNotYetStarted) {
  asio::io_context io;
  TaskSet tasks;
  int ran = 0;
  auto body = [](int& ran) -> asio::awaitable<void> {
    ++ran;
    co_return;
  };
  EXPECT_TRUE(tasks.spawn(io.get_executor(), body(ran)));
  tasks.abort_all();  // before the io_context ever ran the task
  // Once aborted, the set refuses new tasks and spawn returns false.
  EXPECT_FALSE(tasks.spawn(io.get_executor(), body(ran)));
  auto all = start(io.get_executor(), tasks.wait_all());
  run_until_idle(io);
  // The task spawned before the abort never started, so its body did not run even once.
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(all->done);
  EXPECT_EQ(tasks.size(), 0u);
}

TEST(AsyncTaskSet, WaitAllSeesTasksEndOnTheirOwnAndReportsFailures) {
  asio::io_context io;
  TaskSet tasks;
  std::vector<std::string> failures;
  // The handler rethrows the exception_ptr to read the message of the task that failed.
  tasks.on_failure([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      failures.push_back(x.what());
    }
  });
  // With no tasks, wait_all completes at once.
  auto none = start(io.get_executor(), tasks.wait_all());
  run_until_idle(io);
  EXPECT_TRUE(none->done) << "nothing to wait for";

  StopSignal go;
  // The StopSignal is taken by value, and because copies share the signal, a single go.fire()
  // wakes both tasks.
  auto ok = [](StopSignal go) -> asio::awaitable<void> { co_await go.wait(); };
  auto bad = [](StopSignal go) -> asio::awaitable<void> {
    co_await go.wait();
    throw std::runtime_error("boom");
  };
  tasks.spawn(io.get_executor(), ok(go));
  tasks.spawn(io.get_executor(), bad(go));
  auto all = start(io.get_executor(), tasks.wait_all());
  run_until_idle(io);
  EXPECT_EQ(tasks.size(), 2u);
  EXPECT_FALSE(all->done);
  go.fire();
  run_until_idle(io);
  EXPECT_TRUE(all->done);
  // Only the throwing task is reported, once; the task that ended normally adds nothing.
  EXPECT_EQ(failures, (std::vector<std::string>{"boom"}));

  // A task that ends by its cancellation is no failure.
  StopSignal never;
  tasks.spawn(io.get_executor(), ok(never));
  run_until_idle(io);
  tasks.abort_all();
  run_until_idle(io);
  EXPECT_EQ(tasks.size(), 0u);
  // The aborted task ended through its cancellation, so the failure count stays at 1.
  EXPECT_EQ(failures.size(), 1u);
}

TEST(AsyncTaskSet, AbortFromAnotherThreadWhileTasksRunOnSeveralThreads) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

  TaskSet tasks;
  StopSignal never;
  std::atomic<int> started{0};
  auto body = [](StopSignal never, std::atomic<int>& started, int i) -> asio::awaitable<void> {
    ++started;
    if (i % 2) {
      co_await never.wait();
    } else {
      // The loop never ends on its own, but each post is a point where the abort can end it.
      for (;;) co_await asio::post(asio::use_awaitable);  // busy, but cancellable
    }
  };
  // Half of the 100 tasks wait on the signal and half spin, spread over the four threads.
  for (int i = 0; i < 100; ++i) tasks.spawn(io.get_executor(), body(never, started, i));
  std::promise<void> ended;
  start(io.get_executor(), [](TaskSet& t, std::promise<void>& ended) -> asio::awaitable<void> {
    co_await t.wait_all();
    ended.set_value();
  }(tasks, ended));
  // abort_all runs on a thread of its own, joined before the test waits for wait_all.
  std::thread([&] { tasks.abort_all(); }).join();
  bool all_ended = ended.get_future().wait_for(test::scaled(5s)) == std::future_status::ready;
  // Dropping the guard lets io.run return so the threads can be joined.
  work.reset();
  for (auto& t : threads) t.join();
  EXPECT_TRUE(all_ended);
  EXPECT_EQ(tasks.size(), 0u);
}

}  // namespace
}  // namespace zodazador::async
