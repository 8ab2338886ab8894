/*
 * Checks VirtualTime, a clock that moves only when the test calls advance or set_unix. It offers a
 * monotonic time and a Unix time, sleep_for sleepers and a count of the sleepers still pending.
 * advance(d, io) wakes every sleeper whose deadline falls within d and runs the io_context at each
 * deadline in turn, while advance(d) without an io_context only marks them woken. The sleeper
 * coroutine logs its name and the virtual time that passed between its start and its wake.
 */
#include <gtest/gtest.h>

#include <asio.hpp>

#include "base/src/async/cancellation.hpp"
#include "testing/support/async.hpp"
#include "testing/support/virtual_time.hpp"

namespace zodazador::async {
namespace {

using namespace std::chrono_literals;
using test::start;

// A log entry recording which sleeper woke and how long it slept.
struct Wake {
  std::string name;
  std::chrono::steady_clock::duration at;  // since the start, as seen by the sleeper
};

asio::awaitable<void> sleeper(VirtualTime& vt, std::chrono::steady_clock::duration d,
                              std::string name, std::vector<Wake>& log) {
  auto start = vt.monotonic_now();
  co_await vt.sleep_for(d);
  log.push_back({std::move(name), vt.monotonic_now() - start});
}

TEST(AsyncVirtualTime, AdvanceWakesDueSleepersInDeadlineOrderAtTheirMoment) {
  asio::io_context io;
  // The Unix time starts at 1,000,000 s; the advances of 29, 570 and 1 s add up to 600 s, so
  // unix_now ends at 1,000,600.
  VirtualTime vt(1'000'000);
  std::vector<Wake> log;
  start(io.get_executor(), sleeper(vt, 600s, "600s", log));
  start(io.get_executor(), sleeper(vt, 30s, "30s", log));
  start(io.get_executor(), sleeper(vt, 5s, "5s first", log));
  start(io.get_executor(), sleeper(vt, 5s, "5s second", log));
  run_until_idle(io);
  EXPECT_EQ(vt.sleepers(), 4u);

  // At 29 s both 5 s sleepers are due and 30 s and 600 s are not, which leaves 2.
  vt.advance(29s, io);
  EXPECT_EQ(vt.sleepers(), 2u);
  // After 599 s in total the 30 s sleeper is due, but the 600 s sleeper is not yet.
  vt.advance(570s, io);
  EXPECT_EQ(vt.sleepers(), 1u) << "600 s is not due before 600 s have passed";
  vt.advance(1s, io);
  EXPECT_EQ(vt.sleepers(), 0u);

  std::vector<std::string> names;
  for (auto& w : log) names.push_back(w.name);
  // Sleepers with equal deadlines wake in the order they started sleeping.
  EXPECT_EQ(names, (std::vector<std::string>{"5s first", "5s second", "30s", "600s"}));
  // The 5 s sleeper sees 5 s even though that advance was 29 s, so time stops at each deadline
  // rather than jumping to the end of the advance.
  EXPECT_EQ(log[0].at, 5s);
  EXPECT_EQ(log[2].at, 30s);
  EXPECT_EQ(log[3].at, 600s);
  EXPECT_EQ(vt.unix_now(), 1'000'600u);
}

TEST(AsyncVirtualTime, APeriodicLoopRunsEveryPeriodWithinOneAdvance) {
  asio::io_context io;
  VirtualTime vt;
  std::vector<std::chrono::steady_clock::time_point> beats;
  auto loop =
      [](VirtualTime& vt,
         std::vector<std::chrono::steady_clock::time_point>& beats) -> asio::awaitable<void> {
    for (;;) {
      co_await vt.sleep_for(5s);
      beats.push_back(vt.monotonic_now());
    }
  };
  asio::cancellation_signal stop;
  auto out = start(io.get_executor(), loop(vt, beats), stop.slot());
  run_until_idle(io);
  auto t0 = vt.monotonic_now();
  // Each beat arms the next 5 s sleep, which is due within the same 30 s advance, so one advance
  // yields beats at 5, 10, 15, 20, 25 and 30 s.
  vt.advance(30s, io);
  ASSERT_EQ(beats.size(), 6u);
  for (size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i] - t0, 5s * (i + 1));

  // Cancelling the loop ends it and also removes its pending sleep from the sleeper count.
  stop.emit(asio::cancellation_type::terminal);
  run_until_idle(io);
  EXPECT_TRUE(is_cancellation(out->error));
  EXPECT_EQ(vt.sleepers(), 0u) << "a cancelled sleeper leaves";
}

TEST(AsyncVirtualTime, AdvanceWithoutRunningWakesInOrderAndZeroSleepsReturnAtOnce) {
  asio::io_context io;
  VirtualTime vt;
  std::vector<Wake> log;
  start(io.get_executor(), sleeper(vt, 10s, "10s", log));
  start(io.get_executor(), sleeper(vt, 2s, "2s", log));
  start(io.get_executor(), sleeper(vt, 0s, "now", log));
  run_until_idle(io);
  // A 0 s sleep returns without any advance, so only "now" has logged at this point.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].name, "now");

  // Another thread moves time while the io_context is idle; the wakes run later, in order.
  std::thread([&] { vt.advance(10s); }).join();
  // advance without an io_context already counts the due sleepers as gone, but their coroutines
  // resume only at the next run.
  EXPECT_EQ(vt.sleepers(), 0u);
  run_until_idle(io);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].name, "2s");
  EXPECT_EQ(log[2].name, "10s");
}

TEST(AsyncVirtualTime, WallClockStepLeavesSleepersAlone) {
  asio::io_context io;
  VirtualTime vt(5'000);
  std::vector<Wake> log;
  start(io.get_executor(), sleeper(vt, 10s, "10s", log));
  run_until_idle(io);
  // set_unix moves only the wall clock, so the sleeper still needs a full 10 s of advance.
  vt.set_unix(100);  // the wall clock went back
  EXPECT_EQ(vt.unix_now(), 100u);
  vt.advance(9s, io);
  EXPECT_TRUE(log.empty());
  vt.advance(1s, io);
  EXPECT_EQ(log.size(), 1u);
  // The advances add to the new wall time: 100 + 9 + 1 = 110.
  EXPECT_EQ(vt.unix_now(), 110u);
}

}  // namespace
}  // namespace zodazador::async
