#pragma once
// Waiting for something another process or thread does, under a deadline.

#include <chrono>
#include <functional>
#include <thread>

#include "testing/support/time_scale.hpp"

namespace zodazador::test {

// Checks `done` every 50 ms until it holds (true) or `deadline`, scaled for this machine
// (time_scale.hpp), has passed (false).
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds deadline = kWaitLimit) {
  deadline = scaled(deadline);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace zodazador::test
