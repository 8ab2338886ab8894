/*
 * Tests the time helpers: RFC 3339 text to Unix seconds, age text relative to a given now, and
 * time of day shifted by a local offset.
 */
#include "tray/src/core/view/time.hpp"

#include <gtest/gtest.h>

#include "tray/src/core/model/moment.hpp"
#include "tray/src/core/model/snapshot.hpp"

namespace zodazador::view {
namespace {

constexpr uint64_t kMarch1Noon = 1772366400;  // 2026-03-01T12:00:00Z

TEST(Rfc3339, Parses) {
  // Offsets are subtracted to reach UTC, so 14:00+02:00 and 10:30-01:30 both mean 12:00Z.
  // Lowercase t or z, a space separator, fractions and surrounding whitespace are accepted. A
  // missing zone, an offset without a colon, an empty fraction and times before 1970 are refused.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"2026-03-01T12:00:00Z", kMarch1Noon},
      {"2026-03-01t12:00:00.123456Z", kMarch1Noon},
      {"2026-03-01 14:00:00+02:00", kMarch1Noon},
      {"2026-03-01T10:30:00-01:30", kMarch1Noon},
      {" 2026-03-01T12:00:00z\n", kMarch1Noon},
      {"2026-02-30T00:00:00Z", 1772409600},  // counts on to 2026-03-02
      {"1970-01-01T00:00:00Z", 0},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00", std::nullopt},
      {"2026-03-01T12:00:00.Z", std::nullopt},
      {"2026-03-01T12:00:00+0200", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"2026-03-01T12:0a:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (auto [text, want] : cases) EXPECT_EQ(model::parse_rfc3339(text), want) << text;
}

TEST(RelativeTime, Ages) {
  // Under 60 s reads "Just now", and then whole minutes, hours or days rounded down, so 3599 s is
  // "59 min ago". A time in the future also reads "Just now".
  const std::pair<std::optional<uint64_t>, const char*> cases[] = {
      {std::nullopt, "Never"},          {kMarch1Noon - 59, "Just now"},
      {kMarch1Noon - 60, "1 min ago"},  {kMarch1Noon - 3599, "59 min ago"},
      {kMarch1Noon - 3600, "1 h ago"},  {kMarch1Noon - 86399, "23 h ago"},
      {kMarch1Noon - 86400, "1 d ago"}, {kMarch1Noon + 10, "Just now"},
  };
  for (auto [then, want] : cases) {
    EXPECT_EQ(relative_time(app::Lang::En, then, kMarch1Noon), want);
  }
}

TEST(TimeOfDay, LocalOffsetAndFallbacks) {
  // The offset in seconds is added: 12:05 + 3600 gives 13:05, and 00:05 - 3600 wraps to 23:05.
  EXPECT_EQ(model::time_of_day("2026-03-01T12:05:09Z", 3600), "13:05");
  EXPECT_EQ(model::time_of_day("2026-03-01T00:05:09Z", -3600), "23:05");
  // Without a zone the text is not parsed, and HH:MM is taken as written. Text with no time in it
  // comes back unchanged.
  EXPECT_EQ(model::time_of_day("2026-03-01T07:30", 3600), "07:30");
  EXPECT_EQ(model::time_of_day("yesterday", 3600), "yesterday");
  EXPECT_EQ(model::time_of_day("", 0), "");
  // Not a real date: the fallback takes the time as written.
  EXPECT_EQ(model::time_of_day("2026-02-30T08:15:00Z", 3600), "08:15");
}

}  // namespace
}  // namespace zodazador::view
