/*
 * Builds the command-line parser with CLI11. Each subcommand and option writes into a field of
 * Cli::Values, and the option rules (excludes, needs, validators) reject conflicting combinations
 * during the parse. parse_command runs the parse and turns a parse error into the texts and exit
 * code the parser would print. Otherwise it asks command() for the chosen subcommand's arguments.
 * command() finds that subcommand by its position in the subs list, which must match the case
 * numbers of its switch. Optional values are taken only when the parser counted their option, so
 * an empty string and an absent option stay apart.
 */
#include "agent/src/main/cli.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <optional>
#include <sstream>
#include <string_view>

namespace zodazador::main {
namespace {

constexpr const char* kAbout =
    "ZODAZador agent: reach machines behind NAT through ZERAR Connection Manager";
// ZZ_VERSION is joined to the literal at compile time, so it has to expand to a string literal.
constexpr const char* kVersionText = "zodazador " ZZ_VERSION;

constexpr const char* kUnlinkAbout =
    "Take a link, or every link, off this computer and tell the portal, so it removes the agent "
    "too";
constexpr const char* kUnlinkLongHelp =
    "Take a link, or every link, off this computer and tell the portal, so it removes the agent "
    "too.\n"
    "\n"
    "Needs root for the machine's state directory, not for a folder of one's own "
    "(ZODAZADOR_STATE_DIR). With the service running it does the removal (the window's \"Remove "
    "from this computer\" runs `unlink <AGENT_ID>` this way); with the service stopped or not "
    "installed the links are removed directly - removing the program (README) starts with "
    "`unlink --all`, before the state directory and its keys are deleted. The portal is given "
    "about 10 seconds per link. When it "
    "cannot be told (offline, refused), the link is removed here all the same and the agent to "
    "remove on the database's ZODAZador tab in the portal is named.\n"
    "\n"
    "Exit code: 0 done; 3 removed, but the portal was not told of at least one; 1 a link stayed.";

// A whole unsigned decimal number; digits only, so a leading 0 is no octal mark.
std::optional<uint64_t> decimal_u64(std::string_view text) {
  uint64_t n = 0;
  const char* end = text.data() + text.size();
  // from_chars accepts no sign, space or base prefix, so "-1", " 5" and "0x10" fail and "007"
  // reads as 7. A value above 18446744073709551615 gives result_out_of_range, and ptr != end
  // rejects trailing text such as "12a".
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

// The listing of subcommands shows each one's short help; `unlink --help` shows its long help.
class Formatter : public CLI::Formatter {
 public:
  std::string make_description(const CLI::App* app) const override {
    // Returned in place of the base description, so kUnlinkAbout does not also appear above the
    // long help of unlink.
    if (app->get_name() == "unlink") return std::string(kUnlinkLongHelp) + "\n";
    return CLI::Formatter::make_description(app);
  }
};

}  // namespace

// The parser writes into these; command() turns them into the `Command` of the chosen
// subcommand.
struct Cli::Values {
  std::string code;
  bool code_stdin = false, login = false, force = false, replace = false;
  std::string email, name, mode;
  // Kept as typed: the parser's own number reader takes "-1" as the largest number, cuts a number
  // that is too large down to it and reads a leading 0 as octal; command() reads it once.
  std::string database;
  std::vector<std::string> allow;
  bool json = false;
  bool start = false;
  std::string state;
  std::string agent;
  bool all = false;
  std::string staged;

  // Kept so command() can tell an option that was given, even with an empty value, from one that
  // was not, by its count.
  CLI::Option *code_opt = nullptr, *email_opt = nullptr, *name_opt = nullptr, *mode_opt = nullptr,
              *database_opt = nullptr, *agent_opt = nullptr;
  // In the order of the case numbers in command(): the index of the parsed subcommand picks the
  // case.
  std::vector<CLI::App*> subs;
};

Cli::Cli() : values_(std::make_unique<Values>()), app_(std::make_unique<CLI::App>(kAbout)) {
  Values& v = *values_;
  CLI::App& app = *app_;
  app.name("zodazador");
  app.formatter(std::make_shared<Formatter>());
  app.set_version_flag("--version", kVersionText);
  // Exactly one subcommand. Giving none is a RequiredError, which parse_command turns into an
  // error naming the stray words when there are any.
  app.require_subcommand(1);

  CLI::App* enroll = app.add_subcommand(
      "enroll",
      "Link this machine to a database (needs administrator / root rights to write the state). "
      "A database it is linked to already keeps its key; another database is added (at most 8)");
  v.code_opt = enroll
                   ->add_option("--code", v.code,
                                "One-time code from the portal (your database, ZODAZador tab, "
                                "Add agent). Other users of this computer can read a command line "
                                "while it runs: prefer --code-stdin or the ZODAZADOR_CODE "
                                "environment variable")
                   ->type_name("CODE");
  CLI::Option* code_stdin = enroll->add_flag(
      "--code-stdin", v.code_stdin,
      "Read the one-time code from standard input (one line), e.g. `printf '%s\\n' "
      "\"$CODE\" | zodazador enroll --code-stdin`. Without --code, "
      "--code-stdin or --login the code is taken from ZODAZADOR_CODE. In a "
      "terminal, with --code-stdin or with no code given at all, the code is "
      "asked for");
  CLI::Option* login =
      enroll->add_flag("--login", v.login, "Sign in with the portal account instead of a code");
  v.email_opt = enroll->add_option("--email", v.email, "With --login: e-mail (asked when omitted)")
                    ->type_name("EMAIL");
  v.name_opt = enroll->add_option("--name", v.name, "With --login: agent name (asked when omitted)")
                   ->type_name("NAME");
  v.mode_opt = enroll
                   ->add_option("--mode", v.mode,
                                "With --login: \"self\" (this machine only) or \"gateway\" (asked "
                                "when omitted)")
                   ->type_name("MODE");
  v.database_opt =
      enroll
          ->add_option("--database", v.database,
                       "With --login: database id (asked when the account has several)")
          ->type_name("DATABASE")
          ->check(CLI::Validator(
              [](std::string& value) -> std::string {
                // The validator only checks the text, so v.database keeps what was typed for
                // command() to convert; an empty returned string means the value passes.
                return decimal_u64(value) ? std::string()
                                          : "not an unsigned 64-bit number: " + value;
              },
              "UINT64"));
  CLI::Option* allow = enroll
                           ->add_option("--allow", v.allow,
                                        "With --login --mode gateway: an allow-list entry "
                                        "`CIDR:port[-port]/proto`, repeatable")
                           ->type_name("ALLOW")
                           ->allow_extra_args(false);
  enroll->add_flag("--force", v.force,
                   "Link the database with a new key, replacing this machine's existing link to "
                   "it");
  CLI::Option* replace = enroll->add_flag(
      "--replace", v.replace,
      "With --login: when the database already has an agent of this name (an earlier install of "
      "this computer, say), replace it without asking - its connections move to this computer and "
      "the portal removes it. Without a terminal and without --replace both agents stay, with a "
      "warning");
  // --code, --code-stdin and --login each exclude the others. The login-only options below need
  // --login, and --replace is refused alongside either way of giving a code.
  v.code_opt->excludes(login)->excludes(code_stdin);
  code_stdin->excludes(login);
  for (CLI::Option* o : {v.email_opt, v.name_opt, v.mode_opt, v.database_opt, allow}) {
    o->needs(login);
  }
  replace->excludes(v.code_opt)->excludes(code_stdin);

  CLI::App* run = app.add_subcommand("run", "Run in the foreground (what the service does)");
  CLI::App* status = app.add_subcommand("status", "Show the agent's status");
  status->add_flag("--json", v.json,
                   "Print the status as one JSON document: the computer's, as the text sums it "
                   "up, with each link's");
  CLI::App* install = app.add_subcommand(
      "install",
      "Install the service (with systemd it starts with the system unless `autostart off` was "
      "given; without systemd only when asked)");
  install->add_flag("--start", v.start,
                    "Start it right away (what the ZODAZador window's \"Fix\" button asks for)");
  CLI::App* uninstall = app.add_subcommand("uninstall", "Remove the service");
  CLI::App* autostart = app.add_subcommand(
      "autostart",
      "Start ZODAZador with the system, or not (administrator / root): `off` leaves the service "
      "stopped until someone opens the ZODAZador window, and takes away the status icon's login "
      "entry for all users (a person's own entry, from `install-autostart`, stays until they run "
      "`uninstall-autostart`); `on` puts both back");
  // Only "on" or "off" passes, so command() can read anything that is not "off" as On.
  autostart->add_option("STATE", v.state)->required()->check(CLI::IsMember({"on", "off"}));
  CLI::App* start = app.add_subcommand("start", "Start the service");
  CLI::App* stop = app.add_subcommand("stop", "Stop the service");
  CLI::App* service =
      app.add_subcommand("service", "Entry point for the service manager; not for people");
  // An empty group name hides a subcommand from the help listing while it stays callable, as with
  // restart-icons and swap-app below.
  service->group("");
  CLI::App* unlink = app.add_subcommand("unlink", kUnlinkAbout);
  v.agent_opt = unlink
                    ->add_option("AGENT", v.agent,
                                 "The agent id of the link (64 hexadecimal characters, as "
                                 "`status` shows it)")
                    ->type_name("AGENT");
  CLI::Option* all = unlink->add_flag("--all", v.all, "Every link of this computer");
  // Both AGENT and --all may still be left out; command() passes that on as an absent agent with
  // all false.
  v.agent_opt->excludes(all);
  CLI::App* restart_icons = app.add_subcommand(
      "restart-icons",
      "Run by the package as root on an upgrade: icons of 1.2.1 and older still run the "
      "replaced program file; start the new one in each person's session (`icons`)");
  restart_icons->group("");
  CLI::App* swap_app = app.add_subcommand(
      "swap-app", "Does nothing on this computer and always fails: no app bundle is swapped here");
  swap_app->group("");
  swap_app->add_option("STAGED", v.staged, "Not read")->required()->type_name("STAGED");

  v.subs = {enroll, run,  status,  install, uninstall,     autostart,
            start,  stop, service, unlink,  restart_icons, swap_app};
}

Cli::~Cli() = default;

Command Cli::command() {
  Values& v = *values_;
  size_t chosen = 0;
  while (chosen < v.subs.size() && !v.subs[chosen]->parsed()) ++chosen;
  auto opt_text = [](CLI::Option* o, std::string& value) -> std::optional<std::string> {
    if (o->count() == 0) return std::nullopt;
    return value;
  };
  switch (chosen) {
    case 0: {
      EnrollArgs e;
      // The text is moved out of v.code, so the code is handed over once; a second command() call
      // must not rely on v.code.
      if (v.code_opt->count() > 0) e.code.emplace(std::move(v.code));
      e.code_stdin = v.code_stdin;
      e.login = v.login;
      e.email = opt_text(v.email_opt, v.email);
      e.name = opt_text(v.name_opt, v.name);
      e.mode = opt_text(v.mode_opt, v.mode);
      // The validator has already accepted this text, so the conversion succeeds here; for example
      // "0042" becomes 42.
      if (v.database_opt->count() > 0) e.database = decimal_u64(v.database);
      e.allow = v.allow;
      e.force = v.force;
      e.replace = v.replace;
      return e;
    }
    case 1:
      return RunArgs{};
    case 2:
      return StatusArgs{v.json};
    case 3:
      return InstallArgs{v.start};
    case 4:
      return UninstallArgs{};
    case 5:
      return AutostartArgs{v.state == "off" ? OnOff::Off : OnOff::On};
    case 6:
      return StartArgs{};
    case 7:
      return StopArgs{};
    case 8:
      return ServiceArgs{};
    case 9:
      return UnlinkArgs{opt_text(v.agent_opt, v.agent), v.all};
    case 10:
      return RestartIconsArgs{};
    default:
      // Index 11 is swap-app; the index past the list, reached when no subcommand was parsed, also
      // lands here.
      return SwapAppArgs{v.staged};
  }
}

std::unique_ptr<Cli> build_cli() { return std::make_unique<Cli>(); }

Parsed parse_command(const std::vector<std::string>& args) {
  std::unique_ptr<Cli> cli = build_cli();
  Parsed p;
  std::ostringstream out, err;
  if (args.empty()) {
    // Nothing at all: the help, as an error.
    err << cli->app().help();
    // 2 is also the code that every usage error below ends with.
    p.exit_code = 2;
    p.err = err.str();
    return p;
  }
  // CLI11's parse taking a vector expects the arguments in reverse order, since it takes them from
  // the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    cli->app().parse(reversed);
  } catch (const CLI::ParseError& e) {
    CLI::App& app = cli->app();
    int code = 0;
    // Read after the failed parse, so a subcommand recognized before the error counts as chosen.
    bool no_subcommand = app.get_subcommands().empty();
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr && no_subcommand &&
        !app.remaining().empty()) {
      // The parser checks for a subcommand before it looks at words it did not take: name the
      // word instead of asking for a subcommand.
      code = app.exit(CLI::ExtrasError(app.remaining()), out, err);
    } else {
      // app.exit prints the error, or the help or version text, to the given streams and returns
      // the code CLI11 assigns to it.
      code = app.exit(e, out, err);
    }
    // Every nonzero CLI11 code becomes 2, so all usage errors share one exit code, while help and
    // version keep 0.
    p.exit_code = code == 0 ? 0 : 2;
    p.out = out.str();
    p.err = err.str();
    return p;
  }
  p.command = cli->command();
  return p;
}

}  // namespace zodazador::main
