#include "tray/gtk/tests/bus.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace zodazador::test {
namespace {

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

GDBusConnection* private_session_connection() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

}  // namespace

struct ItemWatcher::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool owned = false;
  std::optional<Item> item;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  static void call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                   gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* what = nullptr;
      g_variant_get(params, "(&s)", &what);
      Item item;
      if (what && what[0] == '/') {
        item = {sender ? sender : "", what};
      } else {
        item = {what ? what : "", "/StatusNotifierItem"};
      }
      std::lock_guard lock(s->mutex);
      if (!s->item) s->item = item;
      s->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* name, GError**, gpointer data) {
    auto* s = static_cast<State*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(s->mutex);
    if (s->item) g_variant_builder_add(&b, "s", (s->item->bus_name + s->item->path).c_str());
    return g_variant_builder_end(&b);
  }

  void run() {
    g_main_context_push_thread_default(context);
    GDBusConnection* c = private_session_connection();
    bool ok = false;
    if (c) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      static const GDBusInterfaceVTable vtable{call, get, nullptr, {}};
      guint id = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", info->interfaces[0],
                                                   &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(
          c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        ok = id != 0 && answer == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lock(mutex);
      ready = true;
      owned = ok;
      changed.notify_all();
    }
    if (ok) g_main_loop_run(loop);
    if (c) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    g_main_context_pop_thread_default(context);
  }
};

ItemWatcher::ItemWatcher() : state_(std::make_shared<State>()) {
  state_->context = g_main_context_new();
  state_->loop = g_main_loop_new(state_->context, FALSE);
  state_->thread = std::thread([s = state_] { s->run(); });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state_->ready; });
}

ItemWatcher::~ItemWatcher() {
  g_main_loop_quit(state_->loop);
  if (state_->thread.joinable()) state_->thread.join();
  g_main_loop_unref(state_->loop);
  g_main_context_unref(state_->context);
}

bool ItemWatcher::owned() const {
  std::lock_guard lock(state_->mutex);
  return state_->owned;
}

std::optional<ItemWatcher::Item> ItemWatcher::wait_for_item(std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, deadline, [&] { return state_->item.has_value(); });
  return state_->item;
}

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
