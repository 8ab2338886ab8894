/*
 * Runs the agent program with administrator rights through pkexec and turns the outcome into
 * results for the window. run_agent_elevated picks the program with agent_program and passes it to
 * run_elevated. That checks the arguments and calls the runner; the kind and exit code then map to
 * success or a translated error. When pkexec cannot be started at all, the error carries a sudo
 * command the user can run instead.
 */
#include "tray/src/system/elevated.hpp"

#include <fmt/format.h>

#include "agent/src/system/service_control.hpp"
#include "platform/src/host.hpp"
#include "platform/src/process.hpp"

namespace zodazador::system {

ElevatedRunner pkexec_runner(std::filesystem::path pkexec) {
  return [pkexec = std::move(pkexec)](const std::vector<std::string>& argv) -> Result<uint32_t> {
    // The runner gets the program and its arguments, and the pkexec path is put in front of them.
    std::vector<std::string> command{pkexec.string()};
    command.insert(command.end(), argv.begin(), argv.end());
    auto started = platform::run_tool(command);
    // A tool that could not start is typed NoElevation, which run_elevated turns into the sudo
    // command.
    if (!started) return fail(Error::typed(NoElevation{}, started.error().to_string()));
    const platform::ToolOutput& ran = *started;
    // A negative exit code leaves no number to report and maps to kFailedWait.
    if (ran.exit_code < 0) return kFailedWait;
    return static_cast<uint32_t>(ran.exit_code);
  };
}

Elevation real_elevation() {
  return {[] { return agent_program(); }, pkexec_runner()};
}

std::optional<std::filesystem::path> agent_program() {
  return agent_program(platform::program_path());
}

// When the running file's stem is "zodazador" and "zodazador-agent" sits in the same folder, that
// sibling is used; otherwise the running program itself. An error while checking counts as no
// sibling.
std::optional<std::filesystem::path> agent_program(
    const std::optional<std::filesystem::path>& self) {
  if (!self || self->empty()) return std::nullopt;
  if (self->stem().string() == "zodazador") {
    std::filesystem::path sibling = self->parent_path() / "zodazador-agent";
    std::error_code ec;
    if (std::filesystem::exists(sibling, ec)) return sibling;
  }
  return self;
}

ElevatedStart run_elevated(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const ElevatedRunner& runner) {
  for (const std::string& a : arguments) {
    // Empty arguments and ones with blanks or quotes are refused before anything runs, so the sudo
    // text below can join them with single spaces.
    if (a.empty() || a.find_first_of(" \"") != std::string::npos) {
      return {ElevatedStart::Kind::Failed, "an argument needs quoting", 0};
    }
  }
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto ran = runner(argv);
  if (!ran) {
    ElevatedStart failed{ElevatedStart::Kind::Failed, ran.error().to_string(), 0};
    if (ran.error().find<NoElevation>()) {
      // The installed program, whatever copy the window runs from: another copy would be
      // refused the service's work. The arguments were checked above: joined by blanks they are
      // the command as it stands.
      failed.as_root = "sudo " + installed_program().string();
      for (const std::string& word : arguments) failed.as_root += " " + word;
    }
    return failed;
  }
  // pkexec's own exit codes for a dismissal and a refused authorisation are told apart first; any
  // other code is taken as the program's own.
  if (*ran == kPkexecDismissed) return {ElevatedStart::Kind::Cancelled, {}, 0};
  if (*ran == kPkexecNotAuthorised) {
    return {ElevatedStart::Kind::Failed,
            "administrator permission could not be obtained (pkexec exit code 127)", 0};
  }
  return {ElevatedStart::Kind::Started, {}, *ran};
}

uint32_t wait_exit_code(const ElevatedStart& started) {
  // Any kind but Started gives kFailedWait, so callers need not check the kind first.
  return started.kind == ElevatedStart::Kind::Started ? started.exit_code : kFailedWait;
}

std::optional<std::string> no_elevation_text(const ElevatedStart& started, app::Lang lang) {
  // Only a failure that carries a sudo command gets this text; run_agent_elevated falls back to
  // the plain error text otherwise.
  if (started.kind != ElevatedStart::Kind::Failed || started.as_root.empty()) return std::nullopt;
  return app::translate_fill(lang, "err.no_elevation", started.as_root);
}

std::string exit_code_text(uint32_t code) {
  // The program's own file name, as installed.
  return fmt::format("{} exit code {}", "zodazador", code);
}

Result<void> run_agent_elevated(const std::vector<std::string>& arguments, app::Lang lang,
                                const Elevation& elevation) {
  auto program = elevation.agent_program();
  if (!program) return fail(app::translate(lang, "err.agent_missing"));
  ElevatedStart started = run_elevated(*program, arguments, elevation.runner);
  switch (started.kind) {
    case ElevatedStart::Kind::Cancelled:
      return fail(app::translate(lang, "err.cancelled_uac"));
    case ElevatedStart::Kind::Failed:
      return fail(no_elevation_text(started, lang).value_or(started.text));
    case ElevatedStart::Kind::Started:
      break;
  }
  uint32_t code = wait_exit_code(started);
  // Zero is success; any other code becomes "zodazador exit code N".
  if (code == 0) return {};
  return fail(exit_code_text(code));
}

}  // namespace zodazador::system
