#pragma once
// The desktop of app::Desktop on GTK 3: an indicator icon (StatusNotifierItem) with its menu, and
// one window whose whole inside is a WebKitGTK view of the program's own page. Loop thread only.

#include <filesystem>
#include <memory>

#include "tray/gtk/loop.hpp"
#include "tray/src/core/app/desktop.hpp"
#include "tray/src/core/app/event.hpp"

namespace zodazador::gtk {

class GtkDesktop final : public app::Desktop {
 public:
  // The menu, the page and the window report through `proxy`; quit() ends `loop`.
  GtkDesktop(GtkLoop& loop, app::EventProxy proxy);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  Result<void> create_icon(const std::string& tooltip, const app::IconPixels& image,
                           const app::Menu& menu) override;
  void set_icon_menu(const app::Menu& menu) override;
  void set_icon_image(const app::IconPixels& image) override;
  void set_icon_tooltip(const std::string& tooltip) override;
  void set_icon_visible(bool visible) override;
  void remove_icon() override;

  app::PixelSize primary_display() override;
  double primary_scale() override;

  Result<void> create_window(const app::WindowSpec& spec) override;
  bool has_window() override;
  void destroy_window() override;
  bool window_visible() override;
  void show_window() override;
  void hide_window() override;
  void set_window_icon(const app::IconPixels& image) override;
  double window_scale() override;
  app::PixelSize window_display() override;
  double window_display_scale() override;
  app::PixelSize client_size() override;
  void set_min_inner_size(app::PixelSize size) override;
  void set_inner_size(app::PixelSize size) override;
  void fit_webview() override;
  void run_script(const std::string& script) override;
  void show_error_box(const std::string& text) override;
  void quit(int code) override;

  // Writes a PNG of what the web view shows to `png` and the page's visible text to `text`, each
  // complete or not at all; nothing when there is no window.
  void snapshot_for_testing(const std::filesystem::path& png, const std::filesystem::path& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zodazador::gtk
