// The console's answers to an enrolment's questions.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/src/main/console_asker.hpp"

namespace zodazador::main {
namespace {

class Asking : public ::testing::Test {
 protected:
  // SetUp points the Console's three stream pointers at the fixture's own string streams, so each
  // test feeds answers through `in` and compares whatever was written to `out` and `err`.
  void SetUp() override {
    console.in = &in;
    console.out = &out;
    console.err = &err;
  }
  Console console;
  std::istringstream in;
  std::ostringstream out, err;
};

// Trace: "0" and "4" fall outside 1..3 and "x" is no number, so each brings the range message and
// the prompt again; " 2 " is trimmed and accepted. The result is zero-based, so option 2 gives 1.
// The list and the prompts go to err, and out stays empty.
TEST_F(Asking, ChooseRepeatsUntilANumberInRange) {
  in.str("0\nx\n4\n 2 \n");
  ConsoleAsker asker(console, false);
  auto r = asker.choose("Pick: ", {"a", "b", "c"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(err.str(),
            "  1) a\n  2) b\n  3) c\n"
            "Pick: Enter a number from 1 to 3.\n"
            "Pick: Enter a number from 1 to 3.\n"
            "Pick: Enter a number from 1 to 3.\n"
            "Pick: ");
  EXPECT_EQ(out.str(), "");
}

// A rejected "9" is followed by a line that is not UTF-8, by the end of input, or there is no
// input at all. Each ends `choose` with an error instead of asking again.
TEST_F(Asking, ChooseEndsOnAReadFailureOrTheEndOfInput) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"9\n\xff\n", "read input: stream did not contain valid UTF-8"},
      // Asking again at the end of input would never end.
      {"9\n", "read input: unexpected end of file"},
      {"", "read input: unexpected end of file"},
  };
  for (const Case& c : cases) {
    // clear() drops the eof and fail flags left by the previous case; str() alone would leave the
    // stream failed and every later read would end at once.
    in.clear();
    in.str(c.input);
    ConsoleAsker asker(console, false);
    auto r = asker.choose("Pick: ", {"a"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Rules checked: --replace answers yes and reads nothing. On a terminal, "y" or a trimmed,
// case-insensitive "YES" is yes, and an empty line or any other word is no. Without a terminal
// nothing is asked, the answer is no and a warning names --replace and the portal.
TEST_F(Asking, ConfirmReplace) {
  enroll::TakenAgent agent{std::string(64, 'c'),   "desk", "old-pc", "linux", "1.2.0",
                           "2026-01-01T00:00:00Z", true};
  struct Case {
    std::string name;
    bool replace;
    bool terminal;
    std::string input;
    bool want;
    std::string err;
  };
  const std::string question =
      "An agent named \"desk\" already exists in this database (host old-pc, last seen "
      "2026-01-01T00:00:00Z, online). Replace it - its connections move to this computer and it "
      "is removed from the portal? [y/N] ";
  const Case cases[] = {
      {"--replace never reads", true, true, "n\n", true,
       "Replacing the agent \"desk\" (host old-pc) as --replace asks.\n"},
      {"yes", false, true, " YES \n", true, question},
      {"y", false, true, "y\n", true, question},
      {"empty is no", false, true, "\n", false, question},
      {"anything else is no", false, true, "yep\n", false, question},
      {"no terminal warns", false, false, "y\n", false,
       "warning: an agent named \"desk\" already exists in this database (host old-pc); this "
       "computer is linked beside it. Pass --replace to replace it, or remove the old one on the "
       "database's ZODAZador tab in the portal.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in.clear();
    in.str(c.input);
    // err is emptied every case because its whole text is compared.
    err.str("");
    console.in_is_terminal = c.terminal;
    ConsoleAsker asker(console, c.replace);
    auto r = asker.confirm_replace(agent);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(err.str(), c.err);
    // A read position of 0 proves that neither --replace nor the missing terminal read anything
    // from standard input.
    if (c.replace || !c.terminal) {
      EXPECT_EQ(in.tellg(), 0);
    }
  }
}

// A missing host and a missing last-seen time are shown as "unknown" and "never", and the false
// flag as "offline".
TEST_F(Asking, UnknownHostAndLastSeen) {
  console.in_is_terminal = true;
  in.str("n\n");
  ConsoleAsker asker(console, false);
  ASSERT_TRUE(asker.confirm_replace({std::string(64, 'c'), "desk", std::nullopt, std::nullopt,
                                     std::nullopt, std::nullopt, false}));
  EXPECT_THAT(err.str(), ::testing::HasSubstr("(host unknown, last seen never, offline)"));
}

// Each database is listed with its id in parentheses, and the third field is not shown. Answering
// "2" returns the zero-based index 1.
TEST_F(Asking, DatabasesAreNumberedWithTheirIds) {
  in.str("2\n");
  ConsoleAsker asker(console, false);
  auto r = asker.choose_database({{5, "Home", std::nullopt}, {9, "Shop", "o@x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(err.str(), "  1) Home (5)\n  2) Shop (9)\nDatabase [number]: ");
}

// F is the text that replaces each control byte (ESC, BEL, newline, CR), so a name from the portal
// cannot move the cursor, set a title or start a fake list line. The printable rest of the text is
// kept.
TEST_F(Asking, ThePortalsTextsStayOnTheirLine) {
  const std::string F = "\xEF\xBF\xBD";
  console.in_is_terminal = true;
  in.str("1\nn\n");
  ConsoleAsker asker(console, false);
  ASSERT_TRUE(asker.choose_database({{5, "Home\x1b]0;pwned\x07", std::nullopt}}));
  ASSERT_TRUE(asker.confirm_replace({std::string(64, 'c'), "desk\n  2) Shop (9)", "pc\x1b[2J",
                                     std::nullopt, std::nullopt, "now\r", false}));
  EXPECT_EQ(err.str(),
            "  1) Home" + F + "]0;pwned" + F +
                " (5)\n"
                "Database [number]: An agent named \"desk" +
                F + "  2) Shop (9)\" already exists in this database (host pc" + F +
                "[2J, last seen now" + F +
                ", offline). Replace it - its connections move to this computer and it is "
                "removed from the portal? [y/N] ");
}

TEST_F(Asking, SecretComesFromThePasswordReader) {
  // The password reader is swapped for a failing one. ask_secret puts "read password: " before its
  // error and does not touch `in`.
  console.read_password = [](std::string_view) -> Result<WipedText> { return fail("interrupted"); };
  ConsoleAsker asker(console, false);
  auto r = asker.ask_secret("Portal password: ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "read password: interrupted");
}

// The limit counts the newline: 1023 characters plus "\n" (1024 bytes) pass, and so do 1024
// characters ending the input. 1024 characters plus "\n" fail, even when more lines follow. Blank
// or empty input, or input that is not UTF-8, is an error. Only the first line is read, and it is
// trimmed.
TEST(CodeLine, Limits) {
  struct Case {
    std::string input;
    std::string want;  // the code, or the error
    bool ok;
  };
  const Case cases[] = {
      {std::string(1023, 'a') + "\n", std::string(1023, 'a'), true},
      {std::string(1024, 'a'), std::string(1024, 'a'), true},
      {std::string(1024, 'a') + "\n",
       "the line on standard input is too long to be a one-time code", false},
      {std::string(1030, 'a') + "\nB\n",
       "the line on standard input is too long to be a one-time code", false},
      {"  \t\n", "no code on standard input", false},
      {"", "no code on standard input", false},
      {"\xc3\x28\n", "the code on standard input is not text", false},
      {" AB-12 \nnext\n", "AB-12", true},
  };
  for (const Case& c : cases) {
    // Only the first 20 characters go into the trace, so the 1030-character inputs do not flood
    // the failure message.
    SCOPED_TRACE(c.input.substr(0, 20));
    std::istringstream in(c.input);
    auto r = read_code_line(in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->view(), c.want);
    } else {
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
}

}  // namespace
}  // namespace zodazador::main
