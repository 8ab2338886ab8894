// `enroll`: where the one-time code comes from, which options reach the enrolment, and what is
// printed once the link is made.

#include <fmt/format.h>

#include <ostream>

#include "agent/src/enroll/enroll.hpp"
#include "agent/src/files/agent_lock.hpp"
#include "agent/src/files/mode.hpp"
#include "agent/src/main/commands.hpp"
#include "agent/src/main/console_asker.hpp"
#include "agent/src/main/link_texts.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/built_in_addresses.hpp"
#include "base/src/log_text.hpp"
#include "base/src/text.hpp"

namespace zodazador::main {
namespace {

// Precedence: --code always wins, with a warning. On a terminal, the code is prompted for unless
// ZODAZADOR_CODE is set and --code-stdin is absent. Otherwise --code-stdin reads standard input,
// then the environment is used, and failing both the call fails. For example, piped input with
// ZODAZADOR_CODE set and no flags uses the variable and leaves standard input unread.
Result<WipedText> code_of(EnrollArgs& args, Context& ctx) {
  Console& console = ctx.console;
  bool terminal = console.in_is_terminal;
  std::optional<WipedText> env_code;
  if (auto v = ctx.getenv("ZODAZADOR_CODE")) {
    // The value is wrapped before the blank check, so a blank value is wiped as well. A blank
    // ZODAZADOR_CODE counts as unset.
    WipedText held(std::move(*v));
    if (!text::trim(held.view()).empty()) env_code.emplace(std::move(held));
  }
  if (args.code) {
    *console.err << "warning: a code given with --code is visible to other users of this "
                    "computer while it runs; use --code-stdin or ZODAZADOR_CODE next time\n";
    // The warning is printed even when ZODAZADOR_CODE is also set, because --code is what gets
    // used.
    return std::move(*args.code);
  }
  if (terminal) {
    // --code-stdin on a terminal prompts even when ZODAZADOR_CODE holds a code.
    if (args.code_stdin || !env_code) {
      *console.err << "One-time code (your database on " << built_in::kPortalHost
                   << " -> ZODAZador tab -> Add agent): " << std::flush;
      return read_code_line(*console.in);
    }
    return std::move(*env_code);
  }
  if (args.code_stdin) return read_code_line(*console.in);
  if (env_code) return std::move(*env_code);
  return fail(
      "no one-time code: pass it on standard input with --code-stdin, in ZODAZADOR_CODE, or with "
      "--code (visible to other users), or use --login");
}

// The enrolment itself, after the state directory was taken back.
Result<enroll::Enrolment> enrol(EnrollArgs& args, Context& ctx, const files::BindingPaths& state) {
  // The portal client and the machine facts are gathered before anything is asked.
  portal::Portal client = portal::default_client(portal::portal_url());
  enroll::MachineFacts facts = enroll::machine_facts();
  // Both enrolment paths receive this callback, and it accepts every link summary.
  enroll::Confirm yes = [](const enroll::LinkSummary&) { return true; };
  // The state directory must be taken back before any question is asked; if that fails, its error
  // is returned and no code is read.
  ZZ_CHECK(take_back_state_dir(ctx, state));
  if (args.login) {
    ConsoleAsker asker(ctx.console, args.replace);
    enroll::LoginOptions options;
    options.database_id = args.database;
    options.allow = args.allow;
    options.email = args.email;
    options.name = args.name;
    if (args.mode) {
      auto mode = files::parse_mode(*args.mode);
      // A mode text that parse_mode does not recognise is refused before the portal is contacted.
      if (!mode) return fail(std::string(enroll::kModeRefusal));
      options.mode = *mode;
    }
    return enroll::enroll_with_login(client, state, asker, options, args.force, facts, yes);
  }
  // The code is read only on the code path, after the take-back has succeeded.
  ZZ_TRY(WipedText code, code_of(args, ctx));
  return enroll::enroll_with_code(client, state, code.view(), args.force, facts, yes);
}

}  // namespace

// Checks the flags, runs the enrolment, then reports on stdout what was linked and replaced, any
// earlier links dropped, and how the link will be served.
Result<void> enroll_command(EnrollArgs args, Context& ctx) {
  files::BindingPaths state = files::state_dir();
  // Refused before the state directory is touched.
  if (args.replace && !args.login) {
    return fail(
        "--replace goes with --login: a one-time code already says whether it replaces an agent");
  }
  auto done = enrol(args, ctx, state);
  // Every failure of enrol, including the take-back, goes through with_rights_remedy under the
  // command name "enroll".
  if (!done) return fail(with_rights_remedy(std::move(done.error()), "enroll", ctx, state));

  std::ostream& out = *ctx.console.out;
  const files::State& s = done->state;
  // The name is the portal's word.
  out << fmt::format("Linked to database {} as \"{}\" ({} mode). Agent id: {}\n", s.database_id,
                     log::terminal_text(s.name), files::mode_text(s.mode), s.agent_id);
  if (done->replaced) {
    out << fmt::format(
        "Replaced the agent \"{}\" on the portal; its connections now go through this computer.\n",
        log::terminal_text(done->replaced->name));
  }
  // The program as `unlink` is run for this folder.
  const std::string self =
      is_machine_state_dir(ctx, state)
          ? command_word(installed_exe_path(ctx))
          : fmt::format("ZODAZADOR_STATE_DIR={} {}", command_word(state.dir),
                        self_command_of(ctx.program));
  // Without a label the database is called by its id, as "database 7".
  const std::string database =
      s.database_label ? *s.database_label : fmt::format("database {}", s.database_id);
  // Each dropped earlier link gets its own line: failures go to standard error, the rest to
  // standard output.
  for (const enroll::DroppedLink& dropped : done->dropped) {
    DroppedText said = dropped_link_text(dropped, database, self);
    (said.is_failure ? *ctx.console.err : out) << log::terminal_text(said.text) << "\n";
  }
  // Only gateway mode warns about an empty allow-list.
  if (s.mode == files::BindingMode::Gateway && s.allow.empty()) {
    out << "The allow-list is empty: nothing is reachable until you add entries in the portal.\n";
  }
  if (!is_machine_state_dir(ctx, state)) {
    // The service serves the machine's folder alone; this one is served only by a `run`.
    if (auto agent = files::running_agent(state.dir)) {
      out << log::terminal_text(fmt::format(
                 "The agent that serves {}, {}, picks the link up within seconds.",
                 state.dir.string(), files::agent_words(*agent)))
          << "\n";
    } else {
      out << log::terminal_text(fmt::format(
                 "No service serves {0}: `ZODAZADOR_STATE_DIR={1} {2} run` in a terminal serves "
                 "the link.",
                 state.dir.string(), command_word(state.dir), self_command_of(ctx.program)))
          << "\n";
    }
  } else if (service_running(ctx)) {
    // The machine's folder with its service running needs no further step.
    out << "The service picks the link up within seconds.\n";
  } else {
    // The machine's folder with no service running: the printed commands name the installed
    // program path.
    std::string exe = installed_exe_path(ctx).string();
    out << fmt::format("Next: `{0} install` (once) and `{0} start`, or `{0} run` in a terminal.\n",
                       exe);
  }
  return {};
}

}  // namespace zodazador::main
