// Login entries of the tray.

#include "platform/src/autostart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/support/temp_dir.hpp"

namespace zodazador::platform::autostart {
namespace {

using ::testing::HasSubstr;

TEST(Autostart, ExecLineQuotesThePath) {
  struct Case {
    std::string path;
    std::string exec;
  };
  const Case cases[] = {
      {"/opt/zodazador/zodazador", "Exec=\"/opt/zodazador/zodazador\"\n"},
      {"/home/a b/zz", "Exec=\"/home/a b/zz\"\n"},
      {"/x/a\"b$c`d", "Exec=\"/x/a\\\\\"b\\\\$c\\\\`d\"\n"},
      {"/x/a\\b", "Exec=\"/x/a\\\\\\\\b\"\n"},
      {"/x/100%", "Exec=\"/x/100%%\"\n"},
  };
  for (const Case& c : cases) {
    auto e = format_entry(c.path);
    ASSERT_TRUE(e) << c.path;
    EXPECT_THAT(*e, HasSubstr("\n" + c.exec)) << c.path;
    EXPECT_THAT(*e, HasSubstr("\nName=ZODAZador Tray\n"));
  }
  // A line end in the path would add keys of its own.
  auto bad = format_entry("/x/a\nHidden=true");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(), HasSubstr("holds a control character"));
}

TEST(Autostart, WriteAndRemoveInTheUsersFolder) {
  test::TempDir tmp;
  const char* home = getenv("HOME");
  std::string old_home = home ? home : "";
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  auto dir = user_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "config" / "autostart");
  ASSERT_TRUE(set_run_value());
  std::string text = test::get_file(*dir / "zodazador-tray.desktop");
  EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\n"));
  EXPECT_FALSE(std::filesystem::exists(*dir / "zodazador-tray.desktop.tmp"));
  ASSERT_TRUE(remove_run_value());
  EXPECT_FALSE(std::filesystem::exists(*dir / "zodazador-tray.desktop"));
  // Removing what is not there succeeds.
  EXPECT_TRUE(remove_run_value());

  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", (tmp / "home").c_str(), 1);
  dir = user_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "home" / ".config" / "autostart");
  unsetenv("XDG_CONFIG_HOME");
  if (home) {
    setenv("HOME", old_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace zodazador::platform::autostart
