/*
 * Runs the tray's single-threaded state machine. init reads status and service facts, computes
 * texts and menu, creates the icon, and opens the window when the start flags ask for it.
 * handle_event then dispatches each TrayEvent by its variant type, and page text is size-checked,
 * parsed and passed to dispatch_page_message. Status and language changes recompute TrayTexts and
 * rebuild the menu under a new serial, and they push menu, image and tooltip to the desktop only
 * when an icon exists. Blocking or elevated work goes through the Workers hooks, and an empty hook
 * is skipped. Once quit_icon sets ended, every later event is dropped.
 */
#include "tray/src/app/loop.hpp"

#include <fmt/format.h>

#include <system_error>
#include <type_traits>

#include "agent/src/link_pipe/protocol.hpp"
#include "base/src/async/thread_plane.hpp"
#include "base/src/sum.hpp"
#include "base/src/text.hpp"
#include "tray/src/app/window.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/ipc/link_request.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::app {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Reasons handed to show_window_once: one for the page's Painted message, one for the
// PaintFallback event.
constexpr std::string_view kPaintedReason = "the page painted its first state";
constexpr std::string_view kFallbackReason =
    "fallback after 1.5 s: the page did not report its first paint";

// Uses the injected reader when set, otherwise the model's own reader of the state directory.
model::StatusSnapshot read_status(TrayApp& app) {
  return app.workers.read_status ? app.workers.read_status(app.state_dir)
                                 : model::read_status(app.state_dir);
}

// Without a facts reader the result is a default-constructed ServiceFacts.
model::ServiceFacts read_facts(TrayApp& app) {
  return app.workers.read_service_facts ? app.workers.read_service_facts() : model::ServiceFacts{};
}

// The opener waits for the program it hands over to; the menu and the window must not freeze
// meanwhile. Its failures are ignored either way.
void off_the_loop(TrayApp& app, std::function<void()> job) {
  // An injected starter decides where the job runs; otherwise it gets a detached thread.
  if (app.workers.start_worker) {
    app.workers.start_worker(std::move(job));
  } else {
    async::start_detached(std::move(job));
  }
}

// With no opener the request is silently ignored. The hook and url are captured by value because
// the job runs after this call returns.
void open_url(TrayApp& app, const std::string& url) {
  if (!app.workers.open_url) return;
  off_the_loop(app, [open = app.workers.open_url, url] { (void)open(url); });
}

// The log folder is computed here on the loop's thread, and only the finished path goes to the
// worker.
void open_logs(TrayApp& app) {
  if (!app.workers.shell_open) return;
  off_the_loop(app, [open = app.workers.shell_open, folder = log_folder(app.state_dir)] {
    (void)open(folder);
  });
}

// Stores new texts with their menu; the portal address follows the texts.
void store_texts(TrayApp& app, TrayTexts texts, TrayMenu menu) {
  // Copied before texts is moved into app.texts, so it must stay first.
  app.portal_url = texts.portal_url;
  app.menu = std::move(menu);
  app.texts = std::move(texts);
}

// With no running conversation the answer is dropped, and a failed send is ignored.
void send_answer(TrayApp& app, WipedText line) {
  if (app.answers) (void)app.answers->send(std::move(line));
}

// Success stores the answer sender, which makes busy() true until ConversationEnded resets it. A
// refusal's key goes to the page as the enrolment's error.
void start_conversation(TrayApp& app, ipc::Incoming message) {
  if (!app.workers.conversation) return;
  ConversationStart started = app.workers.conversation(std::move(message), app.lang, app.proxy);
  if (auto* sender = std::get_if<AnswerSender>(&started)) {
    app.answers.emplace(std::move(*sender));
  } else {
    enrol_error_to_page(app, std::get<Refused>(started).key);
  }
}

// The saved choice comes from lang_on_request. The log quotes the sent text cut by utf8::truncate
// to 16.
void change_language(TrayApp& app, std::string_view sent) {
  const Lang old = app.lang;
  const Lang picked = lang_on_request(app.data_dir, sent, old);
  log_line(fmt::format("language picked {} -> {} (was {})", quoted(utf8::truncate(sent, 16)),
                       lang_log_name(picked), lang_log_name(old)));
  // An unchanged language rebuilds nothing.
  if (picked == old) return;
  app.lang = picked;
  set_current_lang(picked);
  TrayTexts texts = compute_tray_texts(read_status(app), app.facts, app.state_dir, app.lang);
  // A new serial gives every menu id a new suffix, so a choice from the previous menu matches
  // nothing in menu_chosen.
  TrayMenu menu = build_menu(texts, app.lang, ++app.menu_serial);
  if (app.icon) {
    app.desktop->set_icon_menu(menu.menu);
    app.desktop->set_icon_tooltip(texts.tooltip);
  }
  store_texts(app, std::move(texts), std::move(menu));
  // The page gets its new strings before the view is refreshed.
  if (app.window) post_to_page(app, ipc::out::strings(app.lang));
  refresh_view(app);
}

// Texts are computed from e.facts before those facts are moved into app.facts.
void status_changed(TrayApp& app, event::StatusChanged& e) {
  TrayTexts texts = compute_tray_texts(e.snapshot, e.facts, app.state_dir, app.lang);
  app.facts = std::move(e.facts);
  // Unchanged texts keep the menu, icon and tooltip as they are; only the view is refreshed, with
  // current facts.
  if (app.texts && *app.texts == texts) {
    refresh_view(app, true);
    return;
  }
  TrayMenu menu = build_menu(texts, app.lang, ++app.menu_serial);
  // Computed once and used for both the tray icon and the window icon.
  const IconPixels image = icon_image(app, texts.icon_state);
  if (app.icon) {
    app.desktop->set_icon_menu(menu.menu);
    app.desktop->set_icon_image(image);
    app.desktop->set_icon_tooltip(texts.tooltip);
  }
  if (app.window) app.desktop->set_window_icon(image);
  store_texts(app, std::move(texts), std::move(menu));
  refresh_view(app, true);
}

// Ids carry the current menu's serial, so an id from a replaced menu falls through every branch.
void menu_chosen(TrayApp& app, const std::string& id) {
  if (!app.menu) return;
  const MenuIds& ids = app.menu->ids;
  if (id == ids.open) {
    open_window(app, app.icon_state());
  } else if (id == ids.portal) {
    open_url(app, app.portal_url);
  } else if (id == ids.logs) {
    open_logs(app);
  } else if (id == ids.quit) {
    (void)app.proxy(event::AskInPage{ipc::confirm_modal(app.lang, false)});
  } else if (id == ids.stop) {
    // Facts are read again at the moment of choice. A missing or stopped service quits the icon at
    // once; otherwise the page asks first, and confirm_modal's flag is true only for the stop
    // question.
    const model::ServiceFacts facts = read_facts(app);
    const auto* installed = facts.get<model::ServiceFacts::Installed>();
    const bool nothing_to_stop =
        facts.is<model::ServiceFacts::Missing>() ||
        (installed && installed->run == platform::service::ServiceState::Stopped);
    if (nothing_to_stop) {
      (void)app.proxy(event::QuitIcon{});
    } else {
      (void)app.proxy(event::AskInPage{ipc::confirm_modal(app.lang, true)});
    }
  }
}

// The window is opened first so the question has a page to appear in.
void ask_in_page(TrayApp& app, const Json& modal) {
  open_window(app, app.icon_state());
  if (app.window) {
    post_to_page(app, modal);
    // A window that has not painted yet comes up at its first paint, with the question in it.
    if (app.window->shown) app.desktop->show_window();
    return;
  }
  // With no window, only a "notice" question quits the icon; any other question is dropped.
  const auto id = modal.find("id");
  if (id != modal.end() && id->is_string() && id->get<std::string>() == "notice") {
    log_line("no window for the question; the icon quits, the service stays");
    (void)app.proxy(event::QuitIcon{});
  }
}

// True only for an object with phase "done" and a boolean removed that is true.
// {"phase":"done","removed":false} gives false.
bool removal_done(const Json& message) {
  if (!message.is_object()) return false;
  const auto phase = message.find("phase");
  const auto removed = message.find("removed");
  return phase != message.end() && *phase == "done" && removed != message.end() &&
         removed->is_boolean() && removed->get<bool>();
}

}  // namespace

IconState TrayApp::icon_state() const { return texts ? texts->icon_state : IconState::Offline; }

// Status and facts are read here, before any event is handled.
void init(TrayApp& app) {
  const model::StatusSnapshot snapshot = read_status(app);
  app.facts = read_facts(app);
  TrayTexts texts = compute_tray_texts(snapshot, app.facts, app.state_dir, app.lang);
  TrayMenu menu = build_menu(texts, app.lang, ++app.menu_serial);
  // Without an icon the tray goes on: the window still works.
  app.icon = app.desktop->create_icon(texts.tooltip, icon_image(app, texts.icon_state), menu.menu)
                 .has_value();
  // The hidden marker is applied after creation, so the icon exists but stays out of view.
  if (app.icon && tray_hidden(app.data_dir)) app.desktop->set_icon_visible(false);
  store_texts(app, std::move(texts), std::move(menu));
  if (app.flags.open_at_start) {
    open_window(app, app.icon_state());
    // Only a start by hand also starts the service when autostart is off.
    if (app.flags.opened_by_hand) start_service_if_autostart_off(app);
  }
}

// Window first, then icon. ended is set before quit(0), so events still queued are ignored by
// handle_event.
void quit_icon(TrayApp& app) {
  if (app.window) {
    app.desktop->destroy_window();
    app.window.reset();
  }
  if (app.icon) {
    app.desktop->remove_icon();
    app.icon = false;
  }
  app.ended = true;
  app.desktop->quit(0);
}

void handle_event(TrayApp& app, TrayEvent event) {
  if (app.ended) return;
  std::visit(Overloaded{
                 [&](event::StatusChanged& e) { status_changed(app, e); },
                 [&](event::MenuChosen& e) { menu_chosen(app, e.id); },
                 [&](event::IconMouse& e) {
                   // Only a double click opens the window; other mouse actions do nothing.
                   if (e.action != MouseAction::DoubleClick) return;
                   open_window(app, app.icon_state());
                   start_service_if_autostart_off(app);
                 },
                 [&](event::PagePosted& e) {
                   // Oversized text is dropped before parsing, and text that fails to parse is
                   // dropped too. The page gets no reply in either case.
                   if (e.text.size() > ipc::kMaxIncomingBytes) return;
                   auto message = ipc::parse_incoming(e.text.view());
                   if (!message) return;
                   dispatch_page_message(app, std::move(*message));
                 },
                 [&](event::ForPage& e) {
                   // A finished removal clears the removing flag, which lifts busy(). The message
                   // still goes to the page.
                   if (removal_done(e.message)) app.removing = false;
                   post_to_page(app, e.message);
                 },
                 [&](event::Refresh& r) { refresh_view(app, r.facts_current); },
                 [&](event::OpenWindow&) {
                   open_window(app, app.icon_state());
                   start_service_if_autostart_off(app);
                 },
                 [&](event::ConversationEnded&) {
                   app.answers.reset();
                   refresh_view(app);
                 },
                 [&](event::QuitIcon&) { quit_icon(app); },
                 [&](event::AskInPage& e) { ask_in_page(app, e.modal); },
                 [&](event::PaintFallback&) { show_window_once(app, kFallbackReason); },
                 [&](event::WindowCloseRequested&) { close_window(app); },
                 [&](event::WindowResized&) {
                   // Resizes only while a window exists.
                   if (app.window) app.desktop->fit_webview();
                 },
             },
             event);
}

void dispatch_page_message(TrayApp& app, ipc::Incoming message) {
  using In = ipc::Incoming;
  auto& w = app.workers;
  std::visit(Overloaded{
                 [&](In::Ready&) { flush_on_ready(app); },
                 [&](In::EnrolCode&) {
                   // While a conversation or removal runs, the page gets "err.busy" and nothing
                   // starts.
                   if (app.busy()) return enrol_error_to_page(app, "err.busy");
                   start_conversation(app, std::move(message));
                 },
                 [&](In::EnrolLogin&) {
                   if (app.busy()) return enrol_error_to_page(app, "err.busy");
                   start_conversation(app, std::move(message));
                 },
                 [&](In::EnrolProvider& m) {
                   if (app.busy()) return enrol_error_to_page(app, "err.busy");
                   // Without a sign-in worker the request is ignored, with no error to the page.
                   if (!w.sign_in) return;
                   ConversationStart started =
                       w.sign_in(std::move(m), app.lang, app.proxy, app.portal_url);
                   if (auto* sender = std::get_if<AnswerSender>(&started)) {
                     app.answers.emplace(std::move(*sender));
                   } else {
                     enrol_error_to_page(app, std::get<Refused>(started).key);
                   }
                 },
                 [&](In::AnswerSecondFactor& m) {
                   // The code is trimmed of surrounding spaces before it is sent.
                   send_answer(app, link_pipe::two_factor_answer(text::trim(m.code.view())));
                 },
                 [&](In::AnswerDatabase& m) { send_answer(app, link_pipe::database_answer(m.id)); },
                 [&](In::CancelEnrol&) { send_answer(app, link_pipe::cancel_line()); },
                 [&](In::Fix& m) {
                   if (w.fix) w.fix(m.action, app.lang, app.proxy);
                 },
                 [&](In::SetAutostart& m) {
                   if (!w.set_icon_autostart) return;
                   // The hooks capture app by reference; this holds because the switch runs on the
                   // loop's thread and returns before the loop goes on.
                   w.set_icon_autostart(
                       m.on,
                       [&](bool visible) {
                         if (app.icon) app.desktop->set_icon_visible(visible);
                       },
                       [&] { refresh_view(app); });
                 },
                 [&](In::SetSystemAutostart& m) {
                   if (w.set_system_autostart) w.set_system_autostart(m.on, app.lang, app.proxy);
                 },
                 [&](In::SetLogging& m) {
                   if (w.set_logging) w.set_logging(m.on, app.lang, app.proxy);
                 },
                 [&](In::FitHeight& m) { view::fit_height(app, m.h, m.dpr, m.why); },
                 [&](In::SetLang& m) { change_language(app, m.lang); },
                 [&](In::SetUpdateCheck& m) {
                   // The view is refreshed even without the hook, so the page shows the stored
                   // setting.
                   if (w.set_update_check) w.set_update_check(m.on);
                   refresh_view(app);
                 },
                 [&](In::CheckUpdates&) {
                   if (w.check_updates) w.check_updates(app.lang, app.proxy);
                 },
                 [&](In::OpenDownload&) { open_url(app, download_url(app.lang)); },
                 [&](In::InstallUpdate&) {},
                 [&](In::OpenPortal&) { open_url(app, app.portal_url); },
                 [&](In::OpenLogs&) { open_logs(app); },
                 [&](In::ModalAnswer& m) {
                   // The replace answer is sent whether the user agreed or not. Quit and stop act
                   // only on agreement.
                   if (m.id == "replace") {
                     send_answer(app, link_pipe::replace_answer(m.ok));
                   } else if (m.id == "quit" && m.ok) {
                     quit_icon(app);
                   } else if (m.id == "stop" && m.ok) {
                     if (w.stop_and_quit) w.stop_and_quit(app.lang, app.proxy);
                   }
                 },
                 [&](In::Painted&) { show_window_once(app, kPaintedReason); },
                 [&](In::RemoveLink& m) {
                   if (app.busy()) return enrol_error_to_page(app, "err.busy");
                   // The id is checked before a conversation starts; a malformed one is reported
                   // as not found.
                   if (!files::is_agent_id(m.agent))
                     return enrol_error_to_page(app, "err.not_found");
                   start_conversation(app, std::move(message));
                 },
                 [&](In::RemoveAdmin& m) {
                   if (!files::is_agent_id(m.agent))
                     return enrol_error_to_page(app, "err.not_found");
                   if (app.busy()) return enrol_error_to_page(app, "err.busy");
                   // Set before the worker starts. busy() stays true until a ForPage message
                   // reports the removal as done and removed.
                   app.removing = true;
                   if (w.remove_elevated) w.remove_elevated(m.agent, app.lang, app.proxy);
                 },
             },
             message.value);
}

}  // namespace zodazador::app
