#pragma once
// How many log lines connections that carry no request to the end may cause: connections lost
// before or after their request line, refusals, "busy" answers and cut-offs. Each costs its
// account nothing, and one person may reach the service as many accounts (the subordinate ids of
// containers), so without a bound local accounts could push the file log's history out in
// seconds. There are two bounds: one per account and one for all accounts together. A line over
// its account's bound is counted for that account, and the account's next written line carries
// the count; a line over the bound of all is counted for all, and the next written line, whoever
// it is about, carries that count.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/src/mutex.hpp"
#include "base/src/time.hpp"
#include "platform/src/ids.hpp"

namespace zodazador::link_pipe {

// Lines per account and minute: enough to see what a person's tray or console did, while a
// flood adds at most about 1.5 KB a minute per account.
inline constexpr uint64_t kLinesPerMinute = 10;
// Lines per minute for all accounts together: at most about 8 KB a minute, so that a flood from
// any number of accounts takes more than 8 hours to turn over the 4 MiB that the file log keeps.
inline constexpr uint64_t kLinesPerMinuteAll = 30;

class LogBudget {
 public:
  // `clock` moves the minutes (its monotonic time).
  LogBudget(uint64_t per_minute, uint64_t per_minute_all, std::shared_ptr<Clock> clock);

  // What was held back before a line that is written.
  struct HeldBack {
    uint64_t own = 0;  // about this account, since its last written line
    uint64_t all = 0;  // over the bound of all accounts, since the last written line
  };

  // None when a line about `uid` is to be held back now (it is counted); otherwise the counts to
  // be logged with this line.
  std::optional<HeldBack> take(uid_t uid);

 private:
  struct Account {
    std::chrono::steady_clock::time_point window_start;
    uint64_t written = 0;
    uint64_t held_back = 0;
  };

  uint64_t per_minute_;
  uint64_t per_minute_all_;
  std::shared_ptr<Clock> clock_;
  Mutex mutex_;
  // Only accounts with a line written in their current minute, or with a count owed, have an
  // entry; a line held back by the bound of all makes none, so the map grows by at most
  // `per_minute_all` entries a minute however many accounts call.
  std::map<uid_t, Account> accounts_ ZZ_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point all_window_start_ ZZ_GUARDED_BY(mutex_);
  uint64_t all_written_ ZZ_GUARDED_BY(mutex_) = 0;
  uint64_t all_held_back_ ZZ_GUARDED_BY(mutex_) = 0;
};

}  // namespace zodazador::link_pipe
