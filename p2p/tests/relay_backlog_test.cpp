// The relay connection's queue: its high- and low-water marks and its limit.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "p2p/src/relay/backlog.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::p2p::relay {
namespace {

using namespace std::chrono_literals;

TEST(RelayBacklog, SendersWaitFromTheHighMarkUntilItDrainedBelowTheLowOne) {
  int woken = 0;
  Backlog b({.low = 100, .high = 300, .max = 1000}, [&] { ++woken; });
  ASSERT_TRUE(b.take(250));
  EXPECT_FALSE(b.full());
  ASSERT_TRUE(b.take(100));
  EXPECT_TRUE(b.full());
  b.release(100);  // 250: under the high mark, over the low one
  EXPECT_TRUE(b.full()) << "room only once it drained below the low mark";
  EXPECT_EQ(woken, 0);
  b.release(160);  // 90
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(b.full());
  b.release(90);
  EXPECT_EQ(woken, 1) << "one wake for each time it was found full";
  EXPECT_EQ(b.queued(), 0u);
}

TEST(RelayBacklog, NobodyWaitingMeansNoWake) {
  int woken = 0;
  Backlog b({.low = 100, .high = 300, .max = 1000}, [&] { ++woken; });
  ASSERT_TRUE(b.take(500));
  b.release(500);
  EXPECT_EQ(woken, 0);
}

TEST(RelayBacklog, PacketsPastTheLimitAreDroppedAndItsOwnFramesGoAllTheSame) {
  Backlog b({.low = 100, .high = 300, .max = 1000}, {});
  ASSERT_TRUE(b.take(900));
  EXPECT_FALSE(b.take(101));
  EXPECT_EQ(b.queued(), 900u);
  EXPECT_EQ(b.dropped(), 1u);
  EXPECT_TRUE(b.take(100));
  b.add(12);  // a ping
  EXPECT_EQ(b.queued(), 1012u);
  EXPECT_FALSE(b.take(1));
  EXPECT_EQ(b.dropped(), 2u);
}

TEST(RelayBacklog, ItsOwnFramesStopAtTheirReserveBeyondTheLimit) {
  Backlog b({.low = 100, .high = 300, .max = 1000, .control = 24}, {});
  ASSERT_TRUE(b.take(1000));
  EXPECT_TRUE(b.add(12));
  EXPECT_TRUE(b.add(12));
  EXPECT_FALSE(b.add(12)) << "a relay that keeps asking and never reads is not answered for ever";
  EXPECT_EQ(b.queued(), 1024u);
  b.release(1000);
  EXPECT_TRUE(b.add(12));
}

// A sender that fills the queue and waits for the wake, against a writer on another thread that
// drains it: a wake lost between the sender's look and the writer's would leave the sender
// waiting for good.
TEST(RelayBacklog, NoWakeIsLostBetweenTwoThreads) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t wakes = 0;
  Backlog b({.low = 64, .high = 256, .max = 1 << 20}, [&] {
    std::lock_guard lock(mu);
    ++wakes;
    cv.notify_all();
  });
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done.load()) {
      size_t q = b.queued();
      if (q > 0) b.release(std::min<size_t>(q, 7));
    }
  });
  int waits = 0;
  bool lost = false;
  for (int i = 0; i < 20'000 && !lost; ++i) {
    ASSERT_TRUE(b.take(50));
    uint64_t seen;
    {
      std::lock_guard lock(mu);
      seen = wakes;
    }
    if (!b.full()) continue;
    ++waits;
    std::unique_lock lock(mu);
    lost = !cv.wait_for(lock, zodazador::test::scaled(5s), [&] { return wakes > seen; });
  }
  done = true;
  writer.join();
  EXPECT_FALSE(lost) << "a sender waited for a wake that never came";
  EXPECT_GT(waits, 0);
}

}  // namespace
}  // namespace zodazador::p2p::relay
