#include "agent/src/link_pipe/watchdog.hpp"

namespace zodazador::link_pipe {

Watchdog::Watchdog(Clock::time_point deadline, std::function<void()> on_expiry)
    : deadline_(deadline), on_expiry_(std::move(on_expiry)) {
  thread_ = std::thread([this] { run(); });
}

void Watchdog::set_deadline(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
  }
  cv_.notify_all();
}

void Watchdog::finish() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool Watchdog::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void Watchdog::run() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (Clock::now() >= deadline_) {
      fired_ = true;
      lock.unlock();
      on_expiry_();
      return;
    }
    cv_.wait_until(lock, deadline_);
  }
}

}  // namespace zodazador::link_pipe
