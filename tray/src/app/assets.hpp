#pragma once
// The window page's constant texts, built into the program from tray/assets.

#include <string_view>

namespace zodazador::app {

// The document with its "<!--boot-->" marker; never served as it is.
std::string_view page_document();
std::string_view page_style();
std::string_view page_script();

}  // namespace zodazador::app
