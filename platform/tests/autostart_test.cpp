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
  // Each path comes out double-quoted. In the file a quote, dollar or backquote gets two
  // backslashes before it, a backslash becomes four, and a percent sign is doubled; in this source
  // every one of those backslashes is written twice again.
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
    // The leading line end checks that Exec starts a line of its own.
    EXPECT_THAT(*e, HasSubstr("\n" + c.exec)) << c.path;
    EXPECT_THAT(*e, HasSubstr("\nName=ZODAZador Tray\n"));
  }
  // A line end in the path would add keys of its own.
  auto bad = format_entry("/x/a\nHidden=true");
  // The refusal comes back as an error value, and no entry text is produced.
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(), HasSubstr("holds a control character"));
}

TEST(Autostart, WriteAndRemoveInTheUsersFolder) {
  test::TempDir tmp;
  const char* home = getenv("HOME");
  std::string old_home = home ? home : "";
  // An absolute XDG_CONFIG_HOME is used as given, with autostart appended.
  setenv("XDG_CONFIG_HOME", (tmp / "config").c_str(), 1);
  auto dir = user_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "config" / "autostart");
  ASSERT_TRUE(set_run_value());
  std::string text = test::get_file(*dir / "zodazador-tray.desktop");
  EXPECT_THAT(text, ::testing::StartsWith("[Desktop Entry]\nType=Application\n"));
  // No temporary file is left beside the entry once it is written.
  EXPECT_FALSE(std::filesystem::exists(*dir / "zodazador-tray.desktop.tmp"));
  ASSERT_TRUE(remove_run_value());
  EXPECT_FALSE(std::filesystem::exists(*dir / "zodazador-tray.desktop"));
  // Removing what is not there succeeds.
  EXPECT_TRUE(remove_run_value());

  // A relative XDG_CONFIG_HOME is passed over, so the folder falls back to HOME/.config/autostart.
  setenv("XDG_CONFIG_HOME", "relative", 1);
  setenv("HOME", (tmp / "home").c_str(), 1);
  dir = user_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, tmp / "home" / ".config" / "autostart");
  unsetenv("XDG_CONFIG_HOME");
  // HOME is put back as it was, or unset if it had no value, so later tests see the same
  // environment.
  if (home) {
    setenv("HOME", old_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

TEST(Autostart, EntriesReadBackToTheirProgram) {
  test::TempDir tmp;
  // Each path that format_entry accepts is written and read back, and exec_program must undo the
  // quoting to give exactly that path.
  for (std::string path : {"/opt/zodazador/zodazador", "/home/a b/zz", "/x/a\"b$c`d", "/x/a\\b",
                           "/x/100%", "/x/tab\there"}) {
    if (path.find('\t') != std::string::npos) {
      // A control character is refused on writing; the reader still undoes "\t".
      test::put_file(tmp / "zodazador-tray.desktop", "[Desktop Entry]\nExec=\"/x/tab\\there\"\n");
    } else {
      ASSERT_TRUE(write_entry(tmp.path(), path)) << path;
    }
    auto entry = read_entry(tmp.path());
    ASSERT_TRUE(entry) << path;
    EXPECT_FALSE(entry->hidden);
    EXPECT_EQ(exec_program(entry->exec), path);
  }
  struct Case {
    std::string exec, program;
  };
  // exec_program trims the blanks around a quoted path, takes the first word of an unquoted Exec,
  // turns a doubled percent back into one, and gives empty for empty.
  const Case cases[] = {
      {"  \"/opt/zz\"  ", "/opt/zz"},
      {"/opt/zz --tray", "/opt/zz"},
      {"/opt/100%%", "/opt/100%"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(exec_program(c.exec), c.program) << c.exec;

  // Keys of other groups, comments and blanks around "=" are read as desktop entries are.
  test::put_file(tmp / "zodazador-tray.desktop",
                 "# note\nExec=/not/this\n[Desktop Entry]\nExec = /opt/zz\nHidden = true\n"
                 "[Desktop Action x]\nExec=/not/this/either\n");
  // Only keys in the [Desktop Entry] group count: the Exec before the group and the one under
  // [Desktop Action x] are ignored.
  auto entry = read_entry(tmp.path());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->exec, "/opt/zz");
  EXPECT_TRUE(entry->hidden);
  // A folder that holds no entry gives no entry.
  EXPECT_FALSE(read_entry(tmp / "none"));
}

TEST(Autostart, OptOutIsNotRemovedAsAnEntry) {
  test::TempDir tmp;
  // write_hidden_entry writes an entry that carries Hidden=true, the opt-out.
  ASSERT_TRUE(write_hidden_entry(tmp / "a"));
  auto entry = read_entry(tmp / "a");
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->hidden);
  EXPECT_THAT(test::get_file(tmp / "a" / "zodazador-tray.desktop"),
              HasSubstr("\nName=ZODAZador Tray\nHidden=true\n"));
  // remove_visible_entry succeeds on a hidden entry but leaves the file in place.
  ASSERT_TRUE(remove_visible_entry(tmp / "a"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "a" / "zodazador-tray.desktop"));

  ASSERT_TRUE(write_entry(tmp / "a", "/opt/zz"));
  // A visible entry is removed, and removing again when nothing is there still succeeds.
  ASSERT_TRUE(remove_visible_entry(tmp / "a"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "a" / "zodazador-tray.desktop"));
  EXPECT_TRUE(remove_visible_entry(tmp / "a"));
}

}  // namespace
}  // namespace zodazador::platform::autostart
