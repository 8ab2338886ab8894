#include "tray/gtk/run_tray.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/src/time.hpp"
#include "tray/gtk/desktop.hpp"
#include "tray/gtk/loop.hpp"
#include "tray/gtk/toast.hpp"
#include "tray/src/app/loop.hpp"
#include "tray/src/app/start.hpp"
#include "tray/src/app/workers.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/system/autostart.hpp"

namespace zodazador::app {
namespace {

void show_toast(const std::string& title, const std::string& text) { toast(title, text); }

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
  TrayApp app =
      make_tray_app(std::move(*start), desktop, loop.proxy(), desktop_workers(show_toast), clock);
  snapshots_for_testing(loop, desktop);
  int code = loop.run([&] { init(app); }, [&](TrayEvent e) { handle_event(app, std::move(e)); });
  // The workers hold proxies and sleep on; the process ends here without waiting for them or
  // tearing down what they may still touch.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace zodazador::app
