/*
 * Tests of BlockingPool, which runs plain blocking callables on its own threads and resumes the
 * awaiting coroutine with their result or exception. Each test drives an io_context on the test
 * thread with run_until and keeps a job busy with a shared latch until the test counts it down.
 * Together the tests show that a hung job does not hold up the next one, and that a caller freed
 * by a deadline does not wait for its job. They also cover how pending() counts a job, how idle
 * threads leave, and how shutdown refuses new jobs while letting running ones end.
 */
#include <gtest/gtest.h>

#include <asio.hpp>
#include <latch>
#include <thread>

#include "base/src/async/blocking_pool.hpp"
#include "base/src/async/cancellation.hpp"
#include "base/src/async/deadline.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;
using test::run_until;
using test::start;

TEST(AsyncBlockingPool, AHungJobDoesNotStopTheNextOne) {
  asio::io_context io;
  BlockingPool pool;
  // Shared so the job's lambda holds its own reference, whichever of the test and the worker
  // thread finishes with the latch last.
  auto hang = std::make_shared<std::latch>(1);
  auto hung = start(io.get_executor(), pool.run([hang] {
    hang->wait();
    return 1;
  }));
  auto quick = start(io.get_executor(), pool.run([] { return 2; }));
  ASSERT_TRUE(run_until(io, [&] { return quick->done.load(); }));
  EXPECT_EQ(quick->value, 2);
  EXPECT_FALSE(hung->done);
  // The hung job holds one thread, so the quick job could only have run on a second one: the pool
  // starts a thread instead of queueing behind a busy one.
  EXPECT_EQ(pool.threads(), 2u);
  // Polled rather than checked once: the quick job's thread may still be handing over its result
  // when the caller resumes.
  EXPECT_TRUE(run_until(io, [&] { return pool.busy() == 1; }));

  hang->count_down();
  ASSERT_TRUE(run_until(io, [&] { return hung->done.load(); }));
  EXPECT_EQ(hung->value, 1);
}

TEST(AsyncBlockingPool, ResumesTheCallerOnItsExecutorWithTheResultOrException) {
  asio::io_context io;
  BlockingPool pool;
  auto check = [](BlockingPool& pool) -> asio::awaitable<bool> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await pool.run([] { return std::this_thread::get_id(); });
    // The job ran on a pool thread, and after the co_await the coroutine is back on the thread
    // that awaited it.
    bool ok = worker != caller && std::this_thread::get_id() == caller;
    co_await pool.run([] {});  // void jobs work too
    try {
      co_await pool.run([]() -> int { throw std::runtime_error("lookup failed"); });
      ok = false;
    } catch (const std::runtime_error& e) {
      ok = ok && std::string(e.what()) == "lookup failed";
    }
    // Checked again after the throwing job, so a job that fails also resumes its caller on the
    // caller's executor.
    co_return ok&& std::this_thread::get_id() == caller;
  };
  auto out = start(io.get_executor(), check(pool));
  ASSERT_TRUE(run_until(io, [&] { return out->done.load(); }));
  ASSERT_FALSE(out->error);
  EXPECT_EQ(out->value, true);
}

// A deadline frees the caller of a hung job at once; the job's late result is dropped.
TEST(AsyncBlockingPool, CancellingTheCallerDoesNotWaitForTheJob) {
  asio::io_context io;
  VirtualTime vt;
  BlockingPool pool;
  auto hang = std::make_shared<std::latch>(1);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The deadline runs on VirtualTime, so its 5s pass only when the test advances vt.
  auto out = start(io.get_executor(), with_deadline(pool.run([hang, ended] {
                     hang->wait();
                     ended->store(true);
                     return std::string("late");
                   }),
                                                    5s, vt));
  // The job must already be running on a thread, so the deadline fires during the job and not
  // while it waits in the queue.
  ASSERT_TRUE(run_until(io, [&] { return pool.busy() == 1; }));
  vt.advance(5s, io);
  ASSERT_TRUE(run_until(io, [&] { return out->done.load(); }));
  // The time-out comes back as a failed Result, not as an exception, and it arrives while the job
  // still blocks on the latch.
  ASSERT_TRUE(out->value);
  EXPECT_FALSE(*out->value);
  EXPECT_FALSE(ended->load());

  hang->count_down();
  // wait_stopped can only succeed once the released job has ended; `ended` then shows the job ran
  // to its end and its "late" value went nowhere.
  pool.shutdown();
  EXPECT_TRUE(pool.wait_stopped(2s));
  EXPECT_TRUE(ended->load());
}

// Whoever must outlive the jobs' callers waits for pending() to be 0: a job counts from the
// moment it is queued, before any thread has taken it, until its result is handed over.
TEST(AsyncBlockingPool, AJobIsPendingFromItsQueueingUntilItsResultIsHandedOver) {
  asio::io_context io;
  BlockingPool pool;
  auto hang = std::make_shared<std::latch>(1);
  auto out = start(io.get_executor(), pool.run([hang] {
    hang->wait();
    return 3;
  }));
  // Nothing has run yet: start only schedules the caller on io, so the job is not queued until io
  // is polled.
  EXPECT_EQ(pool.pending(), 0u);
  io.poll();  // the caller runs up to its wait: the job is queued, taken or not
  EXPECT_EQ(pool.pending(), 1u);
  hang->count_down();
  ASSERT_TRUE(run_until(io, [&] { return out->done.load(); }));
  EXPECT_EQ(out->value, 3);
  // run_until rather than one check, since the count may still be 1 for a moment after the caller
  // has its value.
  EXPECT_TRUE(run_until(io, [&] { return pool.pending() == 0; }));
}

TEST(AsyncBlockingPool, IdleThreadsLeaveAndTheNextJobStartsANewOne) {
  asio::io_context io;
  // Threads that stay without a job for 10ms leave the pool.
  BlockingPool pool(10ms);
  auto first = start(io.get_executor(), pool.run([] { return 1; }));
  ASSERT_TRUE(run_until(io, [&] { return first->done.load(); }));
  // Returns once the one idle thread has left, which is why threads() is then 0.
  EXPECT_TRUE(pool.wait_stopped(2s));
  EXPECT_EQ(pool.threads(), 0u);

  // With no thread left, this job only completes if the pool starts a new one.
  auto second = start(io.get_executor(), pool.run([] { return 2; }));
  ASSERT_TRUE(run_until(io, [&] { return second->done.load(); }));
  EXPECT_EQ(second->value, 2);
}

TEST(AsyncBlockingPool, ShutdownLetsRunningJobsFinishAndRefusesNewOnes) {
  asio::io_context io;
  BlockingPool pool;
  auto hang = std::make_shared<std::latch>(1);
  auto running = start(io.get_executor(), pool.run([hang] {
    hang->wait();
    return 5;
  }));
  ASSERT_TRUE(run_until(io, [&] { return pool.busy() == 1; }));
  pool.shutdown();
  auto refused = start(io.get_executor(), pool.run([] { return 6; }));
  // The refused job ends at once with a cancellation error instead of waiting for a thread.
  ASSERT_TRUE(run_until(io, [&] { return refused->done.load(); }));
  EXPECT_TRUE(is_cancellation(refused->error));
  // False with no wait at all: the running job still holds its thread after shutdown.
  EXPECT_FALSE(pool.wait_stopped(0s));

  hang->count_down();
  ASSERT_TRUE(run_until(io, [&] { return running->done.load(); }));
  EXPECT_EQ(running->value, 5);
  EXPECT_TRUE(pool.wait_stopped(2s));
}

}  // namespace
}  // namespace zodazador::async
