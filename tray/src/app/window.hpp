#pragma once
// The tray's one window: created hidden when first wanted, shown once the page has drawn its
// first state, hidden (never destroyed) on close, shown again later with the same page, rebuilt
// when the display's scale changed while it was hidden, and sized to the height the page asks
// for. Every message for the page goes through post_to_page. Everything here runs on the event
// loop's thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tray/src/app/page_channel.hpp"
#include "tray/src/core/app/desktop.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/icon_state.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/core/model/snapshot.hpp"

namespace zodazador::app {

struct TrayApp;

struct TrayWindow {
  // The page's side: messages wait here until the page is ready; it remembers the last view sent.
  PageChannel page;
  std::chrono::steady_clock::time_point created_at;
  std::chrono::steady_clock::time_point last_fit_at;
  double width = 0;  // logical pixels, fixed at creation
  std::optional<PixelSize> last_fit;
  uint32_t fit_repeats = 0;
  bool shown = false;
  bool warned = false;
};

// The window's sizes in logical pixels for a primary display of `display` physical pixels at
// `scale`.
struct WindowSizes {
  Size inner;
  Size min_inner;
  friend bool operator==(const WindowSizes&, const WindowSizes&) = default;
};
WindowSizes window_sizes(PixelSize display, double scale);

// The decision of one height request, in physical pixels.
struct FitTarget {
  PixelSize size;
  PixelSize min;
  double ratio = 1;
  double screen_width = 0;  // logical
  double screen_height = 0;
  friend bool operator==(const FitTarget&, const FitTarget&) = default;
};
// `width` is the window's logical width, `display` the nearest display in physical pixels,
// `window_scale` the window's own scale; ZODAZADOR_SCREEN_H may stand for the screen's height.
FitTarget fit_target(double width, PixelSize display, double window_scale, double h,
                     std::optional<double> dpr);

// The message box text for a window that could not be made.
std::string window_error_text(std::string_view error);

// Shows the window, making or remaking it when needed.
void open_window(TrayApp& app, IconState icon_state);
// Delivers one Outgoing object to the page, or keeps it until the page is ready. Dropped when no
// window exists.
void post_to_page(TrayApp& app, const nlohmann::json& message);
// The page said it is ready: what waited goes out in order, then the view is refreshed.
void flush_on_ready(TrayApp& app);
// The icon's picture for `state`, from the worker that draws it (none without one).
IconPixels icon_image(TrayApp& app, IconState state);
// Makes a never-shown window visible, once.
void show_window_once(TrayApp& app, std::string_view reason);
// Builds the view and sends it when it differs from the last one the page got. Not forced, it
// does nothing for a window that was shown and is hidden now. With `facts_current`, the view
// takes the service facts the loop holds instead of asking the service again.
void push_view(TrayApp& app, bool force, bool facts_current = false);
void refresh_view(TrayApp& app, bool facts_current = false);
// The user closed the window.
void close_window(TrayApp& app);
// The refusal of a page request, only while a window exists.
void enrol_error_to_page(TrayApp& app, std::string_view key);
// The "tray-hidden" marker in the tray's data folder: the icon is kept out of sight, and closing
// the window ends the tray.
bool tray_hidden(const std::filesystem::path& data_dir);
// "Logs" in the state directory when that is a folder, else the state directory.
std::filesystem::path log_folder(const std::filesystem::path& state_dir);
// After an opening by hand: starts the service when it is left to start on demand and stopped.
void start_service_if_autostart_off(TrayApp& app);

// The body of the thread started with each window: after 1.5 s the loop is told to show a
// window whose page never reported its first paint.
inline constexpr std::chrono::milliseconds kPaintFallback{1500};
void paint_fallback_timer(const EventProxy& proxy,
                          const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace zodazador::app

namespace zodazador::view {

// The page asked for height `h` (CSS pixels) at device pixel ratio `dpr`, for reason `why`.
void fit_height(app::TrayApp& app, double h, std::optional<double> dpr, std::string_view why);

}  // namespace zodazador::view
