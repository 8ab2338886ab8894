#include "agent/src/link_pipe/log_budget.hpp"

#include <iterator>

namespace zodazador::link_pipe {

LogBudget::LogBudget(uint64_t per_minute, std::shared_ptr<Clock> clock)
    : per_minute_(per_minute), clock_(std::move(clock)) {}

std::optional<uint64_t> LogBudget::take(uid_t uid) {
  constexpr std::chrono::minutes kWindow{1};
  const auto now = clock_->monotonic_now();
  std::lock_guard lock(mutex_);
  // Accounts whose minute is over and that owe no count are forgotten, so the map holds only
  // those heard from in the last minute.
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    bool idle = now - it->second.window_start >= kWindow && it->second.held_back == 0;
    it = idle && it->first != uid ? accounts_.erase(it) : std::next(it);
  }
  Account& a = accounts_.try_emplace(uid, Account{now, 0, 0}).first->second;
  if (now - a.window_start >= kWindow) {
    a.window_start = now;
    a.written = 0;
  }
  if (a.written >= per_minute_) {
    ++a.held_back;
    return std::nullopt;
  }
  ++a.written;
  uint64_t held = a.held_back;
  a.held_back = 0;
  return held;
}

}  // namespace zodazador::link_pipe
