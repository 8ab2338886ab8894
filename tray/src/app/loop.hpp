#pragma once
// The tray's event loop: its state (TrayApp), the one-time work when the loop starts (init) and
// what it does with each event (handle_event). Only the loop's thread touches TrayApp, the
// desktop and the page; every worker thread gets its own proxy copy and reports back through it.
//
// The workers the loop starts, and the few operations it needs from the system, come in through
// Workers, so the loop is driven in tests by scripted events against fakes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "base/src/error.hpp"
#include "base/src/time.hpp"
#include "platform/src/local_socket.hpp"
#include "tray/src/app/menu.hpp"
#include "tray/src/app/window.hpp"
#include "tray/src/core/app/answer.hpp"
#include "tray/src/core/app/desktop.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/icon_state.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/core/model/snapshot.hpp"
#include "tray/src/ipc/incoming.hpp"
#include "tray/src/update/records.hpp"

namespace zodazador::app {

// A page request the loop accepted either started a conversation (its answers' sending end) or
// was refused with a translation key that the page is shown as the enrolment's failure.
struct Refused {
  std::string key;
};
using ConversationStart = std::variant<AnswerSender, Refused>;

// Everything the loop starts or asks of the system. An empty member does nothing (a query gives
// its default), so a partial set still runs.
struct Workers {
  // Started once by make_tray_app, each on a thread of its own.
  std::function<void(EventProxy proxy, std::filesystem::path state_dir, bool notify)> watch;
  std::function<void(EventProxy proxy)> update_timer;

  // Started by the loop for one request; each checks its request, starts its thread and returns.
  // enrolCode, enrolLogin and removeLink (the last with the removal kind): the request's checks,
  // its line and the conversation thread.
  std::function<ConversationStart(ipc::Incoming request, Lang lang, EventProxy proxy)> conversation;
  // enrolProvider: its checks and the browser sign-in thread with the portal address.
  std::function<ConversationStart(ipc::Incoming::EnrolProvider request, Lang lang, EventProxy proxy,
                                  std::string portal_url)>
      sign_in;
  // The elevated removal of a live link (the id is already checked).
  std::function<void(std::string agent_id, Lang lang, EventProxy proxy)> remove_elevated;
  // The service repair, also the start of the service after an opening by hand.
  std::function<void(ipc::FixAction action, Lang lang, EventProxy proxy)> fix;
  std::function<void(Lang lang, EventProxy proxy)> stop_and_quit;
  std::function<void(bool on, Lang lang, EventProxy proxy)> set_logging;
  std::function<void(bool on, Lang lang, EventProxy proxy)> set_system_autostart;
  // An update check the page asked for.
  std::function<void(Lang lang, EventProxy proxy)> check_updates;

  // Done on the loop's thread.
  // The icon's whole switch (set_icon_autostart): the tray-hidden marker, the user's autostart
  // entry, the log line, and the icon and the view through the loop's two hooks.
  std::function<void(bool on, std::function<void(bool visible)> set_icon_visible,
                     std::function<void()> refresh_view)>
      set_icon_autostart;
  // Turns the update check on or off in its settings file, under the settings' lock.
  std::function<void(bool on)> set_update_check;
  std::function<model::ServiceFacts()> read_service_facts;
  std::function<model::StatusSnapshot(const std::filesystem::path& state_dir)> read_status;
  std::function<update::Settings()> update_settings;
  std::function<update::UpdateStatus()> update_status;
  std::function<IconPixels(IconState state)> icon_image;
  // The opener: blocks until it has handed the address or folder over (up to about 2 s), so the
  // loop runs it through start_worker, never on its own thread.
  std::function<Result<void>(const std::string& url)> open_url;
  std::function<Result<void>(const std::filesystem::path& path)> shell_open;
  // Runs a job off the loop's thread. Empty: a detached thread of its own.
  std::function<void(std::function<void()> job)> start_worker;
  // A desktop notification; used by the watcher and the update check, handed to them by whoever
  // composes the tray.
  std::function<void(const std::string& title, const std::string& text)> toast;
  // Started with each created window: sends PaintFallback after 1.5 s. Empty: a detached thread
  // running paint_fallback_timer with a real sleep.
  std::function<void(EventProxy proxy)> paint_fallback;
};

// How the tray was started: no argument or "--tray", "--open", "--reopen".
struct StartFlags {
  bool open_at_start = false;
  bool opened_by_hand = false;
};

struct TrayApp {
  Desktop* desktop = nullptr;
  Workers workers;
  StartFlags flags;
  std::filesystem::path state_dir;
  // The tray's per-user folder (saved language, tray-hidden marker).
  std::filesystem::path data_dir;
  EventProxy proxy;
  Lang lang = Lang::En;
  model::ServiceFacts facts;  // Unsupported until init
  std::optional<TrayTexts> texts;
  bool icon = false;  // the icon was created
  std::optional<TrayMenu> menu;
  uint64_t menu_serial = 0;
  std::string portal_url;
  std::optional<TrayWindow> window;
  // The running conversation's answers; present exactly while one runs.
  std::optional<AnswerSender> answers;
  bool removing = false;  // an elevated removal runs
  bool ended = false;     // the loop was told to quit
  Clock* clock = nullptr;
  // Held until the process exits: the single-instance lock.
  platform::Fd lock;

  // New enrolments and removals are refused while busy.
  bool busy() const { return answers.has_value() || removing; }
  // The state the icon shows, offline before the first texts.
  IconState icon_state() const;
};

// The loop has started: status, texts, menu and icon; the window when the tray was started to
// open it.
void init(TrayApp& app);
// One event, on the loop's thread. Events after the quit are ignored.
void handle_event(TrayApp& app, TrayEvent event);

// The page's message, already decoded.
void dispatch_page_message(TrayApp& app, ipc::Incoming message);

// Ends the tray: window and icon go, the loop ends with code 0.
void quit_icon(TrayApp& app);

}  // namespace zodazador::app
