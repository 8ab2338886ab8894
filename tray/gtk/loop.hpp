#pragma once
// The tray's event loop on GTK's main loop. The loop's thread alone runs the handler; any other
// thread reaches it through the proxy, whose events are queued and drained from an idle callback
// in the order they were sent.

#include <functional>
#include <memory>

#include "base/src/error.hpp"
#include "tray/src/core/app/event.hpp"

namespace zodazador::gtk {

// Opens the display for this process (GTK's initialisation). Must be called on the main thread
// before a GtkLoop or any window exists; fails when there is no display to open.
Result<void> init_display();

struct LoopShared;

class GtkLoop {
 public:
  GtkLoop();
  ~GtkLoop();
  GtkLoop(const GtkLoop&) = delete;
  GtkLoop& operator=(const GtkLoop&) = delete;

  // Safe to copy to and call from any thread; false once the loop has ended.
  app::EventProxy proxy() const;

  // Runs `on_start` once the loop runs, then `on_event` for every event, until quit(). Returns
  // quit's code. Events sent after the end are refused; events queued but not handled are dropped.
  int run(const std::function<void()>& on_start,
          const std::function<void(app::TrayEvent)>& on_event);
  // Ends the loop after the handler in progress returns. Loop thread only.
  void quit(int code);

  // Calls `f` on the loop's thread on SIGUSR2 (JavaScriptCore keeps SIGUSR1 for its collector):
  // the desktop tests ask for a picture of the window at a moment of their choosing.
  void on_sigusr2_for_testing(std::function<void()> f);

 private:
  std::shared_ptr<LoopShared> shared_;
  std::function<void()> sigusr2_;
};

}  // namespace zodazador::gtk
