#include "tray/gtk/toast.hpp"

#include <libnotify/notify.h>

#include <string>

#include "base/src/mutex.hpp"

namespace zodazador::app {

void toast(std::string_view title, std::string_view text) {
  // libnotify keeps process-wide state of its own; the watcher and the update check may toast at
  // the same moment, so its calls are taken one at a time.
  static Mutex mutex;
  MutexLock lock(mutex);
  if (!notify_is_initted() && !notify_init("ZODAZador")) return;
  std::string head(title);
  // Notification services read the body as markup; the texts come from outside (tunnel users,
  // targets), so a "<" or "&" in them is shown, never interpreted.
  gchar* body = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
  NotifyNotification* n = notify_notification_new(head.c_str(), body, nullptr);
  g_free(body);
  if (!n) return;
  GError* error = nullptr;
  if (!notify_notification_show(n, &error)) g_clear_error(&error);
  g_object_unref(n);
}

}  // namespace zodazador::app
