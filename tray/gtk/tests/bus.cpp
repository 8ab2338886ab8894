/*
 * Serves two session-bus names for the desktop tests and reads from the bus as a client.
 * BusService registers one object from an XML interface on a private connection, asks the bus for
 * a well-known name without queueing, and then runs its own main context on its own thread; start
 * blocks until that attempt has finished. Method calls and property reads land on that thread and
 * run the given handler or getter under the service's mutex, and each method call wakes waiters on
 * the condition variable, which is how ItemWatcher and NotificationServer let a test wait for
 * registrations or notifications. The records those handlers fill are shared between the lambdas
 * and the owning class and are read back only under the same mutex. bus_pid and item_property each
 * open and close a connection of their own for one synchronous call.
 */
#include "tray/gtk/tests/bus.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "testing/support/time_scale.hpp"

namespace zodazador::test {
namespace {

// Opens a new connection to the session bus instead of sharing the process's default one, so each
// caller gets its own unique name and its own dispatch, apart from any bus use by the code under
// test in the same process. Null when the bus address cannot be found or the connection fails; the
// caller owns the returned reference.
GDBusConnection* private_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  // The two flags make GDBus authenticate as a client and say Hello to the bus, so the connection
  // gets a unique name and can own names, as a shared bus connection would.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

}  // namespace

// One well-known name with one object, served on a thread of its own. The handler runs on that
// thread under the mutex and gives the method's reply (null for none).
struct BusService {
  using Handler =
      std::function<GVariant*(const gchar* sender, const gchar* method, GVariant* params)>;
  using Getter = std::function<GVariant*(const gchar* property)>;

  // Guards ready, owned, both callbacks and whatever records the callbacks fill.
  std::mutex mutex;
  // Signalled once run has tried for the name and again after every method call, so waiters
  // re-check their own condition.
  std::condition_variable changed;
  // Set by run after the name request whether or not it succeeded; start waits on it.
  bool ready = false;
  // True only when the object was registered and the bus answered the name request with 1.
  bool owned = false;
  Handler handler;
  Getter getter;
  // A context of the service's own; run pushes it as thread default before registering, so GDBus
  // dispatches this object's calls to the loop on the service thread.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Method-call entry from GDBus, on the service thread. The handler runs under the mutex and
  // waiters are woken before the lock drops, so a woken waiter sees the record the handler just
  // added.
  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* s = static_cast<BusService*>(data);
    GVariant* reply = nullptr;
    {
      std::lock_guard lock(s->mutex);
      reply = s->handler(sender, method, params);
      s->changed.notify_all();
    }
    // The reply is sent outside the lock; a null reply returns no values, as for methods without
    // out arguments.
    g_dbus_method_invocation_return_value(invocation, reply);
  }

  // Property reads also run under the mutex, so the getter may walk the records while handlers
  // append; with no getter the read yields null.
  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer data) {
    auto* s = static_cast<BusService*>(data);
    std::lock_guard lock(s->mutex);
    return s->getter ? s->getter(name) : nullptr;
  }

  // Creates the service and its thread, then blocks until run reports the outcome of the name
  // request or the scaled ten-second wait runs out; callers check owned afterwards. The name, path
  // and xml pointers are read on the service thread, so they must stay valid while it runs; the
  // callers pass string literals.
  static std::shared_ptr<BusService> start(const char* name, const char* path, const char* xml,
                                           Handler handler, Getter getter = {}) {
    auto s = std::make_shared<BusService>();
    s->handler = std::move(handler);
    s->getter = std::move(getter);
    s->context = g_main_context_new();
    s->loop = g_main_loop_new(s->context, FALSE);
    // The thread holds its own shared_ptr, so the service stays alive for the thread even if every
    // other owner lets go.
    s->thread = std::thread([s, name, path, xml] { s->run(name, path, xml); });
    std::unique_lock lock(s->mutex);
    // The predicate covers a wake that came before this wait began: if run already set ready, this
    // returns at once.
    s->changed.wait_for(lock, test::scaled(std::chrono::seconds(10)), [&] { return s->ready; });
    return s;
  }

  // Ends the loop, joins the thread, then frees the loop and context; the owning classes call it
  // from their destructors, after which no handler runs.
  void stop() {
    g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Body of the service thread: register, ask for the name, publish the outcome, and serve only if
  // the name is ours. The connection is closed on this same thread before the context is popped,
  // whether or not it served.
  void run(const char* name, const char* path, const char* xml) {
    // Must come before the connection and the registration, since GDBus delivers their callbacks
    // to the context that was thread default when they were made.
    g_main_context_push_thread_default(context);
    GDBusConnection* c = private_session_connection();
    bool ok = false;
    if (c) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      // Static so the table outlives the registration; the null setter leaves every property
      // read-only.
      static const GDBusInterfaceVTable vtable{call, get, nullptr, {}};
      // Only the first interface of the XML is registered, and each document here has one; the
      // service itself is the user data the callbacks cast back.
      guint id = g_dbus_connection_register_object(c, path, info->interfaces[0], &vtable, this,
                                                   nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // 4: do not queue behind another owner.
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
          nullptr, nullptr);
      // A failed or timed-out call leaves ok false, the same as a refused name.
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        // Both must hold: a registered object and an answer of 1; any other answer leaves owned
        // false so the test can skip.
        ok = id != 0 && answer == 1;
        g_variant_unref(r);
      }
    }
    {
      // ready and owned are published together under the mutex, so start and owned() see a
      // consistent pair.
      std::lock_guard lock(mutex);
      ready = true;
      owned = ok;
      changed.notify_all();
    }
    // Blocks until stop quits the loop; an unowned service goes straight to cleanup.
    if (ok) g_main_loop_run(loop);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(context);
  }
};

namespace {

// Introspection data of the item watcher: items and hosts register by method call and the three
// properties are readable; no code here emits the two signals.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Introspection data of the notification service: Notify takes app name, replaces id, icon,
// summary, body, actions, hints and timeout, and answers an id.
constexpr const char* kNotificationsXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

// The service's records live with it, behind its mutex.
struct Items {
  // Every registration in arrival order, duplicates included.
  std::vector<ItemWatcher::Item> all;
};
struct Notes {
  // Every Notify call in arrival order.
  std::vector<NotificationServer::Shown> shown;
};

}  // namespace

// The records are made first and captured by both lambdas, so calls arriving before items_ is set
// still reach them; items_ holds the same object type-erased so the header need not name Items.
ItemWatcher::ItemWatcher() {
  auto items = std::make_shared<Items>();
  service_ = BusService::start(
      "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
      [items](const gchar* sender, const gchar* method, GVariant* params) -> GVariant* {
        // Only item registrations are recorded; host registrations and anything else get an empty
        // reply.
        if (g_strcmp0(method, "RegisterStatusNotifierItem") != 0) return nullptr;
        const gchar* what = nullptr;
        g_variant_get(params, "(&s)", &what);
        ItemWatcher::Item item;
        // An argument starting with '/' is an object path on the caller's own connection, so the
        // sender's unique name is the bus name; otherwise the argument is the bus name and the
        // item sits at the default path. For example "/x" from ":1.42" gives {":1.42", "/x"}, and
        // ":1.42" gives {":1.42", "/StatusNotifierItem"}.
        if (what && what[0] == '/') {
          item = {sender ? sender : "", what};
        } else {
          item = {what ? what : "", "/StatusNotifierItem"};
        }
        items->all.push_back(item);
        return nullptr;
      },
      [items](const gchar* property) -> GVariant* {
        // Answers as if a host were present, with protocol version 0.
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
          return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // Any other property name, RegisteredStatusNotifierItems included, yields the item list,
        // each entry the bus name and path joined with nothing between, e.g.
        // ":1.42/StatusNotifierItem".
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& item : items->all)
          g_variant_builder_add(&b, "s", (item.bus_name + item.path).c_str());
        return g_variant_builder_end(&b);
      });
  items_ = items;
}

// Stops the serving thread while the records are still alive, so no handler touches them
// afterwards.
ItemWatcher::~ItemWatcher() { service_->stop(); }

bool ItemWatcher::owned() const {
  std::lock_guard lock(service_->mutex);
  return service_->owned;
}

// Waits on the service's condition variable, woken after every method call, until at least one
// item is recorded; returns the earliest even if more arrived, and none when the scaled deadline
// passes first.
std::optional<ItemWatcher::Item> ItemWatcher::wait_for_item(std::chrono::milliseconds deadline) {
  auto items = std::static_pointer_cast<Items>(items_);
  std::unique_lock lock(service_->mutex);
  service_->changed.wait_for(lock, test::scaled(deadline), [&] { return !items->all.empty(); });
  if (items->all.empty()) return std::nullopt;
  return items->all.front();
}

// A copy taken under the mutex, so the caller may use it while registrations keep arriving.
std::vector<ItemWatcher::Item> ItemWatcher::items() const {
  auto items = std::static_pointer_cast<Items>(items_);
  std::lock_guard lock(service_->mutex);
  return items->all;
}

// Same arrangement as ItemWatcher: records first, captured by the handler, then stored
// type-erased.
NotificationServer::NotificationServer() {
  auto notes = std::make_shared<Notes>();
  service_ = BusService::start(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml,
      [notes](const gchar*, const gchar* method, GVariant* params) -> GVariant* {
        // Children 0, 3 and 4 of the Notify arguments are the app name, summary and body; a
        // missing string becomes empty.
        if (g_strcmp0(method, "Notify") == 0) {
          const gchar *app = nullptr, *summary = nullptr, *body = nullptr;
          g_variant_get_child(params, 0, "&s", &app);
          g_variant_get_child(params, 3, "&s", &summary);
          g_variant_get_child(params, 4, "&s", &body);
          notes->shown.push_back({app ? app : "", summary ? summary : "", body ? body : ""});
          // The id answered is the count after appending, so the first notification gets 1 and the
          // second 2; replaces_id is never read, so every call adds a record.
          return g_variant_new("(u)", static_cast<guint32>(notes->shown.size()));
        }
        if (g_strcmp0(method, "GetCapabilities") == 0) {
          // The capability list holds "body" alone.
          const gchar* caps[] = {"body", nullptr};
          return g_variant_new("(^as)", caps);
        }
        if (g_strcmp0(method, "GetServerInformation") == 0)
          return g_variant_new("(ssss)", "stand-in", "test", "1", "1.2");
        // CloseNotification and any other method get an empty reply.
        return nullptr;
      });
  notes_ = notes;
}

NotificationServer::~NotificationServer() { service_->stop(); }

bool NotificationServer::owned() const {
  std::lock_guard lock(service_->mutex);
  return service_->owned;
}

// Waits until `count` notifications are recorded or the scaled deadline passes, then returns all
// of them either way, so the caller must check the size; asking for 2 when 3 are there returns at
// once with all 3.
std::vector<NotificationServer::Shown> NotificationServer::wait_for(
    size_t count, std::chrono::milliseconds deadline) {
  auto notes = std::static_pointer_cast<Notes>(notes_);
  std::unique_lock lock(service_->mutex);
  service_->changed.wait_for(lock, test::scaled(deadline),
                             [&] { return notes->shown.size() >= count; });
  return notes->shown;
}

// Asks the bus daemon for the process behind a name on a fresh connection of its own; any failure,
// an unknown name or the five-second timeout included, gives none.
std::optional<uint32_t> bus_pid(const std::string& bus_name) {
  GDBusConnection* c = private_session_connection();
  if (!c) return std::nullopt;
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", bus_name.c_str()), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::optional<uint32_t> pid;
  if (r) {
    guint32 value = 0;
    g_variant_get(r, "(u)", &value);
    pid = value;
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return pid;
}

// Reads one property through org.freedesktop.DBus.Properties.Get on its own connection. The call
// is synchronous, so it must not run on the thread whose loop serves the item, or the item cannot
// answer within the five seconds.
std::optional<std::string> item_property(const ItemWatcher::Item& item, const std::string& name) {
  GDBusConnection* c = private_session_connection();
  if (!c) return std::nullopt;
  GVariant* r = g_dbus_connection_call_sync(
      c, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  std::optional<std::string> value;
  if (r) {
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    // Only string values are returned; a pixmap or any other type gives none, the same as a failed
    // call.
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
      value = g_variant_get_string(v, nullptr);
    if (v) g_variant_unref(v);
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return value;
}

}  // namespace zodazador::test
