#pragma once
// The window's eight languages, the choice among them, and the translation table's lookups.
//
// Every text the window, the menu and the toasts show is looked up here in the window's language;
// the page gets the whole table of one language and never translates itself.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zodazador::app {

// In the order of the table's text columns and of the page's language list.
enum class Lang : uint8_t { En, De, Es, PtBr, Pt, Ru, Uk, Ka };
inline constexpr std::array<Lang, 8> kLangs{Lang::En, Lang::De, Lang::Es, Lang::PtBr,
                                            Lang::Pt, Lang::Ru, Lang::Uk, Lang::Ka};

struct Translation {
  std::string_view key;
  std::array<std::string_view, 8> texts;  // by Lang
};

inline constexpr size_t kTranslationCount = 230;
// Built from tray/assets/translations.json at build time.
extern const std::array<Translation, kTranslationCount> TRANSLATIONS;

// "en", "de", "es", "pt-BR", "pt-PT", "ru", "uk", "ka".
std::string_view lang_tag(Lang lang);
// The language's name in itself, as the picker lists it.
std::string_view lang_name(Lang lang);
// How the tray's log prints a language ("En", "PtBr", ...).
std::string_view lang_log_name(Lang lang);

// The language of a locale name such as "pt_BR.UTF-8" or "de:fr"; English when it names none.
Lang lang_from_locale(std::string_view locale);
// An explicit choice (ZODAZADOR_LANG) wins; then a saved tag; then the first usable locale
// candidate; then English.
Lang pick_lang(std::optional<std::string_view> explicit_text,
               std::optional<std::string_view> saved_text, std::span<const std::string> candidates);

// The saved choice, in the tray's data directory.
std::filesystem::path window_lang_path(const std::filesystem::path& data_dir);
// The language at the tray's start: ZODAZADOR_LANG, the saved choice, then LC_ALL, LC_MESSAGES,
// LANGUAGE and LANG (the only sources of preferred languages here).
Lang lang_at_start(const std::filesystem::path& data_dir);
// The language the page asked for by its tag: that language when `text` is one of the tags (ASCII
// case ignored), else `current`. Saves a changed choice; a failure to save is ignored, the
// language still changes for this run.
Lang lang_on_request(const std::filesystem::path& data_dir, std::string_view text, Lang current);

// The process-wide window language: written by the tray's start and event loop, read anywhere.
Lang current_lang();
void set_current_lang(Lang lang);

// The key's text, none when the table has no such key.
std::optional<std::string_view> find_text(Lang lang, std::string_view key);
// The key's text, or the key itself when the table lacks it.
std::string translate(Lang lang, std::string_view key);
// translate, then every "{0}" replaced by `first`, then every "{1}" by `second`.
std::string translate_fill(Lang lang, std::string_view key, std::string_view first,
                           std::string_view second = {});
// Every "{placeholder}" of `text` replaced by `value`.
std::string replace_all(std::string_view text, std::string_view placeholder,
                        std::string_view value);
// Every key mapped to its text in `lang`, members sorted by key: what the page receives.
nlohmann::json strings_for(Lang lang);

}  // namespace zodazador::app
