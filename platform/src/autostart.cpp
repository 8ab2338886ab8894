/*
 * Writes, reads and removes the XDG autostart entry that starts the tray at login. format_entry
 * escapes the program path for a quoted Exec line, and put_entry creates the folder and swaps the
 * file in whole. read_entry and exec_program undo those two layers of escaping in reverse order to
 * get the path back. set_run_value and remove_run_value resolve the running program and the user's
 * folder; removal leaves a Hidden=true opt-out in place.
 */
#include "platform/src/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/src/text.hpp"
#include "platform/src/fs/replace_file.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/host.hpp"

namespace zodazador::platform::autostart {
namespace {

using fs::os_fail;

// The entry file in `dir` (made when missing), replaced in one rename.
Result<void> put_entry(const std::filesystem::path& dir, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error text carries the OS message and its number, so the cause is still visible after the
  // path is lost.
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return fs::replace_file(dir / kEntryFile, text, 0644);
}

}  // namespace

Result<std::string> format_entry(const std::filesystem::path& program) {
  // Inside the quotes of an Exec line `"`, `` ` ``, `$` and `\` take a backslash; the value is
  // then a desktop-entry string, where a backslash is written twice; `%` starts a field code.
  std::string quoted = "\"";
  for (char c : program.string()) {
    // Tab is refused too, because it falls below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("the program path " + program.string() + " holds a control character");
    }
    // Each of these characters gets two backslash characters in the file. For the path /a$b the
    // line reads Exec="/a\\$b"; read_entry turns this into "/a\$b", and exec_program then gives
    // /a$b.
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
    } else if (c == '\\') {
      // A backslash becomes four backslashes in the file, two after read_entry and one after
      // exec_program.
      quoted += "\\\\\\";
    } else if (c == '%') {
      // A percent sign is written twice, and exec_program turns "%%" back into one.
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

std::optional<EntryInfo> read_entry(const std::filesystem::path& dir) {
  std::ifstream in(dir / kEntryFile, std::ios::binary);
  // A missing or unopenable file gives no entry, the same as a read that fails partway.
  if (!in) return std::nullopt;
  EntryInfo info;
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = text::trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Keys are taken only from the [Desktop Entry] group; any other group's keys are skipped
      // until that header appears again.
      in_main_group = l == "[Desktop Entry]";
      continue;
    }
    size_t eq = l.find('=');
    if (!in_main_group || eq == std::string_view::npos) continue;
    std::string_view key = text::trim(l.substr(0, eq)), value = text::trim(l.substr(eq + 1));
    // Only the exact value "true" hides the entry; any other Hidden value leaves it visible.
    if (key == "Hidden") info.hidden = value == "true";
    if (key != "Exec") continue;
    // A desktop-entry string: \s, \n, \t, \r and \\ are escapes.
    info.exec.clear();
    for (size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      // A backslash at the very end has nothing to escape and is kept as it is.
      if (c == '\\' && i + 1 < value.size()) {
        char n = value[++i];
        c = n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n;
      }
      info.exec += c;
    }
  }
  // Reaching end of file also sets failbit, so only badbit counts as a failed read.
  if (in.bad()) return std::nullopt;
  return info;
}

std::string exec_program(std::string_view exec) {
  exec = text::trim(exec);
  std::string out;
  if (exec.empty() || exec.front() != '"') {
    // When there is no space or tab, end is npos and the whole value is the program.
    size_t end = exec.find_first_of(" \t");
    for (size_t i = 0; i < exec.size() && i < end; ++i) {
      out += exec[i];
      if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
    }
    return out;
  }
  // Inside quotes a backslash takes the next character literally; "%%" is a percent sign.
  for (size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) {
      ++i;
    } else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
      ++i;
    }
    out += exec[i];
  }
  return out;
}

Result<void> write_hidden_entry(const std::filesystem::path& dir) {
  return put_entry(dir, "[Desktop Entry]\nType=Application\nName=" + std::string(kEntryName) +
                            "\nHidden=true\n");
}

Result<void> remove_visible_entry(const std::filesystem::path& dir) {
  // A missing or unreadable entry is not an opt-out, so it goes on to removal, where a missing
  // file counts as removed.
  if (auto entry = read_entry(dir); entry && entry->hidden) return {};
  return remove_entry(dir);
}

Result<std::filesystem::path> user_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, and the lookup falls back to HOME.
  if (config && config[0] == '/') return std::filesystem::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "autostart";
  passwd pw{};
  passwd* found = nullptr;
  // A user record that needs more than this buffer makes getpwuid_r fail, and that failure is
  // reported as an unknown home folder.
  std::string buf(16384, '\0');
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
      found->pw_dir[0] != '/') {
    return fail("the home folder of this user is not known");
  }
  return std::filesystem::path(found->pw_dir) / ".config" / "autostart";
}

Result<void> write_entry(const std::filesystem::path& dir, const std::filesystem::path& program) {
  ZZ_TRY(std::string text, format_entry(program));
  return put_entry(dir, text);
}

Result<void> remove_entry(const std::filesystem::path& dir) {
  // Failing with ENOENT means the entry was already gone, which counts as success.
  if (::unlink((dir / kEntryFile).c_str()) != 0 && errno != ENOENT) return os_fail(errno);
  return {};
}

Result<void> set_run_value() {
  std::optional<std::filesystem::path> program = program_path();
  // The program path is checked first, so no folder is looked up for an entry that could not be
  // written.
  if (!program) return fail("the path of this program is not known");
  ZZ_TRY(std::filesystem::path dir, user_dir());
  return write_entry(dir, *program);
}

Result<void> remove_run_value() {
  ZZ_TRY(std::filesystem::path dir, user_dir());
  return remove_visible_entry(dir);
}

}  // namespace zodazador::platform::autostart
