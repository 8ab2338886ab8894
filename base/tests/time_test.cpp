#include "base/src/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace zodazador {
namespace {

using namespace std::chrono_literals;

TEST(UtcText, Table) {
  struct Case {
    uint64_t secs;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {4107542399, "2100-02-28T23:59:59Z"},  // 2100 is not a leap year
      {4107542400, "2100-03-01T00:00:00Z"},
      {1797149548, "2026-12-13T08:12:28Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      // Past the last four-digit year the text stays fixed width instead of growing a digit.
      {253402300800, "9999-12-31T23:59:59Z"},
      {std::numeric_limits<uint64_t>::max(), "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(supervisor::utc_text(c.secs), c.text) << c.secs;
}

TEST(UtcText, Micros) {
  EXPECT_EQ(time::utc_text_micros(1772352902, 123456), "2026-03-01T08:15:02.123456Z");
  EXPECT_EQ(time::utc_text_micros(0, 7), "1970-01-01T00:00:00.000007Z");
}

TEST(UnixSeconds, BeforeEpochIsZero) {
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(time::unix_seconds(epoch), 0u);
  EXPECT_EQ(time::unix_seconds(epoch - 1s), 0u);
  EXPECT_EQ(time::unix_seconds(epoch - 500ms), 0u);
  EXPECT_EQ(time::unix_seconds(epoch - std::chrono::hours(24 * 365 * 50)), 0u);
  EXPECT_EQ(time::unix_seconds(epoch + 1999ms), 1u);
  EXPECT_GT(time::unix_now(), 1'600'000'000u);
}

TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(1000);
  const auto mono0 = clock.monotonic_now();
  EXPECT_EQ(clock.unix_now(), 1000u);

  clock.advance(400ms);
  clock.advance(700ms);  // the fractions add up to a second
  EXPECT_EQ(clock.unix_now(), 1001u);
  EXPECT_EQ(clock.monotonic_now() - mono0, 1100ms);

  clock.advance(-5s);  // ignored: monotonic time never runs backwards
  EXPECT_EQ(clock.monotonic_now() - mono0, 1100ms);

  clock.set_unix(5);  // a wall-clock step leaves monotonic time alone
  EXPECT_EQ(clock.unix_now(), 5u);
  EXPECT_EQ(clock.monotonic_now() - mono0, 1100ms);
}

TEST(ManualClock, AdvancesFromManyThreads) {
  ManualClock clock(0);
  const auto mono0 = clock.monotonic_now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) clock.advance(250ms);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clock.unix_now(), 1000u);
  EXPECT_EQ(clock.monotonic_now() - mono0, 1000s);
}

}  // namespace
}  // namespace zodazador
