/*
 * Lower-cases UTF-8 text code point by code point, through a UTF-8 C locale created once for the
 * process.
 */
#include "tray/src/core/model/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/src/text.hpp"

namespace zodazador::model {

std::string unicode_lower(std::string_view text) {
  // The process's own locale may be "C", whose case table knows only ASCII.
  static const locale_t utf8_locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  const std::string valid = utf8::repair(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    utf8::Decoded d = utf8::decode_at(valid, i);
    char32_t cp = d.code_point;
    if (utf8_locale != nullptr) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale));
    } else if (cp < 0x80) {
      cp = static_cast<char32_t>(std::tolower(static_cast<int>(cp)));
    }
    utf8::encode(cp, out);
    i += d.length;
  }
  return out;
}

}  // namespace zodazador::model
