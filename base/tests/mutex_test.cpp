#include "base/src/mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zodazador {
namespace {

#ifndef NDEBUG
// assert_held() stands where the checker cannot see the lock taken (a C library's callback); a
// caller that does not hold it must stop there, not read the guarded state unlocked.
TEST(MutexDeathTest, AssertHeldStopsAThreadThatDoesNotHoldIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  EXPECT_DEATH(mu.assert_held(), "not held");  // never taken

  {
    MutexLock lock(mu);
    mu.assert_held();
    lock.unlock();
    EXPECT_DEATH(mu.assert_held(), "not held");  // let go early
    lock.lock();
    mu.assert_held();
    // Held, but by another thread.
    EXPECT_DEATH(std::thread([&] { mu.assert_held(); }).join(), "not held");
  }
  EXPECT_DEATH(mu.assert_held(), "not held");  // the scope ended
}
#endif

// A wait lets go of the mutex, so that the thread it waits for can take it, and holds it again
// (as this thread's) before it returns.
TEST(CondVarTest, AWaitLetsGoOfTheMutexAndHoldsItAgain) {
  Mutex mu;
  CondVar cv;
  bool told = false;
  MutexLock lock(mu);
  // Started with the mutex held: it can tell only once the wait has let go.
  std::thread teller([&] {
    MutexLock held(mu);
    mu.assert_held();
    told = true;
    cv.notify_all();
  });
  while (!told) cv.wait(mu);
  mu.assert_held();
  lock.unlock();
  teller.join();
}

TEST(CondVarTest, APassedDeadlineEndsTheWaitWithTheMutexHeld) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_EQ(cv.wait_until(mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)),
            std::cv_status::timeout);
  mu.assert_held();
  EXPECT_EQ(cv.wait_for(mu, std::chrono::seconds(-1)), std::cv_status::timeout);
  mu.assert_held();
}

#ifndef NDEBUG
// State a sequence owns is reached only on that sequence: code elsewhere that asserts it stops.
TEST(SequenceDeathTest, AssertOnStopsCodeOffTheSequence) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto owner = std::this_thread::get_id();
  Sequence seq([owner] { return std::this_thread::get_id() == owner; });
  seq.assert_on();
  EXPECT_DEATH(std::thread([&] { seq.assert_on(); }).join(), "not on the sequence");
  // Without a test of its own it checks nothing at run time: the checker alone holds it.
  Sequence unchecked;
  std::thread([&] { unchecked.assert_on(); }).join();
}
#endif

}  // namespace
}  // namespace zodazador
