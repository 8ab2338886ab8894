/*
 * Manages the tray's single window. open_window reuses a kept window by pushing a fresh view,
 * showing it again and asking the page to refit. Otherwise it builds the view, sizes and page
 * text, creates the window hidden and starts the paint-fallback timer. Page traffic goes through
 * TrayWindow's PageChannel, which wraps the desktop's run_script. flush_on_ready releases what
 * waited and refreshes the view. fit_height turns the page's height requests into physical sizes
 * through fit_target. It resizes unless the same size was asked for too often within two seconds,
 * and answers "fitted" whenever it does not resize.
 */
#include "tray/src/app/window.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>

#include "agent/src/link_pipe/protocol.hpp"
#include "base/src/async/thread_plane.hpp"
#include "base/src/text.hpp"
#include "tray/src/app/loop.hpp"
#include "tray/src/app/page.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/src/model/model.hpp"
#include "tray/src/system/autostart.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::app {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

SystemClock g_system_clock;

// Without a clock in the app, the file's own system clock is used.
Clock& clock_of(TrayApp& app) { return app.clock != nullptr ? *app.clock : g_system_clock; }

int64_t ms_since(TrayApp& app, std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_of(app).monotonic_now() - t)
      .count();
}

// NaN, infinity, zero and negative scales all fall back to 1.0.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// Only exactly "dark" or "light" chooses a theme; any other value, empty included, gives System.
Theme theme_from_env() {
  const char* v = std::getenv("ZODAZADOR_THEME");
  if (v == nullptr) return Theme::System;
  std::string_view t(v);
  if (t == "dark") return Theme::Dark;
  if (t == "light") return Theme::Light;
  return Theme::System;
}

Json build_view_value(TrayApp& app, bool facts_current) {
  model::Sources sources;
  sources.data_dir = app.data_dir;
  // With facts_current the model takes the facts the loop holds. Otherwise it asks the
  // read_service_facts worker.
  if (facts_current) {
    sources.service_facts = [&app] { return app.facts; };
  } else {
    sources.service_facts = app.workers.read_service_facts;
  }
  sources.update_settings = app.workers.update_settings;
  sources.update_status = app.workers.update_status;
  const model::Model m = model::gather(app.state_dir, sources);
  return view::view_to_value(view::build(m, app.lang, clock_of(app).unix_now()));
}

// Rounds to the nearest whole number. NaN and anything not above zero give 0, since !(r > 0) is
// true for NaN, and large values stop at the uint32 maximum. Example: 359.6 gives 360.
uint32_t to_u32(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

// Same rounding as to_u32, but capped at the int32 maximum, though the result is unsigned.
uint32_t to_i32_range(double v) {
  const double r = std::round(v);
  if (!(r > 0)) return 0;
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  return static_cast<uint32_t>(r);
}

std::optional<double> screen_height_from_env() {
  const char* v = std::getenv("ZODAZADOR_SCREEN_H");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const double n = std::strtod(v, &end);
  // The whole text must be a finite number of at least 360. "500px" or "300" is ignored.
  if (end == v || *end != '\0' || !std::isfinite(n) || n < 360) return std::nullopt;
  return n;
}

// C0 controls, DEL and C1 controls.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// The reason as the log shows it: at most 200 characters, control characters left out.
std::string clean_reason(std::string_view why) {
  std::string out;
  size_t kept = 0;
  // The 200 counts kept code points, not bytes, so multi-byte characters can make the result
  // longer than 200 bytes.
  for (size_t pos = 0; pos < why.size() && kept < 200;) {
    const auto d = utf8::decode_at(why, pos);
    pos += d.length;
    if (is_control(d.code_point)) continue;
    utf8::encode(d.code_point, out);
    ++kept;
  }
  return out;
}

std::string optional_number(std::optional<double> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

IconPixels icon_image(TrayApp& app, IconState state) {
  return app.workers.icon_image ? app.workers.icon_image(state) : IconPixels{};
}

// Example: a 1920x1080 display at scale 2 is 960x540 logical. That gives w = floor(864) = 864 and
// h = floor(459) = 459. Inner is then min(540,864) x min(555,459) = 540x459, and the minimum is
// 420x360.
WindowSizes window_sizes(PixelSize display, double scale) {
  scale = usable_scale(scale);
  const double w = std::floor(0.9 * (display.width / scale));
  const double h = std::floor(0.85 * (display.height / scale));
  return WindowSizes{Size{std::min(540.0, w), std::min(555.0, h)},
                     Size{std::min(420.0, w), std::min(360.0, h)}};
}

FitTarget fit_target(double width, PixelSize display, double window_scale, double h,
                     std::optional<double> dpr) {
  FitTarget t;
  // The page's device pixel ratio is used only when it is finite and between 0.5 and 5. Otherwise
  // the window's scale is used, after usable_scale.
  t.ratio = (dpr && std::isfinite(*dpr) && *dpr >= 0.5 && *dpr <= 5.0) ? *dpr
                                                                       : usable_scale(window_scale);
  t.screen_width = display.width / t.ratio;
  t.screen_height = display.height / t.ratio;
  if (auto forced = screen_height_from_env()) t.screen_height = *forced;
  const double max_width = std::floor(0.9 * t.screen_width);
  const double w = std::isnan(max_width) ? width : std::min(width, max_width);
  const double cap = std::floor(0.85 * t.screen_height);
  // Example: a screen 540 logical pixels high gives cap 459, low 360 and high 459. A request for h
  // = 500.2 rounds up to 501 and clamps to 459, which is 918 px at ratio 2. NaN, infinite or
  // negative h gets low. A cap under 360 makes low and high equal the cap.
  const double low = std::min(cap, 360.0);
  const double high = std::min(cap, 580.0);
  const double height = (std::isfinite(h) && h >= 0) ? std::clamp(std::ceil(h), low, high) : low;
  t.size = PixelSize{to_u32(w * t.ratio), to_u32(height * t.ratio)};
  t.min = PixelSize{to_i32_range(std::min(w, 420.0) * t.ratio),
                    to_i32_range(std::min(height, 360.0) * t.ratio)};
  return t;
}

std::string window_error_text(std::string_view error) {
  return fmt::format(
      "The ZODAZador window needs the WebKitGTK web view, which could not be started:\n{}\n\n"
      "Install WebKitGTK 4.1 with the system's package manager and open ZODAZador again. The "
      "service keeps running either way.",
      error);
}

void open_window(TrayApp& app, IconState icon_state) {
  Desktop& d = *app.desktop;
  // A kept window is rebuilt only while hidden, and only when its scale and its display's scale
  // differ by more than 0.01.
  if (app.window && !d.window_visible()) {
    const double window_scale = d.window_scale();
    const double display_scale = d.window_display_scale();
    if (std::abs(window_scale - display_scale) > 0.01) {
      log_line(fmt::format("display scale changed {:.2f} -> {:.2f} while hidden: window rebuilt",
                           window_scale, display_scale));
      d.destroy_window();
      app.window.reset();
    }
  }
  if (app.window) {
    // The view is forced because the window is still hidden at this point.
    push_view(app, true);
    // A window never shown yet, still waiting for its first paint, stays hidden until
    // show_window_once.
    if (!app.window || !app.window->shown) return;
    d.show_window();
    post_to_page(app, ipc::out::refit());
    log_line("window shown again (kept, not rebuilt)");
    return;
  }

  const auto created_at = clock_of(app).monotonic_now();
  const Theme theme = theme_from_env();
  Json view_value = build_view_value(app, false);
  std::string state;
  if (view_value.is_object()) {
    // The state word is read as boot_block does, here only for the log line.
    if (auto it = view_value.find("state"); it != view_value.end() && it->is_string()) {
      state = it->get<std::string>();
    }
  }
  const std::string_view tab = first_tab(state);
  log_line(fmt::format("window opens on {} (state {})", tab, state));

  WindowSpec spec;
  spec.title = "ZODAZador";
  const WindowSizes sizes = window_sizes(d.primary_display(), d.primary_scale());
  spec.inner = sizes.inner;
  spec.min_inner = sizes.min_inner;
  spec.icon = icon_image(app, icon_state);
  spec.theme = theme;
  spec.page_text = prepare_page(app.lang, view_value);
  spec.devtools = std::getenv("ZODAZADOR_DEVTOOLS") != nullptr;
  spec.web_data_dir = (app.data_dir / "WebKitGTK").string();
  if (auto made = d.create_window(spec); !made) {
    d.show_error_box(window_error_text(made.error().to_string()));
    return;
  }
  log_line(fmt::format("window created hidden in {} ms, first state inside the page ({} bytes)",
                       ms_since(app, created_at), spec.page_text.size()));

  Desktop* desktop = app.desktop;
  // The script runner holds the desktop pointer, not the app. last_fit_at starts at the creation
  // time, the width stays fixed at the first inner width, and there is no last fit yet.
  TrayWindow w{PageChannel([desktop](const std::string& script) { desktop->run_script(script); }),
               created_at,
               created_at,
               sizes.inner.width,
               std::nullopt,
               0,
               false,
               false};
  // The boot view counts as sent, so the first push after "ready" skips an identical view.
  w.page.set_boot_view(std::move(view_value));
  app.window.emplace(std::move(w));

  // A worker hook replaces the detached thread, which sleeps kPaintFallback and then posts
  // PaintFallback.
  if (app.workers.paint_fallback) {
    app.workers.paint_fallback(app.proxy);
  } else {
    async::start_detached([proxy = app.proxy] {
      paint_fallback_timer(proxy,
                           [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    });
  }
}

void post_to_page(TrayApp& app, const Json& message) {
  if (app.window) app.window->page.post_to_page(message);
}

void flush_on_ready(TrayApp& app) {
  if (app.window) app.window->page.flush_on_ready();
  // The view refresh runs after ready_ turns true, so it is not dropped as too early.
  refresh_view(app);
}

void show_window_once(TrayApp& app, std::string_view reason) {
  if (!app.window || app.window->shown) return;
  app.window->shown = true;
  app.desktop->show_window();
  log_line(fmt::format("window shown {} ms after it was created ({})",
                       ms_since(app, app.window->created_at), reason));
}

void push_view(TrayApp& app, bool force, bool facts_current) {
  if (!app.window || !app.window->page.ready()) return;
  // Unforced pushes skip a window that was shown and is hidden now. A never-shown window still
  // gets them.
  if (!force && app.window->shown && !app.desktop->window_visible()) return;
  app.window->page.push_view(build_view_value(app, facts_current));
}

void refresh_view(TrayApp& app, bool facts_current) { push_view(app, false, facts_current); }

void close_window(TrayApp& app) {
  if (!app.window) return;
  // A pending answer channel is sent the cancel line, and its result is ignored. With the
  // tray-hidden marker present, closing also posts QuitIcon.
  if (app.answers) (void)app.answers->send(link_pipe::cancel_line());
  post_to_page(app, ipc::out::hidden());
  app.desktop->hide_window();
  if (tray_hidden(app.data_dir)) (void)app.proxy(event::QuitIcon{});
}

void enrol_error_to_page(TrayApp& app, std::string_view key) {
  if (!app.window) return;
  post_to_page(app, ipc::out::enrol_done(false, translate(app.lang, key)));
}

bool tray_hidden(const fs::path& data_dir) {
  std::error_code ec;
  // An error checking the marker counts as no marker.
  return fs::exists(data_dir / "tray-hidden", ec);
}

fs::path log_folder(const fs::path& state_dir) {
  std::error_code ec;
  fs::path logs = state_dir / "Logs";
  // An error checking the folder falls back to the state directory.
  return fs::is_directory(logs, ec) ? logs : state_dir;
}

void start_service_if_autostart_off(TrayApp& app) {
  // The service is started only when all of these hold: autostart is off, the service is installed
  // with a non-empty account, it is stopped or paused, and a fix worker exists.
  if (!system::autostart_off(app.state_dir)) return;
  const auto* installed = app.facts.get<model::ServiceFacts::Installed>();
  if (installed == nullptr || installed->account.empty()) return;
  using platform::service::ServiceState;
  if (installed->run != ServiceState::Stopped && installed->run != ServiceState::Paused) {
    return;
  }
  log_line("opened by hand out of the autostart: starting the service");
  if (app.workers.fix) app.workers.fix(ipc::FixAction::Start, app.lang, app.proxy);
}

void paint_fallback_timer(const EventProxy& proxy,
                          const std::function<void(std::chrono::milliseconds)>& sleep) {
  // sleep is injected, so the delay can be replaced without a real wait.
  sleep(kPaintFallback);
  (void)proxy(event::PaintFallback{});
}

}  // namespace zodazador::app

namespace zodazador::view {

void fit_height(app::TrayApp& app, double h, std::optional<double> dpr, std::string_view why) {
  if (!app.window) return;
  app::Desktop& d = *app.desktop;
  app::TrayWindow& w = *app.window;
  const double window_scale = d.window_scale();
  const app::PixelSize current = d.client_size();
  const app::FitTarget t = app::fit_target(w.width, d.window_display(), window_scale, h, dpr);
  app::log_line(fmt::format(
      "height asked {} ({}), window {}x{} px -> {}x{} px (min {}x{}), scale {:.2f} (page {}, "
      "window {:.2f}), screen {}x{}",
      h, app::clean_reason(why), current.width, current.height, t.size.width, t.size.height,
      t.min.width, t.min.height, t.ratio, app::optional_number(dpr), window_scale, t.screen_width,
      t.screen_height));
  // A target within 1 px of the current size in both dimensions needs no resize; the page is just
  // told "fitted".
  auto near = [](uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 1; };
  if (near(t.size.width, current.width) && near(t.size.height, current.height)) {
    app::post_to_page(app, ipc::out::fitted());
    return;
  }
  const auto now = app::clock_of(app).monotonic_now();
  bool allowed = true;
  // last_fit_at moves on every call, so the two seconds count from the previous request. Example:
  // the same target four times within two seconds of each other. The first sets last_fit with 0
  // repeats, the second and third make 1 and 2 and are allowed, and the fourth makes 3, is refused
  // and is logged once as asked 4 times. A different target starts the count over.
  if (w.last_fit == t.size && now - w.last_fit_at < std::chrono::seconds(2)) {
    // The count stops at the uint32 maximum instead of wrapping back to zero.
    if (w.fit_repeats < std::numeric_limits<uint32_t>::max()) ++w.fit_repeats;
    allowed = w.fit_repeats < 3;
  } else {
    w.fit_repeats = 0;
    w.last_fit = t.size;
    w.warned = false;
  }
  w.last_fit_at = now;
  if (allowed) {
    d.set_min_inner_size(t.min);
    d.set_inner_size(t.size);
    d.fit_webview();
    return;
  }
  if (!w.warned) {
    w.warned = true;
    app::log_line(fmt::format(
        "the window will not take {}x{} px (asked {} times within two seconds, it reports {}x{}): "
        "keeping it",
        t.size.width, t.size.height, static_cast<uint64_t>(w.fit_repeats) + 1, current.width,
        current.height));
  }
  // A refused resize still answers "fitted", as when no resize was needed.
  app::post_to_page(app, ipc::out::fitted());
}

}  // namespace zodazador::view
