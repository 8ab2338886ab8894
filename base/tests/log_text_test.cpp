/*
 * Tests sanitize_log_text, which returns clean input untouched and otherwise a copy with one
 * replacement character for each unsafe code point or ill-formed UTF-8 part. Also tests
 * find_unsafe_char, which reports the byte span of the next such part, the in-place form, and
 * terminal_text. terminal_text also limits output by code points and says how many bytes were left
 * out.
 */
#include "base/src/log_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/src/text.hpp"

namespace zodazador::log {
namespace {

const std::string kReplacementChar = "\xEF\xBF\xBD";

// Appends the UTF-8 bytes of one code point, so the ranges below can be written as numbers.
std::string encoded(char32_t c) {
  std::string out;
  utf8::encode(c, out);
  return out;
}

std::string clean(std::string_view s) { return sanitize_log_text(s).to_string(); }

// A clean result is a view of the input, with the input's own data pointer. Tabs, well-formed
// multi-byte text and an empty view all count as clean.
TEST(SanitizeLogText, CleanTextIsNotCopied) {
  for (std::string_view text :
       {std::string_view("device-7 at 10.0.0.2:443"), std::string_view("tab\tstays"),
        std::string_view("\xC3\xA9t\xC3\xA9"), std::string_view("\xF0\x9F\x98\x80 \xE2\x80\x90"),
        std::string_view()}) {
    auto out = sanitize_log_text(text);
    EXPECT_FALSE(out.is_copy()) << text;
    EXPECT_EQ(out.view().data(), text.data());
    EXPECT_EQ(out.view(), text);
  }
}

// Each code point sits between "a" and "b", which shows that a replacement never swallows its
// neighbours.
TEST(SanitizeLogText, EachUnsafeRangeAndItsNeighbours) {
  // The edges of every unsafe range, and the safe code points just beside them.
  const char32_t unsafe[] = {0x00,   0x08,   0x0A,   0x0D,   0x1B,   0x1F,   0x7F,
                             0x80,   0x85,   0x9F,   0x200E, 0x200F, 0x2028, 0x2029,
                             0x202A, 0x202E, 0x2066, 0x2067, 0x2069, 0x061C};
  const char32_t safe[] = {0x09,   0x20,   0x7E,   0xA0,   0x200D, 0x2010, 0x2027,  0x202F,
                           0x2060, 0x2065, 0x206A, 0x061B, 0x061D, 0xFFFD, 0x1F600, 0x10FFFF};
  for (char32_t c : unsafe) {
    EXPECT_EQ(clean("a" + encoded(c) + "b"), "a" + kReplacementChar + "b") << std::hex << uint32_t(c);
  }
  for (char32_t c : safe) {
    const std::string text = "a" + encoded(c) + "b";
    EXPECT_EQ(clean(text), text) << std::hex << uint32_t(c);
  }
}

TEST(SanitizeLogText, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string F = kReplacementChar;
  // A truncated sequence becomes one replacement. When the lead byte cannot start any valid
  // sequence (overlong, surrogate, beyond range), each of its bytes becomes one.
  const Case cases[] = {
      {"", ""},
      {"line\nfeed\rreturn", "line" + F + "feed" + F + "return"},
      {"evil\xE2\x80\xAEtxt.exe", "evil" + F + "txt.exe"},
      {"\n\r\x7F\xE2\x80\xAE", F + F + F + F},  // only unsafe characters: one each
      {"\x1B[31mred", F + "[31mred"},
      // Invalid UTF-8: each maximal ill-formed part becomes one replacement character.
      {"a\xFF"
       "b",
       "a" + F + "b"},
      {"\xC3", F},                          // cut off at the end
      {"\xE2\x80", F},                      // cut off after two of three bytes
      {"\xE2\x80x", F + "x"},               // interrupted by ASCII
      {"\xC0\xAF", F + F},                  // overlong '/'
      {"\xED\xA0\x80", F + F + F},          // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", F + F + F + F},  // beyond U+10FFFF
      {"\xF0\x9F\x98", F},                  // a cut emoji
      {"\x80\x80", F + F},                  // stray continuation bytes
      {"ok \xF0\x9F\x98\x80\n", "ok \xF0\x9F\x98\x80" + F},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << testing::PrintToString(c.in);
}

// Spans are half-open byte ranges: [2,5) for the three-byte character, [7,8) for the line feed and
// [8,10) for the cut tail. Passing an end back as the start resumes the search.
TEST(FindUnsafeChar, ReportsTheSpanAndResumes) {
  const std::string text =
      "ab\xE2\x80\xAE"
      "cd\n\xE2\x80";
  EXPECT_EQ(find_unsafe_char(text), (UnsafeChar{2, 5}));
  EXPECT_EQ(find_unsafe_char(text, 5), (UnsafeChar{7, 8}));
  EXPECT_EQ(find_unsafe_char(text, 8), (UnsafeChar{8, 10}));
  EXPECT_EQ(find_unsafe_char(text, 10), std::nullopt);
  EXPECT_EQ(find_unsafe_char("plain"), std::nullopt);
}

TEST(SanitizeLogText, InPlaceLeavesCleanTextAlone) {
  std::string text = "plain text, long enough to live on the heap";
  const char* before = text.data();
  sanitize_log_text_in_place(text);
  EXPECT_EQ(text.data(), before);

  text = "two\nlines";
  sanitize_log_text_in_place(text);
  EXPECT_EQ(text, "two" + kReplacementChar + "lines");
}

// The limit counts code points, so a limit of 2 keeps two two-byte characters whole. The ellipsis
// is then followed by the count of input bytes left out.
TEST(TerminalText, ControlsBecomeVisibleAndLengthIsBounded) {
  const std::string F = kReplacementChar;
  struct Case {
    std::string in;
    size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"Office PC", 9, "Office PC"},
      {"", 0, ""},
      // Screen clear, window title and a forged line stay on the one line, visibly.
      {"\x1B[2J\x1B]0;title\x07 ok\nFAKE: Linked", 100,
       F + "[2J" + F + "]0;title" + F + " ok" + F + "FAKE: Linked"},
      {"abcdef", 4, "abcd\u2026 [2 more bytes]"},
      // Counted in code points, and never cut inside one.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\u2026 [2 more bytes]"},
      {"ab\ncd", 3, "ab" + F + "\u2026 [2 more bytes]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_text(c.in, c.limit), c.out) << testing::PrintToString(c.in);
  }

  std::string huge = "\x1B[2J" + std::string(300 * 1024, 'x') + "\nFAKE";
  std::string shown = terminal_text(huge);
  // The escape byte becomes one replacement character, so the limit's code points are that, "[2J"
  // and x's. Each kept input character is one byte, so the count left out is huge.size() minus the
  // limit.
  EXPECT_EQ(shown, F + "[2J" + std::string(kTerminalTextLimit - 4, 'x') + "\u2026 [" +
                       std::to_string(huge.size() - kTerminalTextLimit) + " more bytes]");
}

}  // namespace
}  // namespace zodazador::log
