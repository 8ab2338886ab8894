// A binding's mode and its two texts.

#include <gtest/gtest.h>

#include "agent/src/files/mode.hpp"

namespace zodazador::files {
namespace {

TEST(BindingMode, ReadsExactlyItsTwoTextsAndWritesThemBack) {
  struct Case {
    std::string_view text;
    std::optional<BindingMode> mode;
  };
  // Only the two exact lower-case texts parse. A different case, a space before or after, a typo,
  // the empty text and a trailing NUL (the five-byte view keeps it) all give nullopt.
  const Case cases[] = {
      {"self", BindingMode::Self}, {"gateway", BindingMode::Gateway},
      {"Gateway", std::nullopt},   {"gateway ", std::nullopt},
      {" self", std::nullopt},     {"", std::nullopt},
      {"gatewy", std::nullopt},    {std::string_view("self\0", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_mode(c.text), c.mode) << "'" << c.text << "'";
    if (c.mode) {
      EXPECT_EQ(mode_text(*c.mode), c.text);
    }
  }
  // An absent mode has no text.
  EXPECT_EQ(mode_text(std::optional<BindingMode>()), std::nullopt);
}

}  // namespace
}  // namespace zodazador::files
