#include "agent/src/main/entry.hpp"

#include <ostream>

#include "base/src/text.hpp"
#include "platform/src/autostart.hpp"

namespace zodazador::main {
namespace {

// `unlink`'s body comes with the link pipe.
int run_unlink(const UnlinkArgs&, Context& ctx) {
  *ctx.console.err << "error: the unlink command is not built yet\n";
  return 1;
}

int autostart_word(Result<void> done, Context& ctx) {
  if (done) return 0;
  *ctx.console.err << "ZODAZador: " << done.error().to_string() << "\n";
  return 1;
}

}  // namespace

RoleChoice choose_role(const std::vector<std::string>& args) {
  if (args.empty()) return {Role::Tray, {false, false}};
  if (args.size() == 1) {
    const std::string& word = args[0];
    if (word == "--tray") return {Role::Tray, {false, false}};
    if (word == "--open") return {Role::Tray, {true, true}};
    if (word == "--reopen") return {Role::Tray, {true, false}};
    if (word == "install-autostart") return {Role::InstallAutostart, {}};
    if (word == "uninstall-autostart") return {Role::UninstallAutostart, {}};
  }
  return {Role::Console, {}};
}

int main(const std::vector<std::string>& args, const Roles& roles, Context& ctx) {
  RoleChoice choice = choose_role(args);
  switch (choice.role) {
    case Role::Tray:
      return roles.run_tray(choice.tray);
    case Role::InstallAutostart:
      return autostart_word(platform::autostart::set_run_value(), ctx);
    case Role::UninstallAutostart:
      return autostart_word(platform::autostart::remove_run_value(), ctx);
    case Role::Console:
      break;
  }

  // An argument that is not text is refused before the parser sees it; it is not shown, since
  // it may be a code.
  for (size_t i = 0; i < args.size(); ++i) {
    if (!utf8::is_valid(args[i])) {
      *ctx.console.err << "error: argument " << (i + 1) << " is not valid UTF-8 text\n";
      return 1;
    }
  }

  Parsed parsed = parse_command(args);
  *ctx.console.out << parsed.out << std::flush;
  *ctx.console.err << parsed.err << std::flush;
  if (!parsed.command) return parsed.exit_code;

  if (auto* unlink = std::get_if<UnlinkArgs>(&*parsed.command)) return run_unlink(*unlink, ctx);
  auto done = run_command(std::move(*parsed.command), ctx);
  ctx.console.out->flush();
  if (done) return 0;
  *ctx.console.err << "error: " << done.error().to_string() << "\n";
  return 1;
}

}  // namespace zodazador::main
