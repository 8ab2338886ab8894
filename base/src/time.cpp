/*
 * Turns Unix seconds into fixed-width UTC text and implements the clocks. civil is shared by both
 * text forms and clamps its input so the year never exceeds four digits. SystemClock reads the
 * real clocks and blocks on the condition variable itself. ManualClock keeps wall and monotonic
 * time under one mutex and moves them only through set_unix and advance; it does not override
 * wait_until, so threads waiting on it use the polling wait in Clock.
 */
#include "base/src/time.hpp"

#include <fmt/format.h>

namespace zodazador {

namespace {

// 9999-12-31T23:59:59Z, the last second a four-digit year can show.
constexpr uint64_t kLastShownSecond = 253'402'300'799;

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a proleptic Gregorian date (eras of 400 years, March-based years so
// that the leap day falls at the end of a year).
Civil civil(uint64_t unix_seconds) {
  // Clamping first keeps the year at most 9999, which the four-digit formats rely on.
  const uint64_t secs = unix_seconds > kLastShownSecond ? kLastShownSecond : unix_seconds;
  const int64_t days = static_cast<int64_t>(secs / 86400);
  const unsigned rest = static_cast<unsigned>(secs % 86400);

  // Adding 719468 days counts from 0000-03-01, and 146097 is the number of days in 400 Gregorian
  // years. Unix 0: z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving day 1, month 1 and
  // year 369 + 1600 + 1 = 1970.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February of the following
  // calendar year, hence the +1 on the year.
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return Civil{year, month, day, rest / 3600, rest / 60 % 60, rest % 60};
}

}  // namespace

namespace time {

uint64_t unix_seconds(std::filesystem::file_time_type t) {
  // file_clock has its own epoch; to_sys maps it to system time before the cast and truncation to
  // seconds.
  return unix_seconds(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(t)));
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch());
  // A negative count, a moment before 1970, clamps to 0 rather than wrapping to a huge unsigned
  // value.
  return since.count() < 0 ? 0 : static_cast<uint64_t>(since.count());
}

uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

std::string utc_text_micros(uint64_t unix_seconds, uint32_t micros) {
  const Civil c = civil(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, micros % 1'000'000);
}

}  // namespace time

namespace supervisor {

std::string utc_text(uint64_t unix_seconds) {
  const Civil c = civil(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

}  // namespace supervisor

void Clock::wait_until(CondVar& cv, Mutex& mu, std::chrono::steady_clock::time_point deadline) {
  // Returns at once when the deadline has passed; otherwise waits at most one millisecond, so a
  // hand-moved clock is noticed on the caller's next check.
  if (monotonic_now() >= deadline) return;
  cv.wait_for(mu, std::chrono::milliseconds(1));
}

uint64_t SystemClock::unix_now() { return time::unix_now(); }

std::chrono::steady_clock::time_point SystemClock::monotonic_now() {
  return std::chrono::steady_clock::now();
}

void SystemClock::wait_until(CondVar& cv, Mutex& mu,
                             std::chrono::steady_clock::time_point deadline) {
  cv.wait_until(mu, deadline);
}

ManualClock::ManualClock(uint64_t unix_start)
    : wall_seconds_(unix_start), mono_(std::chrono::steady_clock::now()) {}

uint64_t ManualClock::unix_now() {
  MutexLock lock(mutex_);
  return wall_seconds_;
}

std::chrono::steady_clock::time_point ManualClock::monotonic_now() {
  MutexLock lock(mutex_);
  return mono_;
}

void ManualClock::set_unix(uint64_t unix_seconds) {
  MutexLock lock(mutex_);
  wall_seconds_ = unix_seconds;
  // Dropping the fraction makes the next sub-second advance count from a whole second.
  wall_frac_ = std::chrono::nanoseconds(0);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;  // monotonic time never runs backwards
  MutexLock lock(mutex_);
  using std::chrono::seconds;
  // Two 600 ms advances: the first leaves 0 s and 600 ms; the second makes the fraction 1200 ms,
  // adds 1 s and keeps 200 ms.
  wall_frac_ += d % seconds(1);
  wall_seconds_ += static_cast<uint64_t>(d / seconds(1) + wall_frac_ / seconds(1));
  wall_frac_ %= seconds(1);
  // Monotonic time moves by the whole of d and is untouched by set_unix.
  mono_ += d;
}

}  // namespace zodazador
