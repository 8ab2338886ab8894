#pragma once
// The desktop as the tray's core sees it: the notification-area icon with its menu, the one
// window with its web view, and the loop itself. The GTK layer implements it; the core's tests
// use a fake. Every call is made on the event loop's thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::app {

// 32 by 32 pixels, rows from the top, bytes R, G, B, A.
using IconPixels = std::array<uint8_t, 32 * 32 * 4>;

struct MenuEntry {
  enum class Kind : uint8_t { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string label;
  bool enabled = true;
  // Reported back as MenuChosen; empty for entries that cannot be chosen.
  std::string id;
  std::vector<MenuEntry> children;  // Submenu only
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};
using Menu = std::vector<MenuEntry>;

enum class Theme : uint8_t { System, Light, Dark };

// Sizes in logical pixels.
struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
// Sizes in physical pixels.
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct WindowSpec {
  std::string title;
  Size inner;
  Size min_inner;
  IconPixels icon{};
  Theme theme = Theme::System;
  // The document served at the page's root address for the life of this window.
  std::string page_text;
  bool devtools = false;
  std::string web_data_dir;  // the web view's per-user data folder
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The icon. Failures after creation are ignored by the caller: the icon keeps its old look.
  virtual Result<void> create_icon(const std::string& tooltip, const IconPixels& image,
                                   const Menu& menu) = 0;
  virtual void set_icon_menu(const Menu& menu) = 0;
  virtual void set_icon_image(const IconPixels& image) = 0;
  virtual void set_icon_tooltip(const std::string& tooltip) = 0;
  virtual void set_icon_visible(bool visible) = 0;
  virtual void remove_icon() = 0;

  // The primary display in physical pixels and its scale factor.
  virtual PixelSize primary_display() = 0;
  virtual double primary_scale() = 0;

  // The window: created hidden; page messages reach the core as PagePosted events and window
  // events as WindowCloseRequested / WindowResized.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window() = 0;
  virtual void destroy_window() = 0;
  virtual bool window_visible() = 0;
  // Restores a minimised window, makes it visible and brings it to the front.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void set_window_icon(const IconPixels& image) = 0;
  virtual double window_scale() = 0;
  // The display nearest to the window, physical pixels, and its scale factor.
  virtual PixelSize window_display() = 0;
  virtual double window_display_scale() = 0;
  virtual PixelSize client_size() = 0;
  virtual void set_min_inner_size(PixelSize size) = 0;
  virtual void set_inner_size(PixelSize size) = 0;
  // Fits the web view to the window's client area.
  virtual void fit_webview() = 0;
  // Runs one script in the page; its outcome is not looked at.
  virtual void run_script(const std::string& script) = 0;
  // A message box with no owner for a window that could not be made.
  virtual void show_error_box(const std::string& text) = 0;

  // Ends the loop; the process then exits with the code.
  virtual void quit(int code) = 0;
};

}  // namespace zodazador::app
