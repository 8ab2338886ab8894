#include "base/src/text.hpp"

#include <gtest/gtest.h>

namespace zodazador {
namespace {

TEST(Utf8, ValidityFollowsWellFormedSequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},              // U+00E9
      {"\xe2\x82\xac", true},          // U+20AC
      {"\xed\x9f\xbf", true},          // U+D7FF, last before the surrogates
      {"\xee\x80\x80", true},          // U+E000, first after them
      {"\xf0\x9d\x84\x9e", true},      // U+1D11E
      {"\xf4\x8f\xbf\xbf", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xc0\xaf", false},             // overlong '/'
      {"\xc1\xbf", false},             // overlong
      {"\xe0\x80\xaf", false},         // overlong '/'
      {"\xe0\x9f\xbf", false},         // overlong U+07FF
      {"\xf0\x8f\xbf\xbf", false},     // overlong U+FFFF
      {"\xed\xa0\x80", false},         // U+D800
      {"\xed\xbf\xbf", false},         // U+DFFF
      {"\xf4\x90\x80\x80", false},     // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},   // lone continuation
      {"a\xc3", false},  // truncated at the end
      {"\xe2\x82", false},
      {"\xe2\x82z", false},
      {"\xf0\x9d\x84", false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(utf8::is_valid(text), valid) << testing::PrintToString(text);
    EXPECT_EQ(utf8::decode(text).has_value(), valid) << testing::PrintToString(text);
    EXPECT_EQ(utf8::repair(text) == text, valid) << testing::PrintToString(text);
  }
}

TEST(Utf8, DecodesAndEncodes) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e";
  EXPECT_EQ(utf8::decode(text).value(), U"a\u00e9\u20ac\U0001D11E");
  EXPECT_EQ(utf8::decode("ab\xff").error().to_string(), "invalid utf-8 at byte 2");
  std::string out;
  for (char32_t cp : {U'a', U'\u00e9', U'\u20ac', U'\U0001D11E'}) utf8::encode(cp, out);
  EXPECT_EQ(out, text);
  out.clear();
  utf8::encode(0xD800, out);
  utf8::encode(0x110000, out);
  EXPECT_EQ(out, "\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(Utf8, CountsAndTruncatesByCodePoint) {
  const std::string text = "a\xe2\x82\xac\xf0\x9d\x84\x9e";  // 3 code points, 8 bytes
  EXPECT_EQ(utf8::count(text), 3u);
  EXPECT_EQ(utf8::count(""), 0u);
  EXPECT_EQ(utf8::truncate(text, 0), "");
  EXPECT_EQ(utf8::truncate(text, 1), "a");
  EXPECT_EQ(utf8::truncate(text, 2), "a\xe2\x82\xac");
  EXPECT_EQ(utf8::truncate(text, 3), text);
  EXPECT_EQ(utf8::truncate(text, 99), text);
}

TEST(Utf8, RepairReplacesMaximalSubparts) {
  // The example of the Unicode standard (table 3-8): one U+FFFD per maximal subpart.
  EXPECT_EQ(utf8::repair("\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64"),
            "a\ufffd\ufffd\ufffdb\ufffdc\ufffd\ufffdd");
  // A surrogate's lead byte has no valid continuation: three replacements.
  EXPECT_EQ(utf8::repair("\xed\xa0\x80"), "\ufffd\ufffd\ufffd");
  EXPECT_EQ(utf8::repair("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp : white)
    EXPECT_TRUE(text::is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
  const char32_t other[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F,
                            0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A, 0x2060, 0xFEFF, 0x3001};
  for (char32_t cp : other)
    EXPECT_FALSE(text::is_white_space(cp)) << std::hex << static_cast<uint32_t>(cp);
}

TEST(Text, TrimsWhiteSpaceAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t abc \r\n", "abc"},
      {"\u00a0x\u3000", "x"},
      {"\u2028\u205f x y \u200a\u2000", "x y"},
      {"\u0085 42\u202f", "42"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\ufeffx", "\ufeffx"},
      {" \t\u3000", ""},
      {"", ""},
      {"\xff x \xe2\x80", "\xff x \xe2\x80"},  // invalid bytes stop the trim
      {" \xe2\x80\xa8", ""},                   // U+2028 at the very end
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(text::trim(in), out) << testing::PrintToString(in);
  }
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_EQ(text::ascii_lower("AbC-Z@[\xc3\x84]"), "abc-z@[\xc3\x84]");
  EXPECT_TRUE(text::iequals_ascii("Hello", "hELLO"));
  EXPECT_TRUE(text::iequals_ascii("", ""));
  EXPECT_FALSE(text::iequals_ascii("a", "b"));
  EXPECT_FALSE(text::iequals_ascii("ab", "a"));
  EXPECT_FALSE(text::iequals_ascii("\xc3\xa4", "\xc3\x84"));  // only ASCII folds
  EXPECT_FALSE(text::iequals_ascii("@", "`"));
}

}  // namespace
}  // namespace zodazador
