#include "tray/gtk/run_tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

#include "agent/src/system/service_control.hpp"
#include "base/src/async/thread_plane.hpp"
#include "base/src/time.hpp"
#include "tray/gtk/desktop.hpp"
#include "tray/gtk/loop.hpp"
#include "tray/gtk/toast.hpp"
#include "tray/src/app/autostart.hpp"
#include "tray/src/app/link_request.hpp"
#include "tray/src/app/log.hpp"
#include "tray/src/app/loop.hpp"
#include "tray/src/app/menu.hpp"
#include "tray/src/app/removal.hpp"
#include "tray/src/app/start.hpp"
#include "tray/src/icon/icon.hpp"
#include "tray/src/ipc/conversation.hpp"
#include "tray/src/ipc/set_logging.hpp"
#include "tray/src/macupdate/check.hpp"
#include "tray/src/model/snapshot.hpp"
#include "tray/src/model/watch.hpp"
#include "tray/src/oauth/sign_in.hpp"
#include "tray/src/system/autostart.hpp"
#include "tray/src/system/elevated.hpp"
#include "tray/src/system/repair.hpp"
#include "tray/src/system/service_facts.hpp"
#include "tray/src/system/shell.hpp"

namespace zodazador::app {
namespace {

void show_toast(const std::string& title, const std::string& text) { toast(title, text); }

macupdate::CheckHooks check_hooks() {
  macupdate::CheckHooks hooks;
  hooks.builtin_feed = macupdate::builtin_feed();
  hooks.data_dir = data_dir();
  hooks.toast = show_toast;
  return hooks;
}

ConversationStart started_or_refused(std::expected<AnswerSender, std::string> started) {
  if (!started) return Refused{std::move(started.error())};
  return std::move(*started);
}

// The workers and system operations of the running tray. Each worker's thread is its own and
// ends with the process at the latest.
Workers desktop_workers() {
  Workers w;
  w.watch = [](EventProxy proxy, std::filesystem::path state_dir, bool notify) {
    model::WatchHooks hooks;
    hooks.toast = show_toast;
    hooks.tunnel_text = [](Lang lang, bool connected) {
      return std::string(tray_text(lang, connected ? kTrayConnectedToast : kTrayDisconnectedToast));
    };
    async::start_detached([proxy = std::move(proxy), state_dir = std::move(state_dir), notify,
                           hooks = std::move(hooks)]() mutable {
      model::watch(std::move(proxy), std::move(state_dir), notify, std::move(hooks));
    });
  };
  w.update_timer = [](EventProxy proxy) {
    async::start_detached([proxy = std::move(proxy)] { macupdate::timer(proxy, check_hooks()); });
  };
  w.check_updates = [](Lang lang, EventProxy proxy) {
    async::start_detached(
        [lang, proxy = std::move(proxy)] { macupdate::check_asked(lang, proxy, check_hooks()); });
  };

  w.conversation = [](ipc::Incoming request, Lang lang, EventProxy proxy) {
    return started_or_refused(start_request(request, lang, std::move(proxy), ipc::service_pipe()));
  };
  w.sign_in = [](ipc::Incoming::EnrolProvider request, Lang lang, EventProxy proxy,
                 std::string portal_url) {
    return started_or_refused(oauth::start_sign_in(
        request, lang, std::move(proxy), std::move(portal_url), ipc::service_pipe(),
        [](const std::string& url) { return system::open_url(url); }));
  };
  w.remove_elevated = [](std::string agent_id, Lang lang, EventProxy proxy) {
    async::start_detached([agent_id = std::move(agent_id), lang, proxy = std::move(proxy)] {
      remove_link_elevated(proxy, agent_id, lang, system::real_elevation());
    });
  };
  w.fix = [](ipc::FixAction action, Lang lang, EventProxy proxy) {
    async::start_detached([action, lang, proxy = std::move(proxy)] {
      system::fix(action, lang, proxy, system::service_control(), system::real_elevation());
    });
  };
  w.stop_and_quit = [](Lang lang, EventProxy proxy) {
    async::start_detached([lang, proxy = std::move(proxy)] {
      system::stop_service_and_quit(proxy, lang, system::service_control());
    });
  };
  w.set_logging = [](bool on, Lang, EventProxy proxy) {
    async::start_detached([on, proxy = std::move(proxy)] {
      ipc::set_logging(on, system::pipe_settings(system::service_control()),
                       [&proxy] { (void)proxy(event::Refresh{}); });
    });
  };
  w.set_system_autostart = [](bool on, Lang lang, EventProxy proxy) {
    async::start_detached([on, lang, proxy = std::move(proxy)] {
      system::set_system_autostart(
          on, lang, proxy, [](const std::vector<std::string>& arguments, Lang l) {
            return system::run_agent_elevated(arguments, l, system::real_elevation());
          });
    });
  };

  w.set_icon_autostart = [](bool on, std::function<void(bool)> set_icon_visible,
                            std::function<void()> refresh_view) {
    set_icon_autostart(on,
                       IconSwitch::current(std::move(set_icon_visible), std::move(refresh_view)));
  };
  w.set_update_check = [](bool on) {
    std::lock_guard lock(macupdate::SETTINGS_LOCK);
    macupdate::Settings settings = macupdate::read_settings(data_dir());
    settings.enabled = on;
    macupdate::write_settings(data_dir(), settings);
  };
  w.update_settings = [] {
    std::lock_guard lock(macupdate::SETTINGS_LOCK);
    return macupdate::read_settings(data_dir());
  };
  w.update_status = [] { return macupdate::lock_status(); };
  w.read_service_facts = [] { return system::read_service_facts(); };
  w.read_status = [](const std::filesystem::path& state_dir) {
    return model::read_status(state_dir);
  };
  w.icon_image = [](IconState state) { return icon::state_image(state); };
  w.open_url = [](const std::string& url) { return system::open_url(url); };
  w.shell_open = [](const std::filesystem::path& path) { return system::shell_open(path); };
  w.toast = show_toast;
  return w;
}

// ZODAZADOR_SNAPSHOT_FOR_TESTING=<prefix>: on SIGUSR2 the window's picture goes to <prefix>.png
// and the page's text to <prefix>.txt, for the desktop tests.
void snapshots_for_testing(gtk::GtkLoop& loop, gtk::GtkDesktop& desktop) {
  const char* prefix = std::getenv("ZODAZADOR_SNAPSHOT_FOR_TESTING");
  if (!prefix || !*prefix) return;
  std::string p = prefix;
  loop.on_sigusr2_for_testing(
      [&desktop, p] { desktop.snapshot_for_testing(p + ".png", p + ".txt"); });
}

}  // namespace

int run_tray(bool open_at_start, bool opened_by_hand) {
  StartHooks hooks;
  hooks.repair_autostart = [] { system::repair_run_value(); };
  std::optional<TrayStart> start = start_tray({open_at_start, opened_by_hand}, hooks);
  if (!start) return 0;

  // Only the tray opens the display, and only once it owns the icon: a second start, the
  // service and the console run without one.
  if (auto opened = gtk::init_display(); !opened) {
    log_line("no display: " + opened.error().to_string());
    std::cerr << "ZODAZador: " << opened.error().to_string() << "\n";
    return 1;
  }
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  SystemClock clock;
  TrayApp app = make_tray_app(std::move(*start), desktop, loop.proxy(), desktop_workers(), clock);
  snapshots_for_testing(loop, desktop);
  int code = loop.run([&] { init(app); }, [&](TrayEvent e) { handle_event(app, std::move(e)); });
  // The workers hold proxies and sleep on; the process ends here without waiting for them or
  // tearing down what they may still touch.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zodazador::app
