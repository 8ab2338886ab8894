#pragma once
// A thread that cuts a connection off when a deadline passes before the work it guards is done.
//
// One watchdog serves one instance thread for all its conversations: it is armed for each
// conversation and disarmed at its end, so a conversation costs no thread start (on a busy
// machine a new thread may take milliseconds to run, and the client's next request would find
// the old conversation still counted). The guarded thread may move the deadline: a conversation
// gets longer once its request line has arrived. Deadlines are in the monotonic time of the clock
// it is given.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/src/mutex.hpp"
#include "base/src/time.hpp"

namespace zodazador::link_pipe {

class Watchdog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit Watchdog(std::shared_ptr<zodazador::Clock> clock);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Calls `on_expiry` on the watchdog's thread when `deadline` passes before disarm().
  void arm(TimePoint deadline, std::function<void()> on_expiry);
  void set_deadline(TimePoint deadline);
  // Ends the watch. Once it returns the expiry action has run to its end or never will; true
  // when it ran.
  bool disarm();

 private:
  void run();

  std::shared_ptr<zodazador::Clock> clock_;
  Mutex mutex_;
  CondVar cv_;
  TimePoint deadline_ ZZ_GUARDED_BY(mutex_);
  std::function<void()> on_expiry_ ZZ_GUARDED_BY(mutex_);
  bool armed_ ZZ_GUARDED_BY(mutex_) = false;
  bool fired_ ZZ_GUARDED_BY(mutex_) = false;
  bool quit_ ZZ_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace zodazador::link_pipe
