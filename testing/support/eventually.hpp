#pragma once
// Waiting for something another process or thread does, under a deadline.

#include <chrono>
#include <functional>
#include <thread>

namespace zodazador::test {

// Checks `done` every 50 ms until it holds (true) or `deadline` has passed (false).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace zodazador::test
