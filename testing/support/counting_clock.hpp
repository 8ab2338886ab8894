#pragma once
// A clock moved by hand for threads that wait on it, and a way to tell "not yet" without
// sleeping: such a thread looks at the time again and again (Clock::wait_until), so once the
// clock has been read twice after a move, a reader has seen the move and, had it been due, acted
// on it. Meant for a test in which one thread at a time waits on the clock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/src/time.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::test {

class CountingClock final : public Clock {
 public:
  uint64_t unix_now() override { return clock_.unix_now(); }
  std::chrono::steady_clock::time_point monotonic_now() override {
    ++reads_;
    return clock_.monotonic_now();
  }

  void advance(std::chrono::nanoseconds d) { clock_.advance(d); }

  // Moves the clock by `d` and waits until it has been read twice since; false when that did not
  // happen within the hang guard (nobody waits on the clock).
  bool advance_and_settle(std::chrono::nanoseconds d) {
    clock_.advance(d);
    const uint64_t mark = reads_;
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
    while (reads_ < mark + 2) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

 private:
  ManualClock clock_;
  std::atomic<uint64_t> reads_{0};
};

}  // namespace zodazador::test
