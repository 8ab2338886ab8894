/*
 * Parses RFC 3339 timestamps into Unix seconds by fixed-position checks. parse validates the
 * 19-byte date-time prefix, skips an optional fraction, reads a Z or ±hh:mm offset, and turns the
 * date into days since 1970 with days_from_civil. The lenient and strict entry points share this
 * one path. They differ only in checking the day against its month and bounding the offset.
 */
#include "tray/src/core/model/moment.hpp"

#include "base/src/text.hpp"

namespace zodazador::model {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date (month and day may run past their ends).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // Counts years from March so a leap day falls at a year's end; for 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads n ASCII digits starting at `at`; the caller must make sure s holds at+n bytes, which
// parse's length checks do.
std::optional<int64_t> digits(std::string_view s, size_t at, size_t n) {
  int64_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int days_in_month(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The Gregorian rule: 2000 is a leap year, 1900 is not; month must already be in 1 to 12, as
  // kDays is indexed by it.
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

std::optional<uint64_t> parse(std::string_view text, bool strict) {
  std::string_view s = text::trim(text);
  // Twenty bytes is the shortest form, "YYYY-MM-DDTHH:MM:SSZ", and this minimum keeps every fixed
  // index below in range.
  if (s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2),
       hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  if (strict && *day > days_in_month(*year, *month)) return std::nullopt;
  std::string_view rest = s.substr(19);
  if (rest.starts_with('.')) {
    size_t n = 1;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    // A dot with no digit after it is rejected; the fraction's digits are skipped, never read.
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    auto oh = digits(rest, 1, 2), om = digits(rest, 4, 2);
    if (!oh || !om) return std::nullopt;
    if (strict && (*oh > 23 || *om > 59)) return std::nullopt;
    // The offset is subtracted below, so 10:00+02:00 gives 08:00 UTC.
    offset = (*oh * 3600 + *om * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  const int64_t t =
      days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  // A moment before 1970 in UTC gives none, since the result is unsigned.
  if (t < 0) return std::nullopt;
  return static_cast<uint64_t>(t);
}

}  // namespace

std::optional<uint64_t> parse_rfc3339(std::string_view text) { return parse(text, false); }
std::optional<uint64_t> parse_rfc3339_strict(std::string_view text) { return parse(text, true); }

}  // namespace zodazador::model
