/*
 * Decides, under one mutex, whether a line about an account is written or held back, using a
 * one-minute window per account and one for all accounts together. take drops idle accounts and
 * restarts windows whose minute is over. It checks the account's bound before the bound of all,
 * and for a written line counts it, returns both held-back counts and clears them.
 */
#include "agent/src/link_pipe/log_budget.hpp"

#include <iterator>

namespace zodazador::link_pipe {

namespace {
constexpr std::chrono::minutes kWindow{1};
}  // namespace

LogBudget::LogBudget(uint64_t per_minute, uint64_t per_minute_all, std::shared_ptr<Clock> clock)
    : per_minute_(per_minute),
      per_minute_all_(per_minute_all),
      clock_(std::move(clock)),
      all_window_start_(clock_->monotonic_now()) {}

std::optional<LogBudget::HeldBack> LogBudget::take(uid_t uid) {
  const auto now = clock_->monotonic_now();
  MutexLock lock(mutex_);
  // Accounts whose minute is over and that owe no count are forgotten, so the map holds only
  // those heard from in the last minute.
  for (auto it = accounts_.begin(); it != accounts_.end();) {
    bool idle = now - it->second.window_start >= kWindow && it->second.held_back == 0;
    it = idle && it->first != uid ? accounts_.erase(it) : std::next(it);
  }
  if (now - all_window_start_ >= kWindow) {
    all_window_start_ = now;
    all_written_ = 0;
  }
  auto found = accounts_.find(uid);
  if (found != accounts_.end()) {
    Account& a = found->second;
    if (now - a.window_start >= kWindow) {
      a.window_start = now;
      a.written = 0;
    }
    // With per_minute_ at 10, the eleventh line in one minute is held back and counted for the
    // account. An account not yet in the map has written nothing, so it skips this check.
    if (a.written >= per_minute_) {
      ++a.held_back;
      return std::nullopt;
    }
  }
  // Only reached when the account's own bound let the line pass, so a line held back there never
  // adds to all_held_back_ and makes no map entry here.
  if (all_written_ >= per_minute_all_) {
    ++all_held_back_;
    return std::nullopt;
  }
  if (found == accounts_.end()) found = accounts_.try_emplace(uid, Account{now}).first;
  Account& a = found->second;
  ++a.written;
  ++all_written_;
  HeldBack held{a.held_back, all_held_back_};
  a.held_back = 0;
  all_held_back_ = 0;
  return held;
}

}  // namespace zodazador::link_pipe
