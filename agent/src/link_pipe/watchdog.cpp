/*
 * Runs one thread, started in the constructor and joined by the destructor, that waits until
 * armed, then sleeps on the clock until the deadline and runs the expiry action under the mutex.
 * The public methods change the shared fields under that mutex and notify the thread, which
 * rereads the deadline each time it wakes.
 */
#include "agent/src/link_pipe/watchdog.hpp"

namespace zodazador::link_pipe {

Watchdog::Watchdog(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  thread_ = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
  {
    MutexLock lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Watchdog::arm(TimePoint deadline, std::function<void()> on_expiry) {
  {
    MutexLock lock(mutex_);
    deadline_ = deadline;
    on_expiry_ = std::move(on_expiry);
    armed_ = true;
    fired_ = false;
  }
  cv_.notify_all();
}

void Watchdog::set_deadline(TimePoint deadline) {
  {
    MutexLock lock(mutex_);
    deadline_ = deadline;
  }
  cv_.notify_all();
}

bool Watchdog::disarm() {
  MutexLock lock(mutex_);
  armed_ = false;
  on_expiry_ = nullptr;
  return fired_;
}

void Watchdog::run() {
  MutexLock lock(mutex_);
  while (!quit_) {
    // After firing, the thread waits until a new arm() clears fired_, so the action runs at most
    // once per arming; disarm() leaves fired_ set so it can report it.
    if (!armed_ || fired_) {
      cv_.wait(mutex_);
    } else if (clock_->monotonic_now() >= deadline_) {
      fired_ = true;
      // Under the lock, so that disarm() cannot return while the connection is being cut.
      on_expiry_();
    } else {
      clock_->wait_until(cv_, mutex_, deadline_);
    }
  }
}

}  // namespace zodazador::link_pipe
