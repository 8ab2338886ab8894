/*
 * Tests the translation layer. The built-in table is checked for duplicate keys, for empty texts,
 * and for placeholder sets that differ from the first (English) column. The tray's own sources are
 * scanned for quoted keys, and each one must resolve. Further cases pin several behaviours: how
 * locale strings, an explicit value and saved choices map to a language; how a request from the
 * page persists only a recognised tag; the order of sources at start; and how lookup, placeholder
 * filling and error-detail trimming behave.
 */
#include "tray/src/core/app/translations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "testing/support/temp_dir.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::app {
namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// both stream iterators are then at end at once.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Records only which of {0} and {1} occur, not how often or in what order, so a translation that
// reorders or repeats them still compares equal to the English text; no other placeholder is
// looked for.
std::set<std::string> placeholders(std::string_view text) {
  std::set<std::string> out;
  for (std::string_view p : {"{0}", "{1}"}) {
    if (text.find(p) != std::string_view::npos) out.insert(std::string(p));
  }
  return out;
}

TEST(TranslationTable, EveryKeyHasEightTextsWithTheEnglishPlaceholders) {
  std::set<std::string_view> keys;
  for (const Translation& t : TRANSLATIONS) {
    // insert(...).second is false for a key already seen, which reports the duplicate without
    // stopping the loop.
    EXPECT_TRUE(keys.insert(t.key).second) << t.key << " stands twice";
    for (Lang l : kLangs) {
      // Texts are indexed by the numeric value of Lang, so each row's column order must follow the
      // enum; column 0 serves as the English reference below.
      std::string_view text = t.texts[static_cast<size_t>(l)];
      EXPECT_FALSE(text.empty()) << t.key << " " << lang_tag(l);
      EXPECT_EQ(placeholders(text), placeholders(t.texts[0])) << t.key << " " << lang_tag(l);
    }
  }
  // The exact count pins the table size, so adding or removing a key means changing this number.
  EXPECT_EQ(keys.size(), 230u);
}

// Every key the tray's code and the page name must be in the table: a missing one would show as
// its key (in the tray) or as nothing (in the page).
TEST(TranslationTable, EveryKeyTheCodeAndThePageUseExists) {
  // ZZ_TRAY_SOURCE_DIR is a compile-time definition naming the tray's source root, and every file
  // beneath it is walked.
  const std::filesystem::path root = ZZ_TRAY_SOURCE_DIR;
  // Group 1 captures either a full key or a bare prefix used to build keys at run time (state.,
  // note., err.). A full key is one of the listed families, a dot, and a tail that ends in a
  // letter, digit or underscore. Either quote kind is accepted on each side. For example,
  // "err.invalid_code" captures err.invalid_code and 'note.' captures note. with its dot.
  const std::regex families(
      R"re(["'](((menu|status|state|note|field|mode|time|tunnels|copy|link|err|enrol|common|tab|oauth|svc|lang|tray|bar|upd|notice|follow|footer|relay)\.[A-Za-z0-9_.-]*[A-Za-z0-9_])|(state|note|err)\.)["'])re");
  std::set<std::string> used;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = e.path().extension().string();
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    // Files under tests are skipped so their literals are not demanded as keys; only .cpp, .js and
    // .html are read, so headers are not scanned.
    if (rel.starts_with("tests") || !(ext == ".cpp" || ext == ".js" || ext == ".html")) continue;
    ++files;
    const std::string text = read_file(e.path());
    for (std::sregex_iterator it(text.begin(), text.end(), families), end; it != end; ++it) {
      // Group 1 is the key without its quotes; the set drops repeats across files.
      used.insert((*it)[1]);
    }
  }
  // Guards against a wrong source root: with almost nothing scanned, the key check below would
  // pass on an empty set.
  EXPECT_GT(files, 5u);
  // Keys made of a family and a word at run time.
  used.erase("state.");
  used.erase("note.");
  used.erase("err.");
  // Each of the five state words is joined to both state. and note., giving ten keys that must
  // exist; err. keys built at run time get no such expansion here.
  for (std::string_view w : {"connected", "connecting", "offline", "not-enrolled", "revoked"}) {
    used.insert("state." + std::string(w));
    used.insert("note." + std::string(w));
  }
  for (const std::string& key : used) {
    // File names and script names such as "link.js" are not keys.
    if (key.ends_with(".js") || key.ends_with(".css") || key.ends_with(".html") ||
        key.ends_with(".json")) {
      continue;
    }
    // Only English is looked up; the first test already requires every existing key to have a
    // non-empty text in each language.
    EXPECT_TRUE(find_text(Lang::En, key).has_value()) << "missing key " << key;
  }
  // A floor on distinct keys found, so a regex that stopped matching cannot pass by finding
  // nothing.
  EXPECT_GT(used.size(), 100u);
}

TEST(Languages, LocaleNames) {
  // The language part decides, whatever follows it after _, -, . or @. Portuguese splits on a BR
  // region (pt_BR, pt-br@euro, pt-Latn-BR) versus plain pt. Case and surrounding spaces do not
  // matter, and a colon list uses its first entry. An unsupported language or an empty string
  // gives English.
  const std::pair<const char*, Lang> cases[] = {{"de_DE.UTF-8", Lang::De},
                                                {"pt_BR.UTF-8", Lang::PtBr},
                                                {"pt-PT", Lang::Pt},
                                                {"PT", Lang::Pt},
                                                {"pt-br@euro", Lang::PtBr},
                                                {"ka-GE", Lang::Ka},
                                                {"uk_UA", Lang::Uk},
                                                {"en-US", Lang::En},
                                                {"fr_FR", Lang::En},
                                                {"zh-Hans-CN", Lang::En},
                                                {"", Lang::En},
                                                {"de:fr", Lang::De},
                                                {" es ", Lang::Es},
                                                {"ru_RU.KOI8-R", Lang::Ru},
                                                {"pt-Latn-BR", Lang::PtBr}};
  for (auto [text, lang] : cases) EXPECT_EQ(lang_from_locale(text), lang) << text;
}

TEST(Languages, Choice) {
  using V = std::vector<std::string>;
  // An explicit value that is not blank decides even when it names an unsupported language (fr
  // gives English); a blank one is passed over for the saved value.
  EXPECT_EQ(pick_lang("fr", "de", V{}), Lang::En);
  EXPECT_EQ(pick_lang("  ", "de", V{}), Lang::De);
  EXPECT_EQ(pick_lang(std::nullopt, " PT-br ", V{"ru"}), Lang::PtBr);
  // A saved value that is not a recognised tag is passed over for the locale list, unlike an
  // explicit one.
  EXPECT_EQ(pick_lang(std::nullopt, "deutsch", V{"ru"}), Lang::Ru);
  // Empty, C and POSIX entries are skipped, so the first real locale, es_ES, wins over the later
  // de_DE.
  EXPECT_EQ(pick_lang(std::nullopt, std::nullopt, V{"", "C", "POSIX", "es_ES.UTF-8", "de_DE"}),
            Lang::Es);
  // C.UTF-8 is not skipped like C: it ends the search as English before de_DE is reached.
  EXPECT_EQ(pick_lang(std::nullopt, std::nullopt, V{"C.UTF-8", "de_DE"}), Lang::En);
  EXPECT_EQ(pick_lang(std::nullopt, std::nullopt, V{}), Lang::En);
}

TEST(Languages, RequestFromThePageSavesOnlyAChange) {
  test::TempDir dir;
  const auto data = dir / "data";
  // The tag is matched case-insensitively and saved in the form pt-PT, as the read below shows.
  EXPECT_EQ(lang_on_request(data, "PT-PT", Lang::De), Lang::Pt);
  EXPECT_EQ(test::get_file(window_lang_path(data)), "pt-PT");
  // An unrecognised tag keeps the current language and leaves the saved file as it was.
  EXPECT_EQ(lang_on_request(data, "xx", Lang::De), Lang::De);
  EXPECT_EQ(test::get_file(window_lang_path(data)), "pt-PT");
}

TEST(Languages, StartReadsTheVariableThenTheSavedChoiceThenTheLocale) {
  test::TempDir dir;
  test::put_file(window_lang_path(dir.path()), "de");
  // With every locale variable cleared, only the explicit variable and the saved file can decide
  // until LANG is set below.
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANGUAGE", "LANG"}) unsetenv(v);
  setenv("ZODAZADOR_LANG", "fr", 1);
  // The explicit variable outranks the saved de even though fr is unsupported and yields English.
  EXPECT_EQ(lang_at_start(dir.path()), Lang::En);
  unsetenv("ZODAZADOR_LANG");
  EXPECT_EQ(lang_at_start(dir.path()), Lang::De);
  setenv("LANG", "uk_UA.UTF-8", 1);
  // A folder with no saved file falls through to LANG.
  EXPECT_EQ(lang_at_start(dir / "elsewhere"), Lang::Uk);
  test::put_file(window_lang_path(dir.path()), "d\xff");  // not UTF-8: ignored
  EXPECT_EQ(lang_at_start(dir.path()), Lang::Uk);
  // The environment is process-wide, so LANG is cleared to keep later tests unaffected.
  unsetenv("LANG");
}

TEST(Translate, LookupAndFilling) {
  // An unknown key comes back as itself, which is how a missing key shows in the tray.
  EXPECT_EQ(translate(Lang::De, "no.such.key"), "no.such.key");
  EXPECT_EQ(translate_fill(Lang::En, "svc.service.ok", "running", "LocalSystem"),
            "Service ZODAZador is running, account LocalSystem.");
  // A text with only {0} takes a single value; the second is not needed.
  EXPECT_EQ(translate_fill(Lang::En, "link.db", "42"), "Database 42");
  // A first value holding "{1}" gets it replaced as well: the fill runs in two passes.
  EXPECT_EQ(translate_fill(Lang::En, "svc.service.ok", "a{1}", "b"),
            "Service ZODAZador is ab, account b.");
  // strings_for gives every key for one language, so its size must equal the table's count.
  EXPECT_EQ(strings_for(Lang::En).size(), kTranslationCount);
  EXPECT_EQ(strings_for(Lang::En)["state.revoked"], "Revoked");
}

TEST(ErrorText, OwnTextGenericTextAndCutDetail) {
  // A code with its own err. text is shown with that text, and the detail is dropped.
  EXPECT_EQ(ipc::error_text(Lang::En, "invalid_code", "whatever"),
            *find_text(Lang::En, "err.invalid_code"));
  // An unknown code uses the generic text with the detail trimmed of surrounding white space.
  EXPECT_EQ(ipc::error_text(Lang::En, "nope", "  word \n"), "It did not work: word");
  // A blank detail is replaced by the code itself.
  EXPECT_EQ(ipc::error_text(Lang::En, "nope", " "), "It did not work: nope");
  // A text with a placeholder of its own is shown through the generic text.
  EXPECT_EQ(ipc::error_text(Lang::En, "browser", "x"), "It did not work: x");
  const std::string d61(61, 'd');
  // Sixty-one characters exceed the limit of 60, so 59 are kept and an ellipsis is added, keeping
  // 60 visible characters in all.
  EXPECT_EQ(ipc::error_text(Lang::En, "nope", d61),
            "It did not work: " + std::string(59, 'd') + "…");
  // Exactly 60 characters are left whole.
  EXPECT_EQ(ipc::cut_detail(std::string(60, 'x')), std::string(60, 'x'));
  // The limit counts characters, not bytes: each ж takes two bytes in UTF-8, so 61 of them (122
  // bytes) are still cut to 59 plus the ellipsis.
  std::string cyr;
  for (int i = 0; i < 61; ++i) cyr += "ж";
  std::string cut;
  for (int i = 0; i < 59; ++i) cut += "ж";
  EXPECT_EQ(ipc::cut_detail(cyr), cut + "…");
  // Surrounding white space goes before the length is judged, and never reaches the page.
  struct Case {
    std::string in;
    std::string out;
  };
  // The third case has 61 characters once trimmed, so it is cut; the last case is only white space
  // and gives an empty detail.
  const Case cases[] = {
      {"  " + std::string(60, 'x') + " \n", std::string(60, 'x')},
      {"\t" + std::string(58, 'y') + "   ", std::string(58, 'y')},
      {" " + std::string(61, 'z') + " ", std::string(59, 'z') + "…"},
      {" \r\n ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ipc::cut_detail(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zodazador::app
