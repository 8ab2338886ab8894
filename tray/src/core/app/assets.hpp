#pragma once
// The window page's constant texts and the icon artwork, built into the program from tray/assets.

#include <string_view>

namespace zodazador::app {

// The document with its "<!--boot-->" marker; never served as it is.
std::string_view page_document();
std::string_view page_style();
std::string_view page_script();
// The 32-pixel icon artwork, a PNG image (8-bit RGBA).
std::string_view icon_png();

}  // namespace zodazador::app
