#pragma once
// How many log lines one account may cause with connections that carry no request to the end:
// connections lost before or after their request line, refusals, "busy" answers and cut-offs.
// Each costs the account nothing, so without a bound a local account could push the file log's
// history out in seconds. Lines over the bound are held back and counted; the account's next
// line that is written carries that count.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/src/time.hpp"
#include "platform/src/ids.hpp"

namespace zodazador::link_pipe {

// Lines per account and minute: enough to see what a person's tray or console did, while a
// flood adds at most about 1.5 KB a minute per account.
inline constexpr uint64_t kLinesPerMinute = 10;

class LogBudget {
 public:
  // `clock` moves the minutes (its monotonic time).
  LogBudget(uint64_t per_minute, std::shared_ptr<Clock> clock);

  // None when a line about `uid` is to be held back now (it is counted); otherwise how many were
  // held back since the account's last written line, to be logged with this one.
  std::optional<uint64_t> take(uid_t uid);

 private:
  struct Account {
    std::chrono::steady_clock::time_point window_start;
    uint64_t written = 0;
    uint64_t held_back = 0;
  };

  uint64_t per_minute_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::map<uid_t, Account> accounts_;
};

}  // namespace zodazador::link_pipe
