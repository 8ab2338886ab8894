/*
 * Tests of Runtime, which runs coroutines on a number of threads given at construction. A task
 * spawned on runtime.executor() stays on one thread across a child spawned on its own executor, a
 * timer, a loopback socket exchange and a BlockingPool job. Four such tasks spawned from outside
 * end up on four different threads. Asking for zero threads gives one. stop() can be called twice,
 * and the Runtime can be destroyed while a task still waits on an hour-long timer.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/runtime.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;

// The thread each step of watch() ran on, compared afterwards against `start`.
struct Seen {
  std::thread::id start, child, after_timer, after_socket, after_pool;
};

// What a binding's endpoint relies on: its tasks, and whatever they start with their own
// executor, keep to one thread through timers, sockets and the blocking pool.
asio::awaitable<Seen> watch(BlockingPool& pool) {
  Seen seen;
  seen.start = std::this_thread::get_id();
  auto ex = co_await asio::this_coro::executor;

  // The child is spawned on the task's own executor and must run on the task's thread.
  seen.child = co_await asio::co_spawn(
      ex, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
      asio::use_awaitable);

  co_await asio::steady_timer(ex, 1ms).async_wait(asio::use_awaitable);
  seen.after_timer = std::this_thread::get_id();

  // Port 0 lets the system choose a free loopback port; the client then connects to it and one
  // byte goes across.
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  char byte = 'x';
  co_await asio::async_write(client, asio::buffer(&byte, 1), asio::use_awaitable);
  co_await asio::async_read(server, asio::buffer(&byte, 1), asio::use_awaitable);
  seen.after_socket = std::this_thread::get_id();

  // The job runs on a pool thread; the task must resume on its own.
  co_await pool.run([] { std::this_thread::sleep_for(1ms); });
  seen.after_pool = std::this_thread::get_id();
  co_return seen;
}

TEST(AsyncRuntime, SpreadsTasksOverItsThreadsAndKeepsEachOnItsOwn) {
  BlockingPool pool;
  Runtime runtime(4);
  ASSERT_EQ(runtime.threads(), 4u);
  std::vector<std::future<Seen>> results;
  for (int i = 0; i < 4; ++i)
    results.push_back(asio::co_spawn(runtime.executor(), watch(pool), asio::use_future));

  std::set<std::thread::id> threads;
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(test::scaled(30s)), std::future_status::ready);
    auto seen = r.get();
    // Tasks run on the runtime's threads, never on the test thread.
    EXPECT_NE(seen.start, std::this_thread::get_id());
    EXPECT_EQ(seen.child, seen.start);
    EXPECT_EQ(seen.after_timer, seen.start);
    EXPECT_EQ(seen.after_socket, seen.start);
    EXPECT_EQ(seen.after_pool, seen.start);
    threads.insert(seen.start);
  }
  // Four distinct thread ids: the four tasks were spread over the four threads, none doubled up.
  EXPECT_EQ(threads.size(), 4u) << "four tasks started from outside took four threads";
}

TEST(AsyncRuntime, StopsWhileTasksStillWaitAndAsksForAtLeastOneThread) {
  Runtime none(0);
  // Zero threads asked for becomes one.
  EXPECT_EQ(none.threads(), 1u);
  auto ran = asio::co_spawn(none.executor(), []() -> asio::awaitable<int> { co_return 7; },
                            asio::use_future);
  ASSERT_EQ(ran.wait_for(test::scaled(30s)), std::future_status::ready);
  EXPECT_EQ(ran.get(), 7);

  auto runtime = std::make_unique<Runtime>(2);
  std::promise<void> waiting;
  asio::co_spawn(
      runtime->executor(),
      [&]() -> asio::awaitable<void> {
        // An hour-long timer, so the task is still waiting when the runtime stops.
        asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
        waiting.set_value();
        co_await timer.async_wait(asio::use_awaitable);
      },
      asio::detached);
  // The task is known to have started and reached its timer before stop is called.
  ASSERT_EQ(waiting.get_future().wait_for(test::scaled(30s)), std::future_status::ready);
  // Stopped twice and then destroyed with the timer still pending; the test ends only if neither
  // stop nor destruction waits for that timer.
  runtime->stop();
  runtime->stop();
  runtime.reset();
}

}  // namespace
}  // namespace zodazador::async
