/*
 * Maps languages to their tags and names, reads locale names, and chooses the language at start
 * and on request. It also holds the current language and looks up texts. A Lang value, cast to an
 * index, picks a row of kInfo and an entry of each Translation's texts, so Lang's numbering and
 * those rows must line up. The current language is a process-wide atomic with relaxed loads and
 * stores. Lookups scan TRANSLATIONS in order; translate falls back to the key itself when no row
 * has it.
 */
#include "tray/src/core/app/translations.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "base/src/text.hpp"

namespace zodazador::app {
namespace {

struct LangInfo {
  std::string_view tag, name, log_name;
};
// Row i describes the language whose Lang value is i. The tag column is what a saved window-lang
// file must match and what lang_on_request writes.
constexpr std::array<LangInfo, 8> kInfo{{
    {"en", "English", "En"},
    {"de", "Deutsch", "De"},
    {"es", "Español", "Es"},
    {"pt-BR", "Português (Brasil)", "PtBr"},
    {"pt-PT", "Português (Portugal)", "Pt"},
    {"ru", "Русский", "Ru"},
    {"uk", "Українська", "Uk"},
    {"ka", "ქართული", "Ka"},
}};

std::atomic<Lang> g_current{Lang::En};

// A set variable whose value is valid UTF-8.
using text::env_text;

// The input is trimmed and compared to each tag ignoring ASCII case. So " PT-br " gives PtBr,
// while "pt_BR" matches nothing because underscores are not converted here.
std::optional<Lang> lang_of_tag(std::string_view text) {
  std::string_view t = text::trim(text);
  for (Lang l : kLangs) {
    if (text::iequals_ascii(t, lang_tag(l))) return l;
  }
  return std::nullopt;
}

}  // namespace

std::string_view lang_tag(Lang lang) { return kInfo[static_cast<size_t>(lang)].tag; }
std::string_view lang_name(Lang lang) { return kInfo[static_cast<size_t>(lang)].name; }
std::string_view lang_log_name(Lang lang) { return kInfo[static_cast<size_t>(lang)].log_name; }

// Worked example: "pt_BR.UTF-8" becomes "pt-br.utf-8", then is cut at the dot to "pt-br". Its
// first subtag is "pt", and the scan below finds "br", giving PtBr. "de_AT@euro" gives De, and
// anything unrecognised gives En.
Lang lang_from_locale(std::string_view locale) {
  // Locale names are ASCII; a non-ASCII letter could not make a known subtag by lower-casing.
  std::string t = text::ascii_lower(text::trim(locale));
  for (char& c : t) {
    if (c == '_') c = '-';
  }
  // When none of ":.@" occurs, find_first_of returns npos, and substr(0, npos) keeps the whole
  // text.
  t = t.substr(0, t.find_first_of(":.@"));
  std::string_view first = std::string_view(t).substr(0, t.find('-'));
  if (first == "de") return Lang::De;
  if (first == "es") return Lang::Es;
  if (first == "ru") return Lang::Ru;
  if (first == "uk") return Lang::Uk;
  if (first == "ka") return Lang::Ka;
  // Any later subtag "br", as in "pt-latn-br", gives PtBr; "pt" alone, or with any other region,
  // gives Pt.
  if (first == "pt") {
    std::string_view rest = t;
    while (!rest.empty()) {
      size_t dash = rest.find('-');
      if (rest.substr(0, dash) == "br") return Lang::PtBr;
      if (dash == std::string_view::npos) break;
      rest.remove_prefix(dash + 1);
    }
    return Lang::Pt;
  }
  return Lang::En;
}

// Order of precedence: a non-blank explicit text, read as a locale, which means an unknown one
// yields En rather than falling through. Next comes a saved text, which must be an exact tag. Then
// the first candidate that is not blank, "C" or "POSIX". Otherwise En.
Lang pick_lang(std::optional<std::string_view> explicit_text,
               std::optional<std::string_view> saved_text,
               std::span<const std::string> candidates) {
  if (explicit_text && !text::trim(*explicit_text).empty()) {
    return lang_from_locale(*explicit_text);
  }
  if (saved_text) {
    if (auto l = lang_of_tag(*saved_text)) return *l;
  }
  for (const std::string& c : candidates) {
    std::string_view t = text::trim(c);
    if (t.empty() || t == "C" || t == "POSIX") continue;
    return lang_from_locale(t);
  }
  return Lang::En;
}

std::filesystem::path window_lang_path(const std::filesystem::path& data_dir) {
  return data_dir / "window-lang";
}

Lang lang_at_start(const std::filesystem::path& data_dir) {
  std::optional<std::string> explicit_text = env_text("ZODAZADOR_LANG");
  std::optional<std::string> saved;
  if (std::ifstream in(window_lang_path(data_dir), std::ios::binary); in.is_open()) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The saved text is used only when the file was read without error and is valid UTF-8; any
    // other file acts as if absent.
    if (!in.bad() && utf8::is_valid(content)) saved = std::move(content);
  }
  std::vector<std::string> candidates;
  // The first variable that is set wins, in this order. A list such as LANGUAGE="de:en" is cut at
  // the colon by lang_from_locale, giving De.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) {
    if (auto v = env_text(name)) candidates.push_back(std::move(*v));
  }
  return pick_lang(explicit_text, saved, candidates);
}

// The request text is treated like a saved tag, with the current language's tag as the only
// candidate. So text that names no known tag keeps the current language, and an unchanged language
// writes nothing.
Lang lang_on_request(const std::filesystem::path& data_dir, std::string_view text, Lang current) {
  std::string now(lang_tag(current));
  Lang picked = pick_lang(std::nullopt, text, std::span<const std::string>(&now, 1));
  if (picked == current) return picked;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  const std::filesystem::path target = window_lang_path(data_dir);
  // The tag is written to a .tmp file and then renamed over the target, so readers never see half
  // a file. On a failed write or rename the temporary file is removed and the choice is returned
  // without being saved.
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << lang_tag(picked);
    out.flush();
    if (!out) {
      std::filesystem::remove(tmp, ec);
      return picked;
    }
  }
  std::filesystem::rename(tmp, target, ec);
  if (ec) std::filesystem::remove(tmp, ec);
  return picked;
}

Lang current_lang() { return g_current.load(std::memory_order_relaxed); }
void set_current_lang(Lang lang) { g_current.store(lang, std::memory_order_relaxed); }

std::optional<std::string_view> find_text(Lang lang, std::string_view key) {
  for (const Translation& t : TRANSLATIONS) {
    // The first row with the key wins.
    if (t.key == key) return t.texts[static_cast<size_t>(lang)];
  }
  return std::nullopt;
}

std::string translate(Lang lang, std::string_view key) {
  return std::string(find_text(lang, key).value_or(key));
}

// Occurrences are replaced left to right without overlap, and inserted values are not scanned
// again: "{0}/{0}" with value "a" gives "a/a".
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = text.find(placeholder, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(value);
    pos = at + placeholder.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string translate_fill(Lang lang, std::string_view key, std::string_view first,
                           std::string_view second) {
  // "{0}" is filled before "{1}", so a first value that itself contains "{1}" has it replaced by
  // the second value.
  return replace_all(replace_all(translate(lang, key), "{0}", first), "{1}", second);
}

nlohmann::json strings_for(Lang lang) {
  nlohmann::json out = nlohmann::json::object();
  for (const Translation& t : TRANSLATIONS) {
    // Writing with operator[] means a key that occurs in two rows keeps the last row's text,
    // whereas find_text returns the first.
    out[std::string(t.key)] = std::string(t.texts[static_cast<size_t>(lang)]);
  }
  return out;
}

}  // namespace zodazador::app
