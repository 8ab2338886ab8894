#pragma once
// Virtual time for tests: a Clock and a Sleeper that move only when told to, so that components
// run their real 5 s / 30 s / 600 s schedules without sleeping.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/src/async/sleeper.hpp"
#include "base/src/time.hpp"

namespace asio {
class io_context;
}

namespace zodazador::async {

// Safe to use from any thread. Sleepers with the same deadline wake in the order they slept.
class VirtualTime final : public Clock, public Sleeper {
 public:
  explicit VirtualTime(uint64_t unix_start = 1'700'000'000);

  uint64_t unix_now() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  // Sleeps until advance() reaches now + d; a zero or negative `d` returns at once.
  asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) override;

  // Sets the wall clock alone (a clock step); monotonic time and sleepers are untouched.
  void set_unix(uint64_t unix_seconds);

  // Moves time forward by `d`, stopping at every due sleeper's deadline, in order, to wake it.
  // Woken coroutines run whenever their executors run them (and then see the final time).
  void advance(std::chrono::steady_clock::duration d);
  // The same, but after each wake-up runs `io` (driven by the calling thread) until it has no
  // ready work, so that woken coroutines act at their own moment and may sleep again before time
  // moves on: advancing 30 s wakes a 5 s loop six times.
  void advance(std::chrono::steady_clock::duration d, asio::io_context& io);

  // How many sleepers wait.
  size_t sleepers() const;

  struct State;

 private:
  void advance(std::chrono::steady_clock::duration d, asio::io_context* io);
  std::shared_ptr<State> state_;
};

// Runs `io` on the calling thread until no handler is ready (restarting it if it had stopped).
void run_until_idle(asio::io_context& io);

}  // namespace zodazador::async
