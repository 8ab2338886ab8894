// The command line: which role an argument list selects, what the parser makes of it, and the
// parser's own help, version and usage errors.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "agent/src/main/cli.hpp"
#include "agent/src/main/entry.hpp"

namespace zodazador::main {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// choose_role looks at the whole list: only the exact forms shown pick Tray or an autostart role,
// and anything else, such as extra arguments, a different case or extra bytes, goes to the
// console; --open and --reopen differ only in the second flag.
TEST(Roles, ArgumentListSelectsTheRole) {
  struct Case {
    std::vector<std::string> args;
    RoleChoice want;
  };
  const Case cases[] = {
      {{}, {Role::Tray, {false, false}}},
      {{"--tray"}, {Role::Tray, {false, false}}},
      {{"--open"}, {Role::Tray, {true, true}}},
      {{"--reopen"}, {Role::Tray, {true, false}}},
      {{"install-autostart"}, {Role::InstallAutostart, {}}},
      {{"uninstall-autostart"}, {Role::UninstallAutostart, {}}},
      {{"--tray", "status"}, {Role::Console, {}}},
      {{"install-autostart", "x"}, {Role::Console, {}}},
      {{"--OPEN"}, {Role::Console, {}}},
      {{"Install-Autostart"}, {Role::Console, {}}},
      {{"status"}, {Role::Console, {}}},
      {{"--open\xff"}, {Role::Console, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(choose_role(c.args), c.want);
  }
}

// Wraps parse_command so the tests can pass braced lists.
Parsed parse(std::vector<std::string> args) { return parse_command(args); }

// The expected variant index is the position of the command's type in Command, enroll at 0 through
// swap-app at 11, so reordering the variant changes these numbers.
TEST(Parser, CommandsAndTheirValues) {
  struct Case {
    std::vector<std::string> args;
    size_t variant;
    std::function<void(Command&)> check;
  };
  const Case cases[] = {
      {{"enroll", "--code", "AB-12", "--force"},
       0,
       [](Command& c) {
         auto& e = std::get<EnrollArgs>(c);
         ASSERT_TRUE(e.code);
         EXPECT_EQ(e.code->view(), "AB-12");
         EXPECT_TRUE(e.force);
         EXPECT_FALSE(e.login);
         EXPECT_FALSE(e.code_stdin);
       }},
      {{"enroll", "--login", "--allow", "10.0.0.0/8:22/tcp", "--allow", "10.1.0.0/16:80/*",
        "--database", "18446744073709551615", "--mode", "gateway", "--email", "a@b", "--name", "pc",
        "--replace"},
       0,
       [](Command& c) {
         auto& e = std::get<EnrollArgs>(c);
         EXPECT_TRUE(e.login);
         EXPECT_TRUE(e.replace);
         EXPECT_EQ(e.allow, (std::vector<std::string>{"10.0.0.0/8:22/tcp", "10.1.0.0/16:80/*"}));
         // The largest 64-bit value parses in full.
         EXPECT_EQ(e.database, UINT64_MAX);
         EXPECT_EQ(e.mode, "gateway");
         EXPECT_EQ(e.email, "a@b");
         EXPECT_EQ(e.name, "pc");
         EXPECT_FALSE(e.code);
       }},
      {{"enroll", "--code-stdin"},
       0,
       [](Command& c) {
         auto& e = std::get<EnrollArgs>(c);
         EXPECT_TRUE(e.code_stdin);
         EXPECT_FALSE(e.email);
         EXPECT_FALSE(e.database);
       }},
      // Passes the parser; the command refuses it.
      {{"enroll", "--replace"},
       0,
       [](Command& c) { EXPECT_TRUE(std::get<EnrollArgs>(c).replace); }},
      {{"run"}, 1, nullptr},
      {{"status", "--json"}, 2, [](Command& c) { EXPECT_TRUE(std::get<StatusArgs>(c).json); }},
      {{"status"}, 2, [](Command& c) { EXPECT_FALSE(std::get<StatusArgs>(c).json); }},
      {{"install", "--start"}, 3, [](Command& c) { EXPECT_TRUE(std::get<InstallArgs>(c).start); }},
      {{"uninstall"}, 4, nullptr},
      {{"autostart", "off"},
       5,
       [](Command& c) { EXPECT_EQ(std::get<AutostartArgs>(c).state, OnOff::Off); }},
      {{"autostart", "on"},
       5,
       [](Command& c) { EXPECT_EQ(std::get<AutostartArgs>(c).state, OnOff::On); }},
      {{"start"}, 6, nullptr},
      {{"stop"}, 7, nullptr},
      {{"service"}, 8, nullptr},
      {{"unlink"},
       9,
       [](Command& c) {
         EXPECT_FALSE(std::get<UnlinkArgs>(c).agent);
         EXPECT_FALSE(std::get<UnlinkArgs>(c).all);
       }},
      {{"unlink", "--all"}, 9, [](Command& c) { EXPECT_TRUE(std::get<UnlinkArgs>(c).all); }},
      {{"unlink", std::string(64, 'a')},
       9,
       [](Command& c) { EXPECT_EQ(std::get<UnlinkArgs>(c).agent, std::string(64, 'a')); }},
      {{"restart-icons"}, 10, nullptr},
      {{"swap-app", "/tmp/x.app"},
       11,
       [](Command& c) { EXPECT_EQ(std::get<SwapAppArgs>(c).staged, "/tmp/x.app"); }},
  };
  // A parsed command writes nothing to either stream.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.command) << p.err;
    EXPECT_EQ(p.command->index(), c.variant);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
    if (c.check) c.check(*p.command);
  }
}

// Each list is refused by the parser: two ways of giving a code at once, options that work only
// with --login used without it, --replace together with a code, a database that is negative, not a
// number or too large, a short option, bad autostart values, an id together with --all, a missing
// path, unknown words and extra arguments. Each gives exit code 2, nothing on standard output and
// some text on standard error.
TEST(Parser, UsageErrorsExitWithTwoOnStandardError) {
  const std::vector<std::vector<std::string>> cases = {
      {"enroll", "--code", "x", "--login"},
      {"enroll", "--code", "x", "--code-stdin"},
      {"enroll", "--code-stdin", "--login"},
      {"enroll", "--email", "a@b"},
      {"enroll", "--name", "n"},
      {"enroll", "--mode", "self"},
      {"enroll", "--database", "3"},
      {"enroll", "--allow", "10.0.0.0/8:22/tcp"},
      {"enroll", "--replace", "--code", "x"},
      {"enroll", "--replace", "--code-stdin"},
      {"enroll", "--login", "--database", "-1"},
      {"enroll", "--login", "--database", "seven"},
      {"enroll", "--login", "--database", "18446744073709551616"},
      {"enroll", "-c", "x"},
      {"autostart"},
      {"autostart", "ON"},
      {"autostart", "maybe"},
      {"unlink", std::string(64, 'a'), "--all"},
      {"swap-app"},
      {"frobnicate"},
      {"--tray", "x"},
      {"install-autostart", "x"},
      {"status", "--json", "extra"},
      {"run", "--start"},
      {"--OPEN"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = parse(args);
    EXPECT_FALSE(p.command);
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_NE(p.err, "");
  }
}

TEST(Parser, DatabaseIsADecimalNumber) {
  const std::pair<std::string, uint64_t> cases[] = {
      {"010", 10}, {"08", 8}, {"0", 0}, {"007", 7}, {"18446744073709551615", UINT64_MAX}};
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    Parsed p = parse({"enroll", "--login", "--database", text});
    ASSERT_TRUE(p.command) << p.err;
    EXPECT_EQ(std::get<EnrollArgs>(*p.command).database, want);
  }
  // A hexadecimal form, a sign, a leading space, an exponent and empty text are all refused.
  for (const char* text : {"0x10", "+1", " 1", "1e3", ""}) {
    SCOPED_TRACE(text);
    Parsed p = parse({"enroll", "--login", "--database", text});
    EXPECT_FALSE(p.command);
    EXPECT_EQ(p.exit_code, 2);
  }
}

// A word the parser does not know is named, wherever it stands; no subcommand is asked for.
TEST(Parser, AnUnknownWordIsNamed) {
  // The first unknown word is the one named, wherever it stands; "help" as a bare word counts as
  // unknown.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"bogus"}, "bogus"},           {{"stat"}, "stat"}, {{"help"}, "help"},
      {{"--bogus"}, "--bogus"},       {{"-V"}, "-V"},     {{"bogus", "status"}, "bogus"},
      {{"status", "bogus"}, "bogus"},
  };
  for (const auto& [args, word] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Parsed p = parse(args);
    EXPECT_FALSE(p.command);
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_EQ(p.out, "");
    // The message holds " not expected: ", then the word and a newline.
    EXPECT_THAT(p.err, HasSubstr(" not expected: " + word + "\n"));
    EXPECT_THAT(p.err, Not(HasSubstr("A subcommand is required")));
  }
}

// The exit code of a rejected command line is 2, also when the parser never saw it.
TEST(Entry, AnArgumentThatIsNotTextIsAUsageError) {
  // Each argument is checked before parsing; the error names the position of the bad one counted
  // from 1, here the last, so {"status", bad} gives argument 2.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status", "\xff"}, {"enroll", "--code", "a\xc3"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Context ctx;
    std::ostringstream out, err;
    ctx.console.out = &out;
    ctx.console.err = &err;
    // The tray callback only returns 0; none of these lists picks the tray.
    EXPECT_EQ(main::main(args, Roles{[](TrayFlags) { return 0; }}, ctx), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "error: argument " + std::to_string(args.size()) + " is not valid UTF-8 text\n");
  }
}

TEST(Parser, NoArgumentShowsTheHelpAsAnError) {
  // An empty list prints the help on standard error with exit code 2, while --help prints it on
  // standard output with 0.
  Parsed p = parse({});
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_THAT(p.err, HasSubstr("ZODAZador agent: reach machines behind NAT"));
}

TEST(Parser, HelpListsOnlyTheVisibleCommands) {
  Parsed p = parse({"--help"});
  EXPECT_FALSE(p.command);
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(p.err, "");
  for (const char* visible : {"enroll", "run", "status", "install", "uninstall", "autostart",
                              "start", "stop", "unlink"}) {
    // Each visible command has a row in the listing: indented by two spaces and followed by a
    // space.
    EXPECT_THAT(p.out, HasSubstr(std::string("  ") + visible + " ")) << visible;
  }
  EXPECT_THAT(p.out, HasSubstr("Show the agent's status"));
  // Hidden commands get no such row.
  for (const char* hidden : {"service", "restart-icons", "swap-app"}) {
    EXPECT_THAT(p.out, Not(HasSubstr(std::string("  ") + hidden))) << hidden;
  }
  EXPECT_THAT(p.out, Not(HasSubstr("Windows service manager")));
  // The listing keeps the short help of unlink.
  EXPECT_THAT(p.out, Not(HasSubstr("Exit code: 0 done")));
}

// The program runs on this system only: no help, hidden commands' included, describes another
// one, or promises a start with the system that only systemd keeps.
TEST(Parser, HelpTextsDescribeThisSystem) {
  // The empty entry stands for the top-level --help; every other command's own help is checked
  // too, hidden ones included.
  for (const char* command : {"", "enroll", "run", "status", "install", "uninstall", "autostart",
                              "start", "stop", "service", "unlink", "restart-icons", "swap-app"}) {
    SCOPED_TRACE(command);
    Parsed p = *command ? parse({command, "--help"}) : parse({"--help"});
    EXPECT_EQ(p.exit_code, 0);
    // Nor what is not so here: no uninstaller runs, a folder of one's own needs no root, and
    // `status --json` assembles what it prints.
    for (const char* other : {"Windows", "macOS", "/Applications", "(auto-start)", "uninstallers",
                              "Needs administrator / root rights", "status.json as it is"}) {
      EXPECT_THAT(p.out, Not(HasSubstr(other))) << other;
    }
  }
}

TEST(Parser, UnlinkHelpIsTheLongHelp) {
  Parsed p = parse({"unlink", "--help"});
  EXPECT_EQ(p.exit_code, 0);
  // The paragraphs of the long help are checked word for word, separated by blank lines.
  EXPECT_THAT(p.out,
              HasSubstr("Take a link, or every link, off this computer and tell the portal, so it "
                        "removes the agent too.\n\nNeeds root for the machine's state directory, "
                        "not for a folder of one's own (ZODAZADOR_STATE_DIR)."));
  EXPECT_THAT(p.out,
              HasSubstr("\n\nExit code: 0 done; 3 removed, but the portal was not told of at "
                        "least one; 1 a link stayed."));
  EXPECT_THAT(p.out, HasSubstr("--all"));
  EXPECT_THAT(p.out, HasSubstr("The agent id of the link (64 hexadecimal characters"));
}

TEST(Parser, SubcommandHelpShowsItsOptions) {
  Parsed p = parse({"enroll", "--help"});
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_THAT(p.out, HasSubstr("--code-stdin"));
  // The example must show the code piped through printf into --code-stdin.
  EXPECT_THAT(p.out, HasSubstr("printf '%s\\n' \"$CODE\" | zodazador enroll --code-stdin"));
  EXPECT_THAT(p.out, HasSubstr("With --login --mode gateway: an allow-list entry"));
}

TEST(Parser, VersionPrintsTheNameAndVersion) {
  Parsed p = parse({"--version"});
  EXPECT_EQ(p.exit_code, 0);
  // The version text is fixed here, so it must change along with the program's version.
  EXPECT_EQ(p.out, "zodazador 1.2.3\n");
  EXPECT_EQ(p.err, "");
}

}  // namespace
}  // namespace zodazador::main
