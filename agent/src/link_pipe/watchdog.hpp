#pragma once
// A thread that cuts a connection off when a deadline passes before the work it guards is done.
//
// The guarded thread may move the deadline (a conversation gets longer once its request line
// has arrived) and ends the watch with finish(), which returns at once: the watchdog waits on a
// condition variable, not in sleeps, so a finished conversation never waits for a poll interval.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zodazador::link_pipe {

class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  // Calls `on_expiry` on its own thread when `deadline` passes before finish().
  Watchdog(Clock::time_point deadline, std::function<void()> on_expiry);
  ~Watchdog() { finish(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void set_deadline(Clock::time_point deadline);
  // Ends the watch and waits for the thread (and an expiry action under way) to end.
  void finish();
  // Whether the deadline passed first (meaningful after finish()).
  bool fired() const;

 private:
  void run();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool done_ = false;
  bool fired_ = false;
  std::function<void()> on_expiry_;
  std::thread thread_;
};

}  // namespace zodazador::link_pipe
