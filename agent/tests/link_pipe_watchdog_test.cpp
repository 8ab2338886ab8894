// The conversation watchdog on a clock moved by hand: it cuts off when the clock passes the
// deadline, not before, and not once disarmed.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "agent/src/link_pipe/watchdog.hpp"
#include "testing/support/counting_clock.hpp"
#include "testing/support/eventually.hpp"

namespace zodazador::link_pipe {
namespace {

using namespace std::chrono_literals;

TEST(LinkPipeWatchdog, FiresWhenItsClockPassesTheDeadlineAsLastMoved) {
  auto clock = std::make_shared<test::CountingClock>();
  Watchdog watchdog(clock);
  const auto start = clock->monotonic_now();
  std::atomic<int> fired{0};
  watchdog.arm(start + 30s, [&] { ++fired; });

  ASSERT_TRUE(clock->advance_and_settle(30s - 1ms));
  EXPECT_EQ(fired, 0);
  // The request came: the conversation may now last until the longer limit.
  watchdog.set_deadline(start + 900s);
  ASSERT_TRUE(clock->advance_and_settle(1ms));
  EXPECT_EQ(fired, 0);
  ASSERT_TRUE(clock->advance_and_settle(870s - 1ms));
  EXPECT_EQ(fired, 0);

  clock->advance(1ms);
  EXPECT_TRUE(test::eventually([&] { return fired == 1; }));
  EXPECT_TRUE(watchdog.disarm());
  EXPECT_EQ(fired, 1);
}

TEST(LinkPipeWatchdog, ADisarmedWatchNeverFiresAndTheNextOneStartsAfresh) {
  auto clock = std::make_shared<test::CountingClock>();
  Watchdog watchdog(clock);
  std::atomic<int> first{0}, second{0};
  watchdog.arm(clock->monotonic_now() + 30s, [&] { ++first; });
  ASSERT_TRUE(clock->advance_and_settle(10s));
  EXPECT_FALSE(watchdog.disarm());

  // The next conversation's watch, long after the first one's deadline.
  watchdog.arm(clock->monotonic_now() + 60s, [&] { ++second; });
  ASSERT_TRUE(clock->advance_and_settle(50s));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
  clock->advance(10s);
  EXPECT_TRUE(test::eventually([&] { return second == 1; }));
  EXPECT_TRUE(watchdog.disarm());
  EXPECT_EQ(first, 0);
}

}  // namespace
}  // namespace zodazador::link_pipe
