#pragma once
// Wall-clock and monotonic time, and the one text form in which the system shows a moment.
//
// Moments travel as Unix seconds in a uint64_t; a clock that reads before 1970 gives 0 rather
// than a huge unsigned number. Everything that waits or stamps takes a Clock so that tests can
// drive time by hand.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/src/mutex.hpp"

namespace zodazador {

namespace time {

// Whole seconds since 1970-01-01T00:00:00Z; 0 for any moment before it.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);
// A file's time (when it was last written) as Unix seconds.
uint64_t unix_seconds(std::filesystem::file_time_type t);
uint64_t unix_now();

// "2026-03-01T08:15:02.123456Z": like supervisor::utc_text with six fractional digits
// (`micros` is taken modulo one million).
std::string utc_text_micros(uint64_t unix_seconds, uint32_t micros);

}  // namespace time

namespace supervisor {

// "2026-12-13T08:12:28Z" in the proleptic Gregorian calendar. The form is fixed width, so a
// moment past 9999-12-31T23:59:59Z shows as that last representable second.
std::string utc_text(uint64_t unix_seconds);

}  // namespace supervisor

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t unix_now() = 0;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;

  // For threads that wait: blocks on `cv` (whose `mu` the caller holds) until this clock's
  // monotonic time reaches `deadline` or `cv` is notified. It may return before either, so the
  // caller looks at the time again. A clock moved by hand cannot wake the thread when it is
  // moved: the thread looks at it again every millisecond.
  virtual void wait_until(CondVar& cv, Mutex& mu, std::chrono::steady_clock::time_point deadline)
      ZZ_REQUIRES(mu);
};

class SystemClock final : public Clock {
 public:
  uint64_t unix_now() override;
  std::chrono::steady_clock::time_point monotonic_now() override;
  void wait_until(CondVar& cv, Mutex& mu, std::chrono::steady_clock::time_point deadline) override
      ZZ_REQUIRES(mu);
};

// A clock that moves only when told to; safe to read and move from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t unix_start = 1'700'000'000);

  uint64_t unix_now() override;
  std::chrono::steady_clock::time_point monotonic_now() override;

  // Sets the wall clock alone (a clock step); monotonic time does not jump with it.
  void set_unix(uint64_t unix_seconds);
  // Moves both clocks forward by `d`; sub-second steps add up on the wall clock too.
  void advance(std::chrono::nanoseconds d);

 private:
  Mutex mutex_;
  uint64_t wall_seconds_ ZZ_GUARDED_BY(mutex_);                  // since 1970
  std::chrono::nanoseconds wall_frac_ ZZ_GUARDED_BY(mutex_){0};  // below one second
  std::chrono::steady_clock::time_point mono_ ZZ_GUARDED_BY(mutex_);
};

}  // namespace zodazador
