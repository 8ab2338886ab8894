#pragma once
// Waiting for a while, injectable so that tests run long schedules in virtual time.

#include <asio/awaitable.hpp>
#include <chrono>

namespace zodazador::async {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Returns after `d` (a zero or negative `d` may return at once); a cancelled sleep leaves with
  // std::system_error(operation_aborted).
  virtual asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) = 0;
};

// Sleeps on an asio steady timer of the calling coroutine's executor.
class RealSleeper final : public Sleeper {
 public:
  asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override;
};

// A process-wide RealSleeper (it has no state).
Sleeper& real_sleeper();

}  // namespace zodazador::async
