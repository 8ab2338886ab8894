#include "platform/src/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/src/fs/replace_file.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/host.hpp"

namespace zodazador::platform::autostart {
namespace {

std::unexpected<Error> os_fail(int err) { return std::unexpected(fs::os_error(err)); }

}  // namespace

Result<std::string> format_entry(const std::filesystem::path& program) {
  // Inside the quotes of an Exec line `"`, `` ` ``, `$` and `\` take a backslash; the value is
  // then a desktop-entry string, where a backslash is written twice; `%` starts a field code.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the program path " + program.string() + " holds a control character");
    }
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
    } else if (c == '\\') {
      quoted += "\\\\\\";
    } else if (c == '%') {
      quoted += '%';
    }
    quoted += c;
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         std::string(kEntryName) +
         "\n"
         "Exec=" +
         quoted +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<std::filesystem::path> user_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      found->pw_dir[0] != '/') {
    return fail("the home folder of this user is not known");
  }
  return std::filesystem::path(found->pw_dir) / ".config" / "autostart";
}

Result<void> write_entry(const std::filesystem::path& dir, const std::filesystem::path& program) {
  ZZ_TRY(std::string text, format_entry(program));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return fs::replace_file(dir / kEntryFile, text, 0644);
}

Result<void> remove_entry(const std::filesystem::path& dir) {
  if (::unlink((dir / kEntryFile).c_str()) != 0 && errno != ENOENT) return os_fail(errno);
  return {};
}

Result<void> set_run_value() {
  std::optional<std::filesystem::path> program = program_path();
  if (!program) return fail("the path of this program is not known");
  ZZ_TRY(std::filesystem::path dir, user_dir());
  return write_entry(dir, *program);
}

Result<void> remove_run_value() {
  ZZ_TRY(std::filesystem::path dir, user_dir());
  return remove_entry(dir);
}

}  // namespace zodazador::platform::autostart
