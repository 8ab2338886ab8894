/*
 * The GTK side of the tray: an indicator icon with its menu, and one WebKit window that shows the
 * app's page. Icon images are written as PNG files named by a hash of their pixels, because the
 * indicator takes a file path. The window's page is served from memory through a custom URI scheme
 * on a process-wide web context, and the page talks back through an injected bridge script. Menu
 * choices, posted page messages, resizes and close requests all go out as events through the
 * EventProxy. Everything in Impl belongs to the GTK loop's thread, and the desktop's methods
 * assert that they run on it.
 */
#include "tray/gtk/desktop.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "base/src/mutex.hpp"
#include "base/src/secret.hpp"
#include "base/src/text.hpp"
#include "platform/src/fs/replace_file.hpp"
#include "tray/src/app/page.hpp"
#include "tray/src/core/app/log.hpp"

namespace zodazador::gtk {
namespace {

// GLib takes every handler as void (*)(void); going through that exact type keeps the compiler's
// function-cast check quiet without hiding a real mismatch elsewhere.
template <class F>
GCallback callback(F* f) {
  return reinterpret_cast<GCallback>(reinterpret_cast<void (*)()>(f));
}

// Passed as GLib's destroy notifier, so the heap data given with a signal handler is freed
// together with the handler.
template <class T>
void delete_as(gpointer p, GClosure*) {
  delete static_cast<T*>(p);
}

// Expects 32 * 32 RGBA bytes. Rows are copied one by one because the pixbuf's rowstride may be
// larger than 128 bytes. The caller owns the returned reference and must unref it.
GdkPixbuf* make_pixbuf(const app::IconPixels& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int row = 0; row < 32; ++row)
    std::copy_n(image.data() + row * 32 * 4, 32 * 4, pixels + row * stride);
  return pixbuf;
}

// FNV-1a: a stable file name per picture, since indicator hosts cache images by name.
std::string image_name(const app::IconPixels& image) {
  // Equal pixels always give the same name, for example "zodazador-" followed by 16 hex digits.
  // This is what lets icon_file skip writing an image that already exists.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : image) h = (h ^ b) * 0x100000001b3ULL;
  return fmt::format("zodazador-{:016x}", h);
}

// Encodes the image in memory and then replaces the file with mode 0600. The pixbuf and the buffer
// are both released whether or not the encoding succeeds.
Result<void> write_png(const std::filesystem::path& path, const app::IconPixels& image) {
  GdkPixbuf* pixbuf = make_pixbuf(image);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string why = error ? error->message : "cannot encode the icon";
    g_clear_error(&error);
    return fail(why);
  }
  auto done = platform::fs::replace_file(path, std::string_view(buffer, size), 0600);
  g_free(buffer);
  return done;
}

// Null counts as not dark. The match ignores case, so "Adwaita-dark" counts as dark.
bool contains_dark(const gchar* name) {
  if (!name) return false;
  return text::ascii_lower(name).find("dark") != std::string::npos;
}

// Whether GTK draws dark now: the preference or a dark theme by name.
bool system_is_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
               &theme, nullptr);
  bool dark = prefer_dark || contains_dark(theme);
  g_free(theme);
  return dark;
}

// The web view's colour scheme follows GTK's settings, so a forced theme is set there.
void apply_theme(app::Theme theme) {
  // System leaves GTK's settings alone. Dark only sets the preference, while light also swaps a
  // theme whose name contains "dark" for Adwaita, since such a theme would otherwise still draw
  // dark. These settings are process-wide.
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings || theme == app::Theme::System) return;
  bool dark = theme == app::Theme::Dark;
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  if (!dark) {
    gchar* name = nullptr;
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
    if (contains_dark(name)) g_object_set(settings, "gtk-theme-name", "Adwaita", nullptr);
    g_free(name);
  }
}

// Runs after apply_theme in create_window, so System reads the settings as they are by then.
GdkRGBA background(app::Theme theme) {
  bool dark = theme == app::Theme::Dark || (theme == app::Theme::System && system_is_dark());
  if (dark) return GdkRGBA{11 / 255.0, 18 / 255.0, 34 / 255.0, 1};
  return GdkRGBA{245 / 255.0, 247 / 255.0, 251 / 255.0, 1};
}

// Falls back to the first monitor when none is marked primary, and returns null when the display
// has none.
GdkMonitor* primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// Converts logical geometry to device pixels: a 1920x1080 monitor at scale 2 gives 3840x2160. A
// null monitor gives an empty size.
app::PixelSize monitor_pixels(GdkMonitor* m) {
  if (!m) return {};
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  int scale = std::max(1, gdk_monitor_get_scale_factor(m));
  return {static_cast<uint32_t>(std::max(0, r.width) * scale),
          static_cast<uint32_t>(std::max(0, r.height) * scale)};
}

// At least 1, and 1 when there is no monitor at all.
double monitor_scale(GdkMonitor* m) {
  return m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1.0;
}

// The page posts through window.ipc.postMessage(text); WebKit offers its handlers under
// window.webkit.messageHandlers, so this script, run before the page's own, bridges the two.
constexpr const char* kIpcBridge =
    "Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage: function (text) "
    "{ window.webkit.messageHandlers.ipc.postMessage(String(text)); }})});";

// One heap copy per menu item, owned by the item's activate handler and freed with it.
struct MenuChoice {
  app::EventProxy proxy;
  std::string id;
};

// Recursive for submenus. Items with an empty id get no handler, so choosing them sends nothing.
// GTK widgets start hidden, so show_all is what makes the items appear.
GtkWidget* build_menu(const app::Menu& entries, const app::EventProxy& proxy) {
  GtkWidget* menu = gtk_menu_new();
  for (const app::MenuEntry& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case app::MenuEntry::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case app::MenuEntry::Kind::Submenu:
        item = gtk_menu_item_new_with_label(e.label.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children, proxy));
        break;
      case app::MenuEntry::Kind::Item:
        item = gtk_menu_item_new_with_label(e.label.c_str());
        if (!e.id.empty()) {
          // The leading + turns the lambda, which captures nothing, into the plain function
          // pointer that callback() takes.
          auto activate = +[](GtkMenuItem*, gpointer p) {
            auto* choice = static_cast<MenuChoice*>(p);
            // A refused send means the loop has ended; there is nobody left to tell.
            (void)choice->proxy(app::event::MenuChosen{choice->id});
          };
          g_signal_connect_data(item, "activate", callback(activate), new MenuChoice{proxy, e.id},
                                delete_as<MenuChoice>, GConnectFlags{});
        }
        break;
    }
    gtk_widget_set_sensitive(item, e.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

// One web context for the process, made with the first window and kept until the process ends:
// a rebuilt window reuses it, and tearing one down while the indicator icon came up disturbed the
// session bus connection they share. Its scheme serves the page of the window there is now.
struct WebContext {
  // Made once by make_context and never unreferenced.
  WebKitWebContext* context = nullptr;
  // Replaced by create_window and reset by destroy_window; while it is null, serve hands
  // serve_page an empty page.
  std::shared_ptr<const std::string> page;  // what the scheme serves for "/"
};

// A function-local static, so every window and the scheme handler share one context for the life
// of the process.
WebContext& web_context() {
  static WebContext web;
  return web;
}

struct GtkDesktop::Impl {
  GtkLoop& loop;
  app::EventProxy proxy;

  // The loop's thread: the icon, the window and what holds them are its alone.
  Sequence loop_thread;
  AppIndicator* indicator ZZ_GUARDED_BY(loop_thread) = nullptr;
  std::filesystem::path icon_dir ZZ_GUARDED_BY(loop_thread);

  // The window and view are set together and cleared together; view is never destroyed on its own.
  GtkWidget* window ZZ_GUARDED_BY(loop_thread) = nullptr;
  WebKitWebView* view ZZ_GUARDED_BY(loop_thread) = nullptr;
  app::PixelSize min_inner ZZ_GUARDED_BY(loop_thread){};
  // -1 makes sure the first allocation after a new window always sends a resize event.
  int last_width ZZ_GUARDED_BY(loop_thread) = -1;
  int last_height ZZ_GUARDED_BY(loop_thread) = -1;

  Impl(GtkLoop& l, app::EventProxy p) : loop(l), proxy(std::move(p)) {}

  // The image's file, by its absolute path: panels take a path where a themed icon's name
  // would go, and the indicator library's own fallback icon mishandles an icon folder of ours.
  Result<std::string> icon_file(const app::IconPixels& image) ZZ_REQUIRES(loop_thread) {
    // The folder is made on first use and limited to its owner. Errors here are not checked; a
    // folder that cannot be made shows up as write_png's failure.
    if (icon_dir.empty()) {
      icon_dir = app::runtime_file("-icons");
      if (icon_dir.empty()) return fail("no runtime folder for the icon's images");
      std::error_code ec;
      std::filesystem::create_directories(icon_dir, ec);
      std::filesystem::permissions(icon_dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
    std::filesystem::path path = icon_dir / (image_name(image) + ".png");
    std::error_code ec;
    // A file that already exists with this hash name already holds these pixels, so it is not
    // written again.
    if (!std::filesystem::exists(path, ec)) {
      auto written = write_png(path, image);
      if (!written) return fail(std::move(written.error()).context("write the icon image"));
    }
    return path.string();
  }

  // Removes the folder with every image in it, ignoring errors.
  void drop_icon_files() ZZ_REQUIRES(loop_thread) {
    if (icon_dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(icon_dir, ec);
  }

  // Answers every request on the page scheme from the page text of the current window. The
  // response keeps its own references to the stream and bytes, so this handler drops its own after
  // finishing.
  static void serve(WebKitURISchemeRequest* request, gpointer) {
    static const std::string no_page;
    const std::string& page = web_context().page ? *web_context().page : no_page;
    app::PageResponse r = app::serve_page(webkit_uri_scheme_request_get_uri(request), page);
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(r.content_type()).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : r.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // The first call makes the context. It keeps site data under data_dir, or only in memory when
  // data_dir is empty. Later calls return the same context whatever data_dir they pass.
  static Result<WebKitWebContext*> make_context(const std::string& data_dir) {
    WebContext& web = web_context();
    if (web.context) return web.context;
    WebKitWebsiteDataManager* data = nullptr;
    if (!data_dir.empty()) {
      std::string cache = (std::filesystem::path(data_dir) / "cache").string();
      data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                             "base-cache-directory", cache.c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web.context = webkit_web_context_new_with_website_data_manager(data);
    // The context holds its own reference to the data manager.
    g_object_unref(data);
    if (!web.context) return fail("cannot make the web view's context");
    // A secure context: the page copies an agent id with the asynchronous clipboard.
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(web.context),
        std::string(app::kPageScheme).c_str());
    webkit_web_context_register_uri_scheme(web.context, std::string(app::kPageScheme).c_str(),
                                           serve, nullptr, nullptr);
    return web.context;
  }

  // Returning FALSE leaves the decision to WebKit, which then goes ahead. Navigation is allowed
  // only to addresses that allow_navigation accepts, new windows are always refused, and other
  // decisions such as responses keep WebKit's default.
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && app::allow_navigation(uri)) return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // Messages that are not strings are dropped silently.
  static void posted(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!value || !jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    if (!text) return;
    // It may hold the password typed in the window: held wiped from here on, and this copy
    // zeroed before it goes back to the allocator.
    const size_t size = std::strlen(text);
    WipedText posted(std::string_view(text, size));
    secure_wipe(text, size);
    g_free(text);
    (void)self->proxy(app::event::PagePosted{std::move(posted)});
  }

  // Allocations of an unchanged size send no event, so repeated layouts do not flood the loop.
  void size_changed(int width, int height) ZZ_REQUIRES(loop_thread) {
    if (width == last_width && height == last_height) return;
    last_width = width;
    last_height = height;
    (void)proxy(app::event::WindowResized{});
  }

  double scale() const ZZ_REQUIRES(loop_thread) {
    return window ? std::max(1, gtk_widget_get_scale_factor(window)) : 1.0;
  }
};

GtkDesktop::GtkDesktop(GtkLoop& loop, app::EventProxy proxy)
    : impl_(std::make_unique<Impl>(loop, std::move(proxy))) {}

// The window goes first, then the icon with its image folder.
GtkDesktop::~GtkDesktop() {
  destroy_window();
  remove_icon();
}

// Any previous indicator is removed first, so there is never more than one. The tooltip serves as
// both the title and the icon's description, and the menu is rebuilt from the entries given here.
Result<void> GtkDesktop::create_icon(const std::string& tooltip, const app::IconPixels& image,
                                     const app::Menu& menu) {
  impl_->loop_thread.assert_on();
  remove_icon();
  auto name = impl_->icon_file(image);
  if (!name) return fail(std::move(name.error()).context("create the tray icon"));
  impl_->indicator =
      app_indicator_new("zodazador-tray", name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!impl_->indicator) return fail("create the tray icon: the indicator library refused");
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  app_indicator_set_icon_full(impl_->indicator, name->c_str(), tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(build_menu(menu, impl_->proxy)));
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Builds a whole new menu each time and hands it to the indicator in place of the old one.
void GtkDesktop::set_icon_menu(const app::Menu& menu) {
  impl_->loop_thread.assert_on();
  if (!impl_->indicator) return;
  app_indicator_set_menu(impl_->indicator, GTK_MENU(build_menu(menu, impl_->proxy)));
}

// The current title is kept as the description. If the image cannot be written, the icon keeps its
// old image.
void GtkDesktop::set_icon_image(const app::IconPixels& image) {
  impl_->loop_thread.assert_on();
  if (!impl_->indicator) return;
  auto name = impl_->icon_file(image);
  if (!name) return;  // the icon keeps its old look
  const gchar* desc = app_indicator_get_title(impl_->indicator);
  app_indicator_set_icon_full(impl_->indicator, name->c_str(), desc ? desc : "");
}

void GtkDesktop::set_icon_tooltip(const std::string& tooltip) {
  impl_->loop_thread.assert_on();
  if (!impl_->indicator) return;
  // The icon is set again with the same path, so that its description follows the new tooltip.
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
  const gchar* icon = app_indicator_get_icon(impl_->indicator);
  if (icon) app_indicator_set_icon_full(impl_->indicator, icon, tooltip.c_str());
}

void GtkDesktop::set_icon_visible(bool visible) {
  impl_->loop_thread.assert_on();
  if (!impl_->indicator) return;
  app_indicator_set_status(impl_->indicator,
                           visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

// Marked passive before the unref so that the host hides it. Removing the image folder means a new
// icon writes its images again.
void GtkDesktop::remove_icon() {
  impl_->loop_thread.assert_on();
  if (!impl_->indicator) return;
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(impl_->indicator);
  impl_->indicator = nullptr;
  impl_->drop_icon_files();
}

app::PixelSize GtkDesktop::primary_display() { return monitor_pixels(primary_monitor()); }
double GtkDesktop::primary_scale() { return monitor_scale(primary_monitor()); }

// Any old window is destroyed first. The context and theme are settled before the widgets, because
// the background colour reads the theme that apply_theme just set. On success the new page is in
// place and loading has started, but the window is still hidden until show_window.
Result<void> GtkDesktop::create_window(const app::WindowSpec& spec) {
  impl_->loop_thread.assert_on();
  destroy_window();
  auto context = Impl::make_context(spec.web_data_dir);
  if (!context) return fail(std::move(context.error()));
  apply_theme(spec.theme);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("cannot create the window");
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  // The program sets the height; the user neither resizes nor maximises the window.
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  GdkPixbuf* icon = make_pixbuf(spec.icon);
  gtk_window_set_icon(GTK_WINDOW(window), icon);
  g_object_unref(icon);

  // The bridge runs in the top frame at document start, before the page's scripts, so window.ipc
  // exists when they run.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge =
      webkit_user_script_new(kIpcBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  // The signal is connected before the handler name is registered, so no message sent under "ipc"
  // goes unheard.
  g_signal_connect(content, "script-message-received::ipc", callback(&Impl::posted), impl_.get());
  webkit_user_content_manager_register_script_message_handler(content, "ipc");

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context,
                                            "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager.
  g_object_unref(content);
  if (!view) {
    gtk_widget_destroy(window);
    return fail("cannot create the web view");
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, spec.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GdkRGBA bg = background(spec.theme);
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", callback(&Impl::decide), nullptr);
  // Returning null from "create" means no new web view is made, on top of the new-window refusal
  // in decide.
  auto refuse =
      +[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; };
  g_signal_connect(view, "create", callback(refuse), nullptr);

  // Rounded to whole logical pixels, with each side at least 1 since GTK takes positive size
  // requests.
  auto inner_w = static_cast<int>(std::lround(spec.inner.width));
  auto inner_h = static_cast<int>(std::lround(spec.inner.height));
  gtk_widget_set_size_request(GTK_WIDGET(view), std::max(1, inner_w), std::max(1, inner_h));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));

  // Returning TRUE stops GTK's default handling, which would destroy the window; the loop decides
  // whether to hide it.
  auto close = +[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
    (void)static_cast<Impl*>(p)->proxy(app::event::WindowCloseRequested{});
    return TRUE;  // hidden by the loop, never destroyed by the close button
  };
  g_signal_connect(window, "delete-event", callback(close), impl_.get());
  auto allocated = +[](GtkWidget*, GdkRectangle* a, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    self->loop_thread.assert_on();  // GTK's signals come on its main loop
    self->size_changed(a->width, a->height);
  };
  g_signal_connect(view, "size-allocate", callback(allocated), impl_.get());

  // Laid out while still hidden, so the page measures itself at its real size before the window
  // shows: an unrealized view reports a 0 x 0 viewport, the page cannot ask for its height, and
  // the window would show at its first height and then jump to the asked one.
  gtk_widget_realize(window);

  impl_->window = window;
  impl_->view = view;
  // Set before the load below, so that the scheme's first request already sees this window's page.
  web_context().page = std::make_shared<const std::string>(spec.page_text);
  // A new window starts with no minimum and no known size, so its first allocation sends a resize
  // event.
  impl_->min_inner = {};
  impl_->last_width = impl_->last_height = -1;
  webkit_web_view_load_uri(view, std::string(app::kPageAddress).c_str());
  return {};
}

bool GtkDesktop::has_window() {
  impl_->loop_thread.assert_on();
  return impl_->window != nullptr;
}

void GtkDesktop::destroy_window() {
  impl_->loop_thread.assert_on();
  // Destroying the window also destroys its view, and the shared context stays for the next
  // window.
  if (!impl_->window) return;
  gtk_widget_destroy(impl_->window);
  impl_->window = nullptr;
  impl_->view = nullptr;
  web_context().page.reset();
}

bool GtkDesktop::window_visible() {
  impl_->loop_thread.assert_on();
  return impl_->window && gtk_widget_get_visible(impl_->window);
}

void GtkDesktop::show_window() {
  impl_->loop_thread.assert_on();
  if (!impl_->window) return;
  // Deiconify, show and present together bring back a window that was minimised, hidden or behind
  // others.
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void GtkDesktop::hide_window() {
  impl_->loop_thread.assert_on();
  if (impl_->window) gtk_widget_hide(impl_->window);
}

void GtkDesktop::set_window_icon(const app::IconPixels& image) {
  impl_->loop_thread.assert_on();
  if (!impl_->window) return;
  GdkPixbuf* icon = make_pixbuf(image);
  gtk_window_set_icon(GTK_WINDOW(impl_->window), icon);
  g_object_unref(icon);
}

double GtkDesktop::window_scale() {
  impl_->loop_thread.assert_on();
  return impl_->scale();
}

namespace {
// The monitor the window is on, or the primary one when the window has no native window yet.
GdkMonitor* window_monitor(GtkWidget* window) {
  GdkWindow* native = window ? gtk_widget_get_window(window) : nullptr;
  GdkMonitor* m =
      native ? gdk_display_get_monitor_at_window(gdk_display_get_default(), native) : nullptr;
  return m ? m : primary_monitor();
}
}  // namespace

app::PixelSize GtkDesktop::window_display() {
  impl_->loop_thread.assert_on();
  return monitor_pixels(window_monitor(impl_->window));
}
double GtkDesktop::window_display_scale() {
  impl_->loop_thread.assert_on();
  return monitor_scale(window_monitor(impl_->window));
}

// Returned in device pixels: a realized view allocated 400x300 at scale 2 gives 800x600.
app::PixelSize GtkDesktop::client_size() {
  impl_->loop_thread.assert_on();
  if (!impl_->view) return {};
  GtkWidget* view = GTK_WIDGET(impl_->view);
  int w = 0;
  int h = 0;
  if (gtk_widget_get_realized(view)) {
    w = gtk_widget_get_allocated_width(view);
    h = gtk_widget_get_allocated_height(view);
  } else {
    // Never laid out yet: the size it was asked to take.
    gtk_widget_get_size_request(view, &w, &h);
  }
  double s = impl_->scale();
  return {static_cast<uint32_t>(std::lround(std::max(0, w) * s)),
          static_cast<uint32_t>(std::lround(std::max(0, h) * s))};
}

// Takes effect only at the next set_inner_size, which uses it as a floor.
void GtkDesktop::set_min_inner_size(app::PixelSize size) {
  impl_->loop_thread.assert_on();
  impl_->min_inner = size;
}

void GtkDesktop::set_inner_size(app::PixelSize size) {
  impl_->loop_thread.assert_on();
  if (!impl_->view) return;
  // A window the user cannot resize takes the size its content asks for.
  double s = impl_->scale();
  // Device pixels are turned back into logical ones: a request of 800x600 at scale 2 with no
  // minimum asks for 400x300.
  auto w = static_cast<int>(std::lround(std::max(size.width, impl_->min_inner.width) / s));
  auto h = static_cast<int>(std::lround(std::max(size.height, impl_->min_inner.height) / s));
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), std::max(1, w), std::max(1, h));
  GtkWidget* window = impl_->window;
  if (window && gtk_widget_get_realized(window) && !gtk_widget_get_visible(window)) {
    // GTK lays a hidden window out again only when it shows: done now, the page has its new size
    // before its first frame, and the window shows at it.
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(window, nullptr, &natural);
    GtkAllocation all{0, 0, natural.width, natural.height};
    gtk_widget_size_allocate(window, &all);
  }
}

// The view fills the window by GTK's own layout.
void GtkDesktop::fit_webview() {}

// The script's result and errors are ignored.
void GtkDesktop::run_script(const std::string& script) {
  impl_->loop_thread.assert_on();
  if (!impl_->view) return;
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

// Has no parent window, and its response signal destroys it whatever button was pressed.
void GtkDesktop::show_error_box(const std::string& text) {
  GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_ERROR,
                                          GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), "ZODAZador");
  gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
  // Not run modally: the loop goes on serving the icon while the box is up.
  g_signal_connect(box, "response", callback(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
  gtk_window_present(GTK_WINDOW(box));
}

// Leaves the loop with the given exit code.
void GtkDesktop::quit(int code) { impl_->loop.quit(code); }

// Writes the page's visible text and a PNG of the visible region, each with mode 0644. Both run
// asynchronously, each with its own heap Paths that its callback frees. When either step fails,
// its file is not written and nothing is reported.
void GtkDesktop::snapshot_for_testing(const std::filesystem::path& png,
                                      const std::filesystem::path& text) {
  impl_->loop_thread.assert_on();
  if (!impl_->view) return;
  struct Paths {
    std::filesystem::path png;
    std::filesystem::path text;
  };
  auto text_done = +[](GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Paths> paths(static_cast<Paths*>(p));
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (!value) return;
    gchar* s = jsc_value_to_string(value);
    (void)platform::fs::replace_file(paths->text, s ? s : "", 0644);
    g_free(s);
    g_object_unref(value);
  };
  const char* script = "document.body ? document.body.innerText : ''";
  webkit_web_view_evaluate_javascript(impl_->view, script, -1, nullptr, nullptr, nullptr, text_done,
                                      new Paths{png, text});
  auto shot_done = +[](GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Paths> paths(static_cast<Paths*>(p));
    cairo_surface_t* surface =
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (!surface) return;
    std::string bytes;
    // Cairo's write callback: appends each chunk to the string and always reports success.
    auto append = +[](void* out, const unsigned char* data, unsigned int n) {
      static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), n);
      return CAIRO_STATUS_SUCCESS;
    };
    if (cairo_surface_write_to_png_stream(surface, append, &bytes) == CAIRO_STATUS_SUCCESS)
      (void)platform::fs::replace_file(paths->png, bytes, 0644);
    cairo_surface_destroy(surface);
  };
  webkit_web_view_get_snapshot(impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, shot_done,
                               new Paths{png, text});
}

}  // namespace zodazador::gtk
