#include "tray/gtk/loop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <deque>
#include <optional>

#include "base/src/mutex.hpp"

namespace zodazador::gtk {

Result<void> init_display() {
  // The window's class and the name the desktop shows for the process, as the application id
  // does elsewhere.
  g_set_prgname("zodazador");
  g_set_application_name("ZODAZador");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  // GTK, WebKit and the indicator library each ask GIO for the shared session bus connection and
  // drop it again, so it is closed and reopened as windows come and go. This GLib can hand a
  // caller the connection another thread is finalising (the indicator then never registers): one
  // reference held for the life of the process keeps the connection from ever being finalised.
  // Without a session bus there is nothing to hold, and no icon either.
  static GDBusConnection* const session_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  (void)session_bus;
  return {};
}

struct LoopShared {
  Mutex mutex;
  std::deque<app::TrayEvent> queue ZZ_GUARDED_BY(mutex);
  bool ended ZZ_GUARDED_BY(mutex) = false;
  bool scheduled ZZ_GUARDED_BY(mutex) = false;  // a drain is queued on the main context
  bool started ZZ_GUARDED_BY(mutex) = false;    // on_start ran; events wait for it
  // The loop's thread: it alone runs the loop, its callbacks and quit().
  Sequence loop_thread;
  GMainLoop* main_loop ZZ_GUARDED_BY(loop_thread) = nullptr;
  const std::function<void(app::TrayEvent)>* handler ZZ_GUARDED_BY(loop_thread) = nullptr;
  const std::function<void()>* on_start ZZ_GUARDED_BY(loop_thread) = nullptr;
  int code ZZ_GUARDED_BY(loop_thread) = 0;
};

namespace {

using Shared = std::shared_ptr<LoopShared>;

gboolean drain(gpointer data) {
  const Shared& s = *static_cast<Shared*>(data);
  s->loop_thread.assert_on();
  for (;;) {
    std::optional<app::TrayEvent> event;
    {
      MutexLock lock(s->mutex);
      if (s->queue.empty() || s->ended || !s->handler) {
        s->scheduled = false;
        return G_SOURCE_REMOVE;
      }
      event.emplace(std::move(s->queue.front()));
      s->queue.pop_front();
    }
    (*s->handler)(std::move(*event));
  }
}

// The default main context may be woken from any thread.
void schedule(const Shared& s) {
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, new Shared(s),
                  [](gpointer p) { delete static_cast<Shared*>(p); });
}

gboolean start(gpointer data) {
  const Shared& s = *static_cast<Shared*>(data);
  s->loop_thread.assert_on();
  if (s->on_start) (*s->on_start)();
  bool wake = false;
  {
    MutexLock lock(s->mutex);
    s->started = true;
    if (!s->ended && !s->queue.empty() && !s->scheduled) wake = s->scheduled = true;
  }
  if (wake) schedule(s);
  return G_SOURCE_REMOVE;
}

}  // namespace

GtkLoop::GtkLoop() : shared_(std::make_shared<LoopShared>()) {}

GtkLoop::~GtkLoop() {
  MutexLock lock(shared_->mutex);
  shared_->ended = true;
  shared_->queue.clear();
}

app::EventProxy GtkLoop::proxy() const {
  return [s = shared_](app::TrayEvent event) {
    bool wake = false;
    {
      MutexLock lock(s->mutex);
      if (s->ended) return false;
      s->queue.push_back(std::move(event));
      if (s->started && !s->scheduled) wake = s->scheduled = true;
    }
    if (wake) schedule(s);
    return true;
  };
}

int GtkLoop::run(const std::function<void()>& on_start,
                 const std::function<void(app::TrayEvent)>& on_event) {
  LoopShared& s = *shared_;
  s.loop_thread.assert_on();
  {
    MutexLock lock(s.mutex);
    if (s.ended) return s.code;
  }
  s.main_loop = g_main_loop_new(nullptr, FALSE);
  s.on_start = &on_start;
  s.handler = &on_event;
  // Before any queued event, and before the first drawing.
  g_idle_add_full(G_PRIORITY_HIGH, start, new Shared(shared_),
                  [](gpointer p) { delete static_cast<Shared*>(p); });
  g_main_loop_run(s.main_loop);
  {
    MutexLock lock(s.mutex);
    s.ended = true;
    s.queue.clear();
    s.handler = nullptr;
    s.on_start = nullptr;
  }
  g_main_loop_unref(s.main_loop);
  s.main_loop = nullptr;
  return s.code;
}

void GtkLoop::quit(int code) {
  LoopShared& s = *shared_;
  s.loop_thread.assert_on();
  {
    MutexLock lock(s.mutex);
    s.ended = true;
    s.queue.clear();
  }
  s.code = code;
  if (s.main_loop) g_main_loop_quit(s.main_loop);
}

void GtkLoop::on_sigusr2_for_testing(std::function<void()> f) {
  sigusr2_ = std::move(f);
  g_unix_signal_add(
      SIGUSR2,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_CONTINUE;
      },
      &sigusr2_);
}

}  // namespace zodazador::gtk
