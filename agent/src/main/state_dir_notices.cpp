// What the console says about the state directory: what a take-back set right, and what someone
// without root can do when the machine's directory refuses them.

#include <fmt/format.h>

#include <ostream>

#include "agent/src/main/commands.hpp"
#include "agent/src/main/link_texts.hpp"
#include "base/src/log_text.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::main {
namespace {

// The program as root runs it: the installed one for the machine's folder (the service's own),
// the running one for a folder of one's own.
std::string root_command(const Context& ctx, const files::BindingPaths& state) {
  return is_machine_state_dir(ctx, state) ? command_word(installed_exe_path(ctx))
                                          : self_command_of(ctx.program);
}

// Whose folder of one's own this is: the account that runs this command. None for the machine's.
std::optional<FolderOwner> own_folder(const Context& ctx, const files::BindingPaths& state) {
  if (is_machine_state_dir(ctx, state)) return std::nullopt;
  return ctx.account();
}

}  // namespace

Result<void> take_back_state_dir(Context& ctx, const files::BindingPaths& state) {
  ZZ_TRY(files::TakenBack taken, files::take_back_state_dir(state));
  std::ostream& err = *ctx.console.err;
  if (taken.moved_aside) {
    err << log::terminal_text(moved_aside_text(*taken.moved_aside, state.dir,
                                               root_command(ctx, state), true,
                                               own_folder(ctx, state)))
        << "\n";
  }
  if (taken.open_mode) {
    err << log::terminal_text(
               opened_up_text(state.dir, *taken.open_mode, !is_machine_state_dir(ctx, state)))
        << "\n";
  }
  return {};
}

Result<void> check_served_state_dir(const Context& ctx, const files::BindingPaths& state) {
  auto checked = files::check_servable(state);
  if (checked || !is_machine_state_dir(ctx, state)) return checked;
  const files::Unservable* why = checked.error().find<files::Unservable>();
  if (!why) return checked;
  const std::string exe = command_word(installed_exe_path(ctx));
  const std::string dir = command_word(state.dir);
  if (why->why == files::Unservable::Why::Open) {
    return fail(fmt::format(
        "{}, so it is not served: as root, `{} install --start` sets it right and checks what is "
        "in it",
        checked.error().to_string(), exe));
  }
  return fail(fmt::format(
      "{}, so it is not served: as root, `chown -R {} {}` gives it back if that was a slip, "
      "then `{} start`; or `{} install --start` moves it aside with its links and makes a new one",
      checked.error().to_string(), machine_owner_text(), dir, exe, exe));
}

Error with_service_remedy(Error error, const Context& ctx, const files::BindingPaths& state) {
  if (platform::fs::code_of(error) != platform::fs::Errc::AccessDenied) return error;
  // Its owner set right and its group left to another account, or modes changed by hand: the
  // service's account is shut out of what it keeps.
  const std::string exe = command_word(installed_exe_path(ctx));
  return Error(fmt::format(
      "{}; the service may not use its state directory {}: as root, `chown -R {} {}` gives it "
      "back, then `{} start`; or `{} install --start` sets it right and checks what is in it",
      error.to_string(), command_word(state.dir), machine_owner_text(), command_word(state.dir),
      exe, exe));
}

std::string moved_aside_lines(const Context& ctx, const files::BindingPaths& state) {
  std::string out;
  for (const files::MovedAside& aside : files::moved_aside(state)) {
    out += log::terminal_text(moved_aside_text(aside, state.dir, root_command(ctx, state), false,
                                               own_folder(ctx, state)));
    out += "\n";
  }
  return out;
}

Error with_rights_remedy(Error error, std::string_view command, const Context& ctx,
                         const files::BindingPaths& state) {
  if (files::is_elevated() || platform::fs::code_of(error) != platform::fs::Errc::AccessDenied) {
    return error;
  }
  const std::string self = self_command_of(ctx.program);
  const auto own = own_folder(ctx, state);
  return Error(fmt::format("{} ({})",
                           own ? own_folder_rights_text(command, state.dir, self, *own)
                               : needs_root_text(command, state.dir, self),
                           error.to_string()));
}

}  // namespace zodazador::main
