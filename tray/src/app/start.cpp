/*
 * Runs the tray's start: taking the single-instance lock, handing over between versions, and
 * building the start and loop state. start_tray first repairs autostart, then picks the state
 * directory and turns logging on before trying take_over_icon. A start that does not get the lock
 * leaves an open request when asked to open the window, then returns none. take_over_icon first
 * tries the lock. If the lock is held and our version is newer, it writes a quit request and polls
 * until the lock frees or the deadline passes. make_tray_app starts the watch and update workers,
 * then fills TrayApp from the start state.
 */
#include "tray/src/app/start.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "agent/src/files/state_dir.hpp"
#include "base/src/built_in_addresses.hpp"
#include "base/src/text.hpp"
#include "platform/src/file_lock.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/core/app/notify.hpp"
#include "tray/src/update/records.hpp"

namespace zodazador::app {

namespace fs = std::filesystem;

namespace {

void touch(const fs::path& path) { std::ofstream out(path, std::ios::binary | std::ios::app); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::string read_quietly(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An open error or a read error both give empty text, never a partial read.
  return in.bad() ? std::string() : text;
}

bool try_lock(const platform::Fd& lock) {
  // A failed attempt to take the lock counts the same as a lock that is held.
  auto taken = platform::try_lock_exclusive(lock.get());
  return taken && *taken;
}

TakeOver owner(platform::Fd lock) {
  // The new owner clears any quit request left over from the hand-over. It then writes its own
  // version into the lock file, which is the text a later start reads to compare versions.
  remove_quietly(quit_request_path());
  (void)platform::rewrite_lock_file(lock.get(), update::kVersion);
  return TakeOver{true, std::move(lock)};
}

// Leaves the log's old place (directly in the data folder) for the Logs folder, once.
void move_old_log() {
  const fs::path old = data_dir() / "window.log";
  // The log is moved only when the old file is a plain file and nothing is at the new place yet. A
  // failure to create the folder leaves it where it is, and a rename error is ignored.
  if (!platform::fs::is_plain_file(old)) return;
  const fs::path now = window_log_path();
  if (platform::fs::exists_no_follow(now)) return;
  std::error_code ec;
  fs::create_directories(now.parent_path(), ec);
  if (ec) return;
  fs::rename(old, now, ec);
}

}  // namespace

fs::path lock_path() { return runtime_file(".lock"); }

TakeOver take_over_icon(const TakeOverTiming& timing) {
  SystemClock system_clock;
  Clock& clock = timing.clock != nullptr ? *timing.clock : system_clock;
  auto sleep = timing.sleep ? timing.sleep
                            : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };

  auto opened = platform::open_lock_file(lock_path());
  if (!opened) return {};
  platform::Fd lock = std::move(*opened);
  if (try_lock(lock)) return owner(std::move(lock));

  // The holder's version is read from the lock file's text.
  const std::string held_by = read_quietly(lock_path());
  const auto theirs = version_parts(held_by);
  const auto ours = version_parts(update::kVersion);
  // Our start counts as newer when the holder's text yields no version, or when both versions
  // parse and ours compares greater. Example: holder "1.2.0" and ours "1.3.0" gives newer. An
  // equal or newer holder, or our own version failing to parse, leaves the holder running.
  const bool newer = !theirs || (ours && *ours > *theirs);
  if (!newer) return {};

  log_line(fmt::format("an icon of version {} runs; this is {}: asking it to quit",
                       quoted(text::trim(held_by)), update::kVersion));
  touch(quit_request_path());
  // The deadline uses the monotonic clock. With the 10 s deadline and 200 ms retries, that is
  // about fifty tries.
  const auto deadline = clock.monotonic_now() + kTakeOverDeadline;
  while (true) {
    if (try_lock(lock)) {
      log_line("took the icon over from the older version");
      return owner(std::move(lock));
    }
    if (clock.monotonic_now() >= deadline) {
      // On timeout the quit request is withdrawn and this start gives up. start_tray then leaves
      // the open request as it does for an equal or newer icon.
      remove_quietly(quit_request_path());
      log_line("the older icon did not quit; handing the open request over");
      return {};
    }
    sleep(kTakeOverRetry);
  }
}

fs::path tray_state_dir() {
  const char* v = std::getenv(std::string(files::kStateDirEnv).c_str());
  // The environment value is used only when it is non-empty, valid UTF-8.
  if (v != nullptr && *v != '\0' && utf8::is_valid(v)) return fs::path(v);
  return files::default_state_dir().dir;
}

std::optional<TrayStart> start_tray(StartFlags flags, const StartHooks& hooks) {
  if (hooks.repair_autostart) hooks.repair_autostart();
  TrayStart start;
  start.flags = flags;
  start.state_dir = tray_state_dir();
  (void)logging_on(start.state_dir);

  TakeOver took = take_over_icon(hooks.timing);
  if (!took.owner) {
    // touch creates the file, or keeps an existing one as it is.
    if (flags.open_at_start) touch(open_request_path());
    return std::nullopt;
  }
  start.lock = std::move(took.lock);
  // An open request left from an earlier hand-over must not open this icon's window.
  remove_quietly(open_request_path());
  move_old_log();
  start.lang = lang_at_start(data_dir());
  set_current_lang(start.lang);
  start.notify = notify_flag();
  return start;
}

TrayApp make_tray_app(TrayStart start, Desktop& desktop, EventProxy proxy, Workers workers,
                      Clock& clock) {
  // Both workers are optional hooks and start before the app state exists.
  if (workers.watch) workers.watch(proxy, start.state_dir, start.notify);
  if (workers.update_timer) workers.update_timer(proxy);
  TrayApp app;
  app.desktop = &desktop;
  app.workers = std::move(workers);
  app.flags = start.flags;
  app.state_dir = std::move(start.state_dir);
  app.data_dir = data_dir();
  app.proxy = std::move(proxy);
  app.lang = start.lang;
  app.facts = model::ServiceFacts{model::ServiceFacts::Unsupported{}};
  app.portal_url = std::string(built_in::kPortalUrl);
  app.clock = &clock;
  app.lock = std::move(start.lock);
  return app;
}

}  // namespace zodazador::app
