#include "base/src/mutex.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zodazador
