// The GTK desktop against a real display and session bus (run under Xvfb and a bus of its own by
// tests/under-display): the loop and its proxy, the window with the real page, and the icon.

#include "tray/gtk/desktop.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <thread>

#include "testing/support/time_scale.hpp"
#include "tray/gtk/loop.hpp"
#include "tray/gtk/tests/bus.hpp"
#include "tray/gtk/toast.hpp"
#include "tray/src/app/menu.hpp"
#include "tray/src/app/page.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/core/model/snapshot.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/src/model/model.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

// Fixture for every test that needs a display: the display is opened once for the whole suite, and
// when that fails each test is skipped rather than failed.
class Display : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { opened_ = gtk::init_display().has_value(); }
  void SetUp() override {
    if (!opened_) GTEST_SKIP() << "no display";
  }
  static inline bool opened_ = false;
};

// Runs a loop until `step` returns true for an event (or the loop's start, with no event), or
// until the deadline; false on the deadline.
bool run_loop(gtk::GtkLoop& loop, const std::function<void()>& start,
              const std::function<bool(const app::TrayEvent&)>& step,
              std::chrono::milliseconds deadline) {
  // The watchdog's record lives in this frame, which outlasts loop.run, so the timer's pointer
  // stays valid for as long as it can fire; on timeout it quits the loop with 1, while a step
  // returning true quits it with 0.
  bool timed_out = false;
  struct Timeout {
    gtk::GtkLoop* loop;
    bool* timed_out;
  } t{&loop, &timed_out};
  guint timer = g_timeout_add(
      static_cast<guint>(test::scaled(deadline).count()),
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timeout*>(p);
        *t->timed_out = true;
        t->loop->quit(1);
        // Because the timer removes itself when it fires, the caller removes it only when it did
        // not.
        return G_SOURCE_REMOVE;
      },
      &t);
  // The step sees each event on the loop thread, in the order the loop hands them over.
  loop.run(start, [&](app::TrayEvent e) {
    if (step(e)) loop.quit(0);
  });
  if (!timed_out) g_source_remove(timer);
  return !timed_out;
}

// The page for an empty model in English, built at time 0.
std::string the_page() {
  model::Model m;
  return app::prepare_page(app::Lang::En, view::view_to_value(view::build(m, app::Lang::En, 0)));
}

// A window of 540 by 555 inner pixels that may shrink to 420 by 360, showing the empty model's
// page.
app::WindowSpec spec() {
  app::WindowSpec s;
  s.title = "ZODAZador";
  s.inner = {540, 555};
  s.min_inner = {420, 360};
  s.page_text = the_page();
  return s;
}

// Three links, the last one revoked: the Status tab lists all databases, and every link has its
// Remove button.
std::string the_linked_page() {
  // The first link is connected, the second connecting and the third revoked; the status and every
  // link are marked running after parsing, and the service counts as installed, running and
  // started automatically.
  model::Model m;
  m.status = model::parse_status(R"({"state":"connected","name":"DESK-7"})");
  m.status.agent_running = true;
  for (const char* l :
       {R"({"state":"connected","name":"DESK-7","mode":"self","database_label":"Acme Engineering",
            "relay":"https://relay-fra.example.com/","agent_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
        R"({"state":"connecting","name":"DESK-7","mode":"gateway","database_id":4711,
            "agent_id":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})",
        R"({"state":"revoked","name":"DESK-7","mode":"self","database_label":"Old Lab",
            "agent_id":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"})"})
    m.links.push_back(model::parse_status(l));
  for (model::StatusSnapshot& l : m.links) l.agent_running = true;
  m.facts = model::ServiceFacts{
      model::ServiceFacts::Installed{"zodazador", platform::service::ServiceState::Running,
                                     platform::service::StartType::Automatic}};
  return app::prepare_page(app::Lang::En, view::view_to_value(view::build(m, app::Lang::En, 0)));
}

// Only page messages give text; every other event gives none, which the steps below use to pass
// over them.
std::optional<std::string> posted(const app::TrayEvent& e) {
  auto* p = std::get_if<app::event::PagePosted>(&e);
  if (!p) return std::nullopt;
  return std::string(p->text.view());
}

// The proxy is copied into four threads that each send 200 events while the loop runs, plus one
// sent before it starts: 1 + 4 × 200 = 801 events. Each sender's events must arrive in its own
// order, and the proxy must refuse once the loop has ended.
TEST_F(Display, ProxyKeepsEachSendersOrderAndRefusesAfterTheEnd) {
  gtk::GtkLoop loop;
  app::EventProxy proxy = loop.proxy();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  // Sent before the loop runs: they wait for its start.
  ASSERT_TRUE(proxy(app::event::MenuChosen{"early"}));
  std::vector<std::thread> senders;
  std::vector<std::string> got;
  bool started = false;
  bool early_after_start = false;
  bool done = run_loop(
      loop,
      [&] {
        started = true;
        for (int t = 0; t < kThreads; ++t)
          senders.emplace_back([proxy, t] {
            for (int i = 0; i < kEach; ++i)
              (void)proxy(app::event::MenuChosen{std::to_string(t) + ":" + std::to_string(i)});
          });
      },
      [&](const app::TrayEvent& e) {
        auto& id = std::get<app::event::MenuChosen>(e).id;
        // Records whether the early event was delivered only after the start callback ran.
        if (id == "early") early_after_start = started;
        got.push_back(id);
        // The loop ends once all 801 have arrived.
        return got.size() == 1 + kThreads * kEach;
      },
      10s);
  // Joined before any assertion can return, since destroying a joinable std::thread terminates the
  // process.
  for (auto& s : senders) s.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(early_after_start);
  // next[t] is the index the next event from thread t must carry; got[0] is the early event and is
  // skipped. After "2:0" and "2:1", the next from thread 2 must be "2:2".
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < got.size(); ++i) {
    int t = std::stoi(got[i].substr(0, got[i].find(':')));
    EXPECT_EQ(got[i], std::to_string(t) + ":" + std::to_string(next[t]++));
  }
  // Once run has returned, the proxy reports false instead of queueing.
  EXPECT_FALSE(proxy(app::event::Refresh{}));
}

// Walks the page through phases: it must say ready and painted, answer a refit from the tray with
// a fitHeight request, and then refuse both a new window and navigation to another site.
TEST_F(Display, ThePageTalksBothWaysAndStaysHome) {
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  std::vector<std::string> texts;
  // Each phase waits for one kind of page message; messages that match no phase are only recorded.
  enum { Loading, Refit, Away, Done } phase = Loading;
  bool done = run_loop(
      loop,
      [&] {
        ASSERT_TRUE(desktop.create_window(spec()));
        EXPECT_FALSE(desktop.window_visible());
      },
      [&](const app::TrayEvent& e) {
        const std::optional<std::string> text = posted(e);
        if (!text) return false;
        texts.push_back(*text);
        // The window is shown only once the page says it painted, since it was created hidden.
        if (phase == Loading && text->find("\"painted\"") != std::string::npos) {
          desktop.show_window();
          // A message from the tray makes the page measure itself anew and say so.
          desktop.run_script(ipc::delivery_script({{"type", "refit"}}));
          phase = Refit;
        } else if (phase == Refit && text->find("fitHeight") != std::string::npos) {
          // Another site and a new window are refused; the page is still there afterwards.
          desktop.run_script(
              "window.ipc.postMessage('open:' + (window.open('zodazador://localhost/') === "
              "null)); location.href = 'https://example.invalid/'; setTimeout(function () { "
              "window.ipc.postMessage('still:' + location.href); }, 300);");
          // The script posts whether window.open gave null, tries to leave, and 300 ms later posts
          // where it is; a refused navigation leaves it at the page's own address.
          phase = Away;
        } else if (phase == Away && text->rfind("still:", 0) == 0) {
          phase = Done;
          return true;
        }
        return false;
      },
      20s);
  // The collected texts are printed on failure to show which phase was never reached.
  ASSERT_TRUE(done) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts, Contains(HasSubstr("\"ready\"")));
  EXPECT_THAT(texts, Contains("open:true"));
  EXPECT_THAT(texts, Contains("still:zodazador://localhost/"));
  EXPECT_TRUE(desktop.window_visible());
  // The client area must have a real size once the window was shown.
  app::PixelSize client = desktop.client_size();
  EXPECT_GT(client.width, 0u);
  EXPECT_GT(client.height, 0u);
}

// Each theme gets a fresh loop and desktop, so the second run sees nothing of the first.
TEST_F(Display, AForcedThemeReachesThePage) {
  for (app::Theme theme : {app::Theme::Dark, app::Theme::Light}) {
    gtk::GtkLoop loop;
    gtk::GtkDesktop desktop(loop, loop.proxy());
    std::string answer;
    bool done = run_loop(
        loop,
        [&] {
          app::WindowSpec s = spec();
          s.theme = theme;
          ASSERT_TRUE(desktop.create_window(s));
        },
        [&](const app::TrayEvent& e) {
          const std::optional<std::string> text = posted(e);
          if (!text) return false;
          // Once the page is ready it is asked what colour scheme its media query reports; the
          // ready message itself falls through and is not taken as the answer.
          if (text->find("\"ready\"") != std::string::npos)
            desktop.run_script(
                "window.ipc.postMessage('dark:' + "
                "matchMedia('(prefers-color-scheme: dark)').matches)");
          if (text->rfind("dark:", 0) != 0) return false;
          answer = *text;
          return true;
        },
        10s);
    ASSERT_TRUE(done);
    // Dark must report a dark scheme and Light must not.
    EXPECT_EQ(answer, theme == app::Theme::Dark ? "dark:true" : "dark:false");
  }
}

// Closing the shown window as a user would must only be reported as WindowCloseRequested; the
// window must still exist afterwards, and hiding it is left to the tray.
TEST_F(Display, CloseIsReportedAndTheWindowStays) {
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  bool closed = false;
  bool done = run_loop(
      loop,
      [&] {
        ASSERT_TRUE(desktop.create_window(spec()));
        desktop.show_window();
        // Every visible toplevel is closed, which here is just the window the desktop showed; only
        // the list itself is freed.
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
          if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
        g_list_free(tops);
      },
      [&](const app::TrayEvent& e) {
        // Any other event clears the flag and keeps the loop running.
        closed = std::holds_alternative<app::event::WindowCloseRequested>(e);
        return closed;
      },
      10s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(desktop.has_window());
  desktop.hide_window();
  EXPECT_FALSE(desktop.window_visible());
}

// Serves the item watcher in this process, has the desktop create its icon, and reads the icon's
// properties over the bus before and after its tooltip and image change.
TEST_F(Display, TheIconIsAnItemOnTheBus) {
  ItemWatcher watcher;
  // Skips rather than fails when another process already owns the watcher name, since
  // registrations would go there.
  if (!watcher.owned()) GTEST_SKIP() << "another item watcher runs on this bus";
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  app::IconPixels green{};
  // Sets the second and fourth byte of every four-byte pixel to 255 and leaves the others 0.
  for (size_t i = 0; i < green.size(); i += 4) green[i + 1] = green[i + 3] = 255;
  app::Menu menu{{app::MenuEntry::Kind::Item, "Open", true, "open", {}},
                 {app::MenuEntry::Kind::Separator, "", true, "", {}}};
  std::optional<ItemWatcher::Item> item;
  std::optional<std::string> title, later_title, icon, later_icon;
  std::thread reader;
  bool done = run_loop(
      loop,
      [&] {
        ASSERT_TRUE(desktop.create_icon("Connected", green, menu));
        // item_property makes a synchronous bus call that the icon answers from this same loop, so
        // reading on the loop thread would block the reply; a reader thread reads instead and
        // reports back with a Refresh through the proxy.
        reader = std::thread([&, proxy = loop.proxy()] {
          item = watcher.wait_for_item(10s);
          if (item) {
            title = item_property(*item, "Title");
            icon = item_property(*item, "IconName");
          }
          (void)proxy(app::event::Refresh{});
        });
      },
      [&](const app::TrayEvent& e) {
        if (!std::holds_alternative<app::event::Refresh>(e)) return false;
        // The reader posts its Refresh as its last act, so this join returns promptly.
        if (reader.joinable()) reader.join();
        // The first Refresh without an item, or the second Refresh after the later reads, ends the
        // loop.
        if (!item || later_title) return true;
        app::IconPixels red = green;
        // Swapping the first two bytes of each pixel gives an image that differs from the first
        // one.
        for (size_t i = 0; i < red.size(); i += 4) std::swap(red[i], red[i + 1]);
        desktop.set_icon_tooltip("Offline");
        desktop.set_icon_image(red);
        reader = std::thread([&, proxy = loop.proxy()] {
          // Second round of reads, taken after the new tooltip and image were set on the loop
          // thread.
          later_title = item_property(*item, "Title");
          later_icon = item_property(*item, "IconName");
          (void)proxy(app::event::Refresh{});
        });
        return false;
      },
      20s);
  // Joined even when the loop timed out, since the reader still refers to the locals here.
  if (reader.joinable()) reader.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(item) << "the icon never registered with the watcher";
  // The tooltip given to the icon is what its Title property reports.
  EXPECT_EQ(title, "Connected");
  EXPECT_EQ(later_title, "Offline");
  ASSERT_TRUE(icon && later_icon);
  // Changing the image must change the icon name the item reports.
  EXPECT_NE(*icon, *later_icon);
  desktop.remove_icon();
}

TEST_F(Display, TheIconLivesWithoutAPanel) {
  // No item watcher: the indicator library falls back to an icon of its own.
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  app::IconPixels image{};
  using Kind = app::MenuEntry::Kind;
  // The menu mixes an enabled item, a separator, a disabled item, an empty submenu and a submenu
  // with one disabled child, so every entry kind reaches the icon.
  app::Menu menu{
      {Kind::Item, "Open", true, "open", {}},
      {Kind::Separator, "", true, "", {}},
      {Kind::Item, "Status: Connecting", false, "", {}},
      {Kind::Submenu, "Connected now: 0", true, "", {}},
      {Kind::Submenu, "Connected now: 1", true, "", {{Kind::Item, "ann", false, "", {}}}}};
  int refreshes = 0;
  bool done = run_loop(
      loop,
      [&] {
        ASSERT_TRUE(desktop.create_icon("Connecting", image, menu));
        // A detached thread posts six Refresh events 300 ms apart; it holds only its own copy of
        // the proxy, which refuses once the loop has ended.
        std::thread([proxy = loop.proxy()] {
          for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(300ms);
            (void)proxy(app::event::Refresh{});
          }
        }).detach();
      },
      [&](const app::TrayEvent&) {
        // Each update sets one more byte, the first of pixel `refreshes`, so every image differs
        // from the last; the sixth update ends the loop.
        image[4 * refreshes] = 255;
        desktop.set_icon_tooltip("Step " + std::to_string(refreshes));
        desktop.set_icon_image(image);
        desktop.set_icon_menu(menu);
        return ++refreshes == 6;
      },
      10s);
  // EXPECT rather than ASSERT, so the icon is still removed when the loop timed out.
  EXPECT_TRUE(done);
  desktop.remove_icon();
}

// What the tray does with the page's height requests (view::fit_height on this display, scale 1):
// the window takes the asked height, kept between 360 and 580 CSS pixels, at its set width.
// The height given, if `text` asked for one.
std::optional<uint32_t> take_height(gtk::GtkDesktop& desktop, const std::string& text) {
  // Parsed without exceptions: text that is not JSON yields a discarded value, which fails
  // is_object and gives none.
  Json m = Json::parse(text, nullptr, false);
  if (!m.is_object() || m.value("t", "") != "fitHeight") return std::nullopt;
  // The height is rounded up and kept between 360 and 580: h = 512.3 gives 513, h = 300 gives 360,
  // h = 700 gives 580, and a missing h gives 360.
  auto h = static_cast<uint32_t>(std::clamp(std::ceil(m.value("h", 0.0)), 360.0, 580.0));
  // The width stays at the window's set 540.
  desktop.set_inner_size({540, h});
  return h;
}

// Sends app::event::Refresh through `proxy` once `path` exists (looked for every 50 ms, for at
// most 5 s).
void when_written(const std::filesystem::path& path, app::EventProxy proxy) {
  // Lives on the heap until the timer's last run deletes it, since the timer fires after this
  // function has returned.
  struct Wait {
    std::filesystem::path path;
    app::EventProxy proxy;
    // With 50 ms between checks, 100 checks make about 5 s.
    int left = 100;
  };
  g_timeout_add(
      50,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Wait*>(p);
        std::error_code ec;
        // A file-system error counts as not there yet. Once the file exists, or the checks run
        // out, the Refresh is sent regardless, so a missing picture shows up in the test's own
        // existence check instead of as a hang.
        if (!std::filesystem::exists(w->path, ec) && --w->left > 0) return G_SOURCE_CONTINUE;
        (void)w->proxy(app::event::Refresh{});
        delete w;
        return G_SOURCE_REMOVE;
      },
      new Wait{path, std::move(proxy)});
}

// Sends one Refresh through `proxy` after `delay`, unscaled; the heap copy of the proxy is freed
// right after the send.
void refresh_after(std::chrono::milliseconds delay, app::EventProxy proxy) {
  g_timeout_add(
      static_cast<guint>(delay.count()),
      [](gpointer p) -> gboolean {
        std::unique_ptr<app::EventProxy> proxy(static_cast<app::EventProxy*>(p));
        (void)(*proxy)(app::event::Refresh{});
        return G_SOURCE_REMOVE;
      },
      new app::EventProxy(std::move(proxy)));
}

// Records the height the page asked for before the window showed, the height at showing, every
// later resize and, after 1.5 s, the page's own innerHeight, and requires all of them to agree
// with no resize after showing.
TEST_F(Display, TheWindowShowsAtTheHeightThePageAskedFor) {
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  std::vector<std::string> texts;
  std::optional<uint32_t> given_before_show;
  std::optional<uint32_t> at_show;
  std::optional<uint32_t> page_height;
  std::vector<uint32_t> later;  // the window's inner height at every resize after it showed
  bool shown = false;
  bool done = run_loop(
      loop, [&] { ASSERT_TRUE(desktop.create_window(spec())); },
      [&](const app::TrayEvent& e) {
        // The Refresh from refresh_after asks the page for its innerHeight; the answer ends the
        // loop.
        if (std::holds_alternative<app::event::Refresh>(e)) {
          desktop.run_script("window.ipc.postMessage('inner:' + innerHeight)");
          return false;
        }
        // Resizes before showing come from applying the page's requests and are not recorded.
        if (std::holds_alternative<app::event::WindowResized>(e) && shown) {
          later.push_back(desktop.client_size().height);
          return false;
        }
        const std::optional<std::string> text = posted(e);
        if (!text) return false;
        texts.push_back(*text);
        if (text->rfind("inner:", 0) == 0) {
          page_height = static_cast<uint32_t>(std::stoul(text->substr(6)));
          return true;
        }
        // Every fitHeight request is applied, but only those before the window showed are recorded
        // as the height given.
        if (auto given = take_height(desktop, *text); given && !shown) given_before_show = given;
        if (!shown && text->find("\"painted\"") != std::string::npos) {
          shown = true;
          desktop.show_window();
          // Read right after showing: it must already be the height given, so the window never
          // shows at its initial height and then jumps.
          at_show = desktop.client_size().height;
          // Long enough for the web view's own size to reach the page and come back.
          refresh_after(1500ms, loop.proxy());
        }
        return false;
      },
      20s);
  ASSERT_TRUE(done) << ::testing::PrintToString(texts);
  const uint32_t final_height = desktop.client_size().height;
  // The measured heights are printed to the log whether or not the checks pass.
  std::cout << "window: given before showing " << given_before_show.value_or(0) << ", at show "
            << at_show.value_or(0) << ", later " << ::testing::PrintToString(later) << ", final "
            << final_height << ", the page " << page_height.value_or(0) << "\n";
  ASSERT_TRUE(given_before_show) << "the page asked for no height before it said it painted: "
                                 << ::testing::PrintToString(texts);
  EXPECT_EQ(at_show, *given_before_show) << "the window showed at another height";
  EXPECT_THAT(later, IsEmpty()) << "the window changed its height after it showed";
  EXPECT_EQ(final_height, *given_before_show);
  EXPECT_EQ(page_height, final_height);
}

// One sight of the page for review: what brings it up (run in the page), the dialog it shows,
// and the least height the dialog's body must get.
struct Sight {
  std::string name;
  std::string script;
  std::string dialog;
  // In CSS pixels, compared with the height of the dialog's body.
  double body_min;
};

// Dumping the selector as JSON makes it a quoted, escaped script string: click("#tab-link") gives
// document.querySelector("#tab-link").click();
std::string click(const std::string& selector) {
  return "document.querySelector(" + Json(selector).dump() + ").click();";
}
std::string deliver(const Json& message) { return ipc::delivery_script(message); }
// Delivers an enrol message in the given phase; type and phase overwrite any such keys in `more`.
std::string enrol(const char* phase, Json more = Json::object()) {
  more["type"] = "enrol";
  more["phase"] = phase;
  return deliver(more);
}

// Posts "sight:" and the dialog's layout once two frames are drawn.
std::string probe(const std::string& dialog) {
  // Two animation frames and 50 ms let the layout from the preceding clicks and messages settle
  // before measuring. The body is the dialog's .sheet-body, else its form; a control's name is its
  // id, else its text, else its type, and only controls with boxes and visible style are listed.
  return R"((function () {
  const d = document.getElementById()" +
         Json(dialog).dump() + R"();
  const box = (e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.top, w: r.width, h: r.height }; };
  const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility === 'visible';
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    const body = d.querySelector('.sheet-body') || d.querySelector('form');
    window.ipc.postMessage('sight:' + JSON.stringify({
      open: d.open, visibility: getComputedStyle(d).visibility, view: { w: innerWidth, h: innerHeight },
      dialog: box(d), body: box(body),
      controls: Array.from(d.querySelectorAll('button, input')).filter(shown).map((e) =>
        Object.assign({ name: e.id || e.textContent.trim() || e.type, kind: e.type }, box(e))),
    }));
  }, 50)));
})();)";
}

// Everything a person must see of a dialog: it is open, in the window, with its body at a usable
// height and every shown control whole inside it at a size one can hit. What falls short.
std::vector<std::string> unusable(const Sight& sight, const Json& got) {
  // Each check adds its message only when it fails, so an empty list means usable.
  std::vector<std::string> faults;
  auto fault = [&](bool bad, const std::string& what) {
    if (bad) faults.push_back(what);
  };
  fault(!got.value("open", false), "not open");
  fault(got.value("visibility", "") != "visible", "not visible");
  const Json& d = got["dialog"];
  const Json& view = got["view"];
  const double x = d["x"], y = d["y"], w = d["w"], h = d["h"];
  // Half a pixel of slack allows for fractional layout: a dialog 540.3 wide in a 540 view passes,
  // 541 wide does not.
  fault(x < 0 || y < 0 || x + w > view["w"].get<double>() + 0.5 ||
            y + h > view["h"].get<double>() + 0.5,
        "reaches out of the window");
  fault(got["body"]["h"].get<double>() < sight.body_min,
        "body lower than " + std::to_string(static_cast<int>(sight.body_min)));
  fault(got["controls"].empty(), "no control shown");
  for (const Json& c : got["controls"]) {
    const std::string kind = c.value("kind", "");
    const std::string name = c.value("name", "");
    // Radio buttons and checkboxes must be at least 12 pixels each way, all other controls 24; a
    // 30 by 20 button is too small.
    const double least = kind == "radio" || kind == "checkbox" ? 12 : 24;
    const double cx = c["x"], cy = c["y"], cw = c["w"], ch = c["h"];
    fault(cw < least || ch < least, name + " too small to hit");
    // Each control must lie within the dialog's box, with the same half-pixel slack.
    fault(cx < x - 0.5 || cy < y - 0.5 || cx + cw > x + w + 0.5 || cy + ch > y + h + 0.5,
          name + " outside the dialog");
  }
  return faults;
}

// Opens each dialog of the linked page in turn in the real window, measures it and takes its
// picture. The sights run in order against one page, each script starting from where the previous
// one left it.
TEST_F(Display, EveryDialogOfThePageIsUsableInTheWindow) {
  using app::translate;
  const auto en = app::Lang::En;
  const Json databases = Json::array({{{"id", 7}, {"label", "Lab"}, {"owner", "ann"}},
                                      {{"id", 8}, {"label", "Lab"}, {"owner", "ben"}},
                                      {{"id", 9}, {"label", "Solo"}, {"owner", "cy"}}});
  // Order matters: later scripts close or cancel what earlier ones opened, and the enrol messages
  // move the link dialog through its phases.
  const std::vector<Sight> sights = {
      // The tray asks for a new measurement each time it shows the window again.
      {"link-sign-in", deliver({{"type", "refit"}}) + click("#tab-link") + click("#add-open"),
       "link-dialog", 300},
      {"link-mode", click("#mode-open"), "mode-dialog", 150},
      {"link-code", click("#mode-cancel") + click("#tab-code"), "link-dialog", 300},
      {"link-two-factor",
       click("#tab-account") +
           "document.getElementById('email').value = 'ann@acme.example';"
           "document.getElementById('password').value = 'secret';" +
           click("#form-account button[type=submit]") +
           enrol("busy", {{"message", translate(en, "enrol.working")}}) +
           enrol("ask2fa", {{"message", ""}}),
       "link-dialog", 300},
      {"link-database", enrol("askDb", {{"databases", databases}}), "link-dialog", 300},
      {"link-provider",
       enrol("done", {{"ok", false}, {"message", translate(en, "err.cancelled")}}) +
           click(".provider[data-provider=github]") +
           enrol("busy", {{"message", translate(en, "oauth.browser")}, {"cancellable", true}}),
       "link-dialog", 300},
      {"all-databases",
       enrol("done", {{"ok", false}, {"message", ""}}) + click("#link-close") +
           click("#tab-status") + click("#all-dbs"),
       "dbs-dialog", 150},
      {"removal", click("#dbs-close") + click("#tab-link") + click("#binding-list .remove"),
       "modal", 80},
      {"quit", click("#modal-cancel") + deliver(ipc::confirm_modal(en, false)), "modal", 80},
  };

  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  // ZZ_SHOTS is the directory the pictures go to, made if missing.
  const std::filesystem::path shots = ZZ_SHOTS;
  std::filesystem::create_directories(shots);
  std::vector<std::string> texts;
  std::vector<Json> seen;
  size_t next = 0;
  bool shown = false;
  // The picture path of the current sight; it depends on `next`, so it must be taken before `next`
  // advances.
  auto shot = [&] { return shots / ("tray-" + sights[next].name + ".png"); };
  bool done = run_loop(
      loop,
      [&] {
        app::WindowSpec s = spec();
        s.page_text = the_linked_page();
        ASSERT_TRUE(desktop.create_window(s));
      },
      [&](const app::TrayEvent& e) {
        if (std::holds_alternative<app::event::Refresh>(e)) {
          // The first Refresh comes from refresh_after and each later one from when_written after
          // a picture; only the later ones advance. With nine sights, the tenth Refresh finds next
          // at nine and ends the loop.
          if (!seen.empty()) ++next;  // the last sight's picture is written
          if (next == sights.size()) return true;
          // An old picture is removed first, so the existence check below shows this run wrote it.
          std::filesystem::remove(shot());
          desktop.run_script(sights[next].script + probe(sights[next].dialog));
          return false;
        }
        const std::optional<std::string> text = posted(e);
        if (!text) return false;
        texts.push_back(*text);
        // The page's height requests are applied as the tray would apply them.
        take_height(desktop, *text);
        if (!shown && text->find("\"painted\"") != std::string::npos) {
          shown = true;
          desktop.show_window();
          refresh_after(500ms, loop.proxy());
        } else if (text->rfind("sight:", 0) == 0) {
          seen.push_back(Json::parse(text->substr(6)));
          // The picture and the page's text are written side by side; when_written then sends the
          // Refresh that moves on to the next sight.
          desktop.snapshot_for_testing(shot(), shots / ("tray-" + sights[next].name + ".txt"));
          when_written(shot(), loop.proxy());
        }
        return false;
      },
      60s);
  ASSERT_TRUE(done) << ::testing::PrintToString(texts);
  // Each sight must have reported exactly once.
  ASSERT_EQ(seen.size(), sights.size());
  for (size_t i = 0; i < sights.size(); ++i) {
    std::cout << sights[i].name << ": dialog " << seen[i]["dialog"]["w"] << "x"
              << seen[i]["dialog"]["h"] << ", body " << seen[i]["body"]["h"] << " in "
              << seen[i]["view"]["w"] << "x" << seen[i]["view"]["h"] << "\n";
    EXPECT_THAT(unusable(sights[i], seen[i]), IsEmpty())
        << sights[i].name << ": " << seen[i].dump();
    EXPECT_TRUE(std::filesystem::exists(shots / ("tray-" + sights[i].name + ".png")));
  }
}

// Shows `page_text` in the window and, once the page painted, runs `script` in it; when the page
// then posts `tag` followed by JSON, the window's picture goes to `shot` (and the page's text
// beside it). That JSON, none when the page never posted it in time.
std::optional<Json> look_at(const std::string& page_text, const std::string& script,
                            const std::string& tag, const std::filesystem::path& shot) {
  // Same flow as the dialog test for a single script: the window shows once the page has painted,
  // the script runs, and the Refresh from when_written ends the loop.
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  std::filesystem::create_directories(shot.parent_path());
  // Removed first, so a picture found afterwards was written by this call.
  std::filesystem::remove(shot);
  std::filesystem::path text_file = shot;
  text_file.replace_extension(".txt");
  std::optional<Json> seen;
  bool shown = false;
  bool done = run_loop(
      loop,
      [&] {
        app::WindowSpec s = spec();
        s.page_text = page_text;
        ASSERT_TRUE(desktop.create_window(s));
      },
      [&](const app::TrayEvent& e) {
        // The picture is written.
        if (std::holds_alternative<app::event::Refresh>(e)) return true;
        const std::optional<std::string> text = posted(e);
        if (!text) return false;
        take_height(desktop, *text);
        if (!shown && text->find("\"painted\"") != std::string::npos) {
          shown = true;
          desktop.show_window();
          desktop.run_script(script);
        } else if (text->rfind(tag, 0) == 0) {
          seen = Json::parse(text->substr(tag.size()));
          desktop.snapshot_for_testing(shot, text_file);
          when_written(shot, loop.proxy());
        }
        return false;
      },
      30s);
  // A finished loop has always seen the tag, since only when_written, called after it, posts the
  // Refresh that ends the loop.
  if (!done) return std::nullopt;
  return seen;
}

// One connected link with two open tunnels, the first of a user longer than its row can show.
std::string the_page_with_tunnels() {
  // The first tunnel's user is long enough to be cut in its row; the second's is short.
  model::Model m;
  m.status = model::parse_status(R"({"state":"connected","name":"DESK-7"})");
  m.status.agent_running = true;
  m.links.push_back(model::parse_status(
      R"({"state":"connected","name":"DESK-7","mode":"gateway","database_label":"Acme Engineering",
          "agent_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
          "active_tunnels":[
            {"user":"konstantinos.alexandropoulos-wiedemann@engineering.acme.io",
             "target":"192.168.178.20:3389","since":"2026-03-01T10:02:00Z"},
            {"user":"ben@acme.example","target":"192.168.178.21:22","since":"2026-03-01T11:40:00Z"}]})"));
  m.links.back().agent_running = true;
  m.facts = model::ServiceFacts{
      model::ServiceFacts::Installed{"zodazador", platform::service::ServiceState::Running,
                                     platform::service::StartType::Automatic}};
  return app::prepare_page(app::Lang::En, view::view_to_value(view::build(m, app::Lang::En, 0)));
}

// The files of an agent that has gone, last written at 11:58 UTC while connected.
std::string the_page_not_running() {
  // The agent is not marked running and the service is stopped; both files were written 120
  // seconds before the time the view is built for.
  model::Model m;
  m.status = model::parse_status(R"({"state":"connected","name":"DESK-7"})");
  m.links.push_back(model::parse_status(
      R"({"state":"connected","name":"DESK-7","mode":"self","database_label":"Acme Engineering",
          "agent_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"));
  m.status.written_at = m.links.back().written_at = 1772366280;
  m.facts = model::ServiceFacts{
      model::ServiceFacts::Installed{"zodazador", platform::service::ServiceState::Stopped,
                                     platform::service::StartType::Automatic}};
  return app::prepare_page(app::Lang::En,
                           view::view_to_value(view::build(m, app::Lang::En, 1772366400)));
}

// The Status tab of the real window says that no agent runs, and what it last wrote when.
TEST_F(Display, TheStatusTabSaysNoAgentRuns) {
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  const std::filesystem::path shots = ZZ_SHOTS;
  std::filesystem::create_directories(shots);
  const std::filesystem::path shot = shots / "tray-status-not-running.png";
  std::filesystem::remove(shot);
  // Opens the Status tab and, after two frames and 50 ms, posts the note's text.
  const std::string read_note = click("#tab-status") + R"(
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    window.ipc.postMessage('note:' + document.getElementById('note').textContent);
  }, 50)));)";
  std::optional<std::string> note;
  bool done = run_loop(
      loop,
      [&] {
        app::WindowSpec s = spec();
        s.page_text = the_page_not_running();
        ASSERT_TRUE(desktop.create_window(s));
      },
      [&](const app::TrayEvent& e) {
        // The picture is written.
        if (std::holds_alternative<app::event::Refresh>(e)) return true;
        const std::optional<std::string> text = posted(e);
        if (!text) return false;
        take_height(desktop, *text);
        // Until the note has arrived, a painted message shows the window and runs the script.
        if (!note && text->find("\"painted\"") != std::string::npos) {
          desktop.show_window();
          desktop.run_script(read_note);
        } else if (text->rfind("note:", 0) == 0) {
          note = text->substr(5);
          desktop.snapshot_for_testing(shot, shots / "tray-status-not-running.txt");
          when_written(shot, loop.proxy());
        }
        return false;
      },
      30s);
  ASSERT_TRUE(done);
  // The expected note is filled with the time of day of the files' last write and the state they
  // recorded.
  EXPECT_EQ(note, app::translate_fill(app::Lang::En, "note.stopped.last",
                                      model::time_of_day("2026-03-01T11:58:00Z"), "Connected"));
  EXPECT_TRUE(std::filesystem::exists(shot));
}

// The window's own engine lays the tunnel rows out as the browser tests' does: the user is cut,
// with its whole text on hover, and the target stays whole on one line.
TEST_F(Display, ATunnelRowCutsALongUserAndKeepsTheTargetWhole) {
  const std::filesystem::path shot = std::filesystem::path(ZZ_SHOTS) / "tray-tunnel-rows.png";
  // Posts "rows:" and each row's facts once two frames are drawn.
  const std::string measure = R"((function () {
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    window.ipc.postMessage('rows:' + JSON.stringify(Array.from(document.querySelectorAll('.tunnel'), (li) => {
      const who = li.querySelector('.who');
      const target = li.querySelector('.target');
      const range = document.createRange();
      range.selectNodeContents(target);
      const lines = new Set(Array.from(range.getClientRects(), (r) => Math.round(r.top))).size;
      return { user: who.title, cut: who.scrollWidth > who.clientWidth + 1, lines,
               whole: target.scrollWidth <= target.clientWidth + 1 };
    })));
  }, 50)));
})();)";
  // A row counts as cut when the user's content is more than one pixel wider than its box, and the
  // target as whole when it is not; lines counts the distinct rounded tops of the target's text
  // boxes, so a wrapped target gives 2.
  std::optional<Json> rows = look_at(the_page_with_tunnels(), measure, "rows:", shot);
  ASSERT_TRUE(rows);
  // Both tunnels must have rows, the long user first.
  ASSERT_EQ(rows->size(), 2u) << rows->dump();
  const Json& cut = (*rows)[0];
  EXPECT_EQ(cut["user"], "konstantinos.alexandropoulos-wiedemann@engineering.acme.io");
  EXPECT_EQ(cut["cut"], true) << rows->dump();
  for (const Json& row : *rows) {
    EXPECT_EQ(row["lines"], 1) << row.dump();
    EXPECT_EQ(row["whole"], true) << row.dump();
  }
  EXPECT_EQ((*rows)[1]["cut"], false) << rows->dump();
  EXPECT_TRUE(std::filesystem::exists(shot));
}

// Where nothing starts the service with the system (the program's own service manager), the real
// window's Service tab shows the switch for it off and held, with the start as it really is; the
// picture shows it beside a Stop that this account may not do.
TEST_F(Display, WithoutSystemdTheSystemSwitchIsOffAndHeld) {
  const auto en = app::Lang::En;
  model::Model m;
  m.status = model::parse_status(R"({"state":"connected","name":"DESK-7"})");
  m.links.push_back(model::parse_status(
      R"({"state":"connected","name":"DESK-7","mode":"self","database_label":"Acme Engineering",
          "agent_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"));
  // Running and started on demand; for these facts the page must show the system switch off and
  // disabled.
  m.facts = model::ServiceFacts{
      model::ServiceFacts::Installed{"zodazador", platform::service::ServiceState::Running,
                                     platform::service::StartType::OnDemand, false}};
  const std::filesystem::path shot =
      std::filesystem::path(ZZ_SHOTS) / "tray-service-own-supervisor.png";
  // The refusal text as the tray words it, which must reach the page's fix message unchanged.
  const std::string refused =
      app::translate_fill(en, "svc.stop.admin", "sudo /opt/zodazador/zodazador stop");
  // The Service tab, its Stop refused; posts "switch:" and the switch once two frames are drawn.
  const std::string look = click("#tab-service") + click("#checks .check .fix") +
                           deliver(ipc::out::fix(false, false, refused)) + R"((function () {
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    const b = document.getElementById('system-autostart');
    window.ipc.postMessage('switch:' + JSON.stringify({
      checked: b.getAttribute('aria-checked'), disabled: b.disabled,
      detail: document.getElementById('system-autostart-detail').textContent,
      message: document.getElementById('fix-message').textContent }));
  }, 50)));
})();)";
  // Clicks the Service tab and the first check's fix button, delivers the tray's refusal of that
  // fix, and then reads the switch.
  std::optional<Json> seen = look_at(
      app::prepare_page(en, view::view_to_value(view::build(m, en, 0))), look, "switch:", shot);
  ASSERT_TRUE(seen);
  // aria-checked is read as an attribute, so the page must write the string "false".
  EXPECT_EQ((*seen)["checked"], "false") << seen->dump();
  EXPECT_EQ((*seen)["disabled"], true) << seen->dump();
  EXPECT_EQ((*seen)["detail"], app::translate(en, "svc.system.none"));
  EXPECT_EQ((*seen)["message"], refused);
  EXPECT_TRUE(std::filesystem::exists(shot));
}

// A link whose files say "connected" while a problem stands: the service hangs (its files not
// rewritten since 11:58 UTC), its state directory is mounted read-only or is full, or no relay is
// connected. The real window shows the problem's note under a heading and a badge that look like
// a warning, not the healthy link's green; the pictures are written for a person to look at.
TEST_F(Display, AProblemBesideConnectedLooksLikeAWarning) {
  const auto en = app::Lang::En;
  struct Sight {
    std::string name;
    std::string problem;
    bool read_only = false, full = false;
    std::string note_key;
  };
  // Four problems beside a connected state and one healthy link for contrast; each names the
  // translation key its note must begin like.
  const Sight sights[] = {
      {"hang", "status_stale", false, false, "note.status-stale"},
      {"read-only", "status_stale", true, false, "note.status-stale.read-only"},
      {"full", "status_stale", false, true, "note.status-stale.full"},
      {"relay-lost", "relay_unreachable", false, false, "note.relay-unreachable"},
      {"healthy", "", false, false, "note.connected"},
  };
  // Posts "look:" with the colours the page drew once two frames are drawn.
  const std::string look = R"((function () {
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    const css = (sel, prop) => getComputedStyle(document.querySelector(sel))[prop];
    const token = (name) => {
      const probe = document.createElement('span');
      probe.style.color = `var(${name})`;
      document.body.appendChild(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    };
    window.ipc.postMessage('look:' + JSON.stringify({
      ok: token('--ok'), warn: token('--warn'),
      heading: css('#state-text', 'color'), tile: css('#status .tile', 'fill'),
      pill: css('.link-card .pill', 'color'), card: css('.link-card', 'borderLeftColor'),
      state: document.getElementById('state-text').textContent,
      badge: document.querySelector('.link-card .pill').textContent,
      note: document.getElementById('note').textContent }));
  }, 50)));
})();)";
  // Each sight builds its own model, view and picture, so nothing carries over between them.
  for (const Sight& sight : sights) {
    SCOPED_TRACE(sight.name);
    // The problem is spliced into both JSON texts as one more field: "status_stale" makes the
    // status text end in ,"problem":"status_stale"}.
    const std::string problem =
        sight.problem.empty() ? "" : R"(,"problem":")" + sight.problem + "\"";
    model::Model m;
    m.status = model::parse_status(R"({"state":"connected","name":"DESK-7")" + problem + "}");
    m.status.agent_running = true;
    m.links.push_back(model::parse_status(
        R"({"state":"connected","name":"DESK-7","mode":"self","database_label":"Acme Engineering",
            "relay":"https://relay-fra.example.com/","last_heartbeat":"2026-03-01T11:57:40Z",
            "agent_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa")" +
        problem + "}"));
    m.links.back().agent_running = true;
    // Only a stale status gets a write time, 120 seconds before the time the view is built for.
    if (sight.problem == "status_stale") m.status.written_at = 1772366280;
    m.state_dir_read_only = sight.read_only;
    m.state_dir_full = sight.full;
    m.facts = model::ServiceFacts{
        model::ServiceFacts::Installed{"zodazador", platform::service::ServiceState::Running,
                                       platform::service::StartType::Automatic}};
    const view::View v = view::build(m, en, 1772366400);
    const std::filesystem::path shot =
        std::filesystem::path(ZZ_SHOTS) / ("tray-status-" + sight.name + ".png");
    std::optional<Json> seen =
        look_at(app::prepare_page(en, view::view_to_value(v)), look, "look:", shot);
    ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["state"], "Connected");
    EXPECT_EQ((*seen)["badge"], "Connected");
    EXPECT_EQ((*seen)["note"], v.note);
    EXPECT_EQ(v.note.substr(0, 12), app::translate(en, sight.note_key).substr(0, 12));
    // A problem must draw every part in the page's --warn colour and a healthy link in --ok; the
    // page resolves both to computed colours, so they compare directly with the parts' computed
    // colours.
    const Json& want = sight.problem.empty() ? (*seen)["ok"] : (*seen)["warn"];
    for (const char* part : {"heading", "tile", "pill", "card"}) {
      EXPECT_EQ((*seen)[part], want) << part << " " << seen->dump();
    }
    EXPECT_TRUE(std::filesystem::exists(shot));
  }
}

// In a window held at 400 inner pixels, the linking dialog must be at most 376 high and give its
// body at least 250.
TEST_F(Display, InAWindow400PixelsHighTheLinkingSheetFits) {
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  const Sight sight{"link-400", click("#tab-link") + click("#add-open"), "link-dialog", 250};
  std::vector<std::string> texts;
  Json seen;
  bool done = run_loop(
      loop,
      [&] {
        app::WindowSpec s = spec();
        // Lower than the 555 of spec(); since take_height is never called here, fitHeight requests
        // leave it at 400.
        s.inner = {540, 400};
        s.page_text = the_linked_page();
        ASSERT_TRUE(desktop.create_window(s));
      },
      [&](const app::TrayEvent& e) {
        if (std::holds_alternative<app::event::Refresh>(e)) {
          desktop.run_script(sight.script + probe(sight.dialog));
          return false;
        }
        const std::optional<std::string> text = posted(e);
        if (!text) return false;
        texts.push_back(*text);
        // The page's height requests go unanswered: the window keeps its 400 pixels.
        if (text->find("\"painted\"") != std::string::npos) {
          desktop.show_window();
          // The probe runs from the Refresh half a second after showing.
          refresh_after(500ms, loop.proxy());
        } else if (text->rfind("sight:", 0) == 0) {
          seen = Json::parse(text->substr(6));
          return true;
        }
        return false;
      },
      20s);
  ASSERT_TRUE(done) << ::testing::PrintToString(texts);
  std::cout << "in 400: dialog " << seen["dialog"]["h"] << ", body " << seen["body"]["h"] << "\n";
  // The view itself must report 400, showing no height request was applied.
  EXPECT_EQ(seen["view"]["h"], 400) << seen.dump();
  EXPECT_LE(seen["dialog"]["h"].get<double>(), 376) << seen.dump();
  // The body scrolls at this height: what is below its fold is not looked at.
  EXPECT_EQ(seen["visibility"], "visible");
  EXPECT_GE(seen["body"]["h"].get<double>(), sight.body_min) << seen.dump();
}

// One toast from another thread, joined before the second from this thread, so the two arrive in a
// known order.
TEST(Toast, ReachesTheNotificationServiceFromAnyThread) {
  NotificationServer server;
  if (!server.owned()) GTEST_SKIP() << "a notification service already runs on this bus";
  std::thread([] { app::toast("ZODAZador", "ann connected to 10.0.0.5:3389"); }).join();
  app::toast("ZODAZador", "ann disconnected from 10.0.0.5:3389");
  // Waits for both within 5 s, scaled; the server keeps them in arrival order.
  auto shown = server.wait_for(2, 5s);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_name, "ZODAZador");
  EXPECT_EQ(shown[0].summary, "ZODAZador");
  EXPECT_EQ(shown[0].body, "ann connected to 10.0.0.5:3389");
  EXPECT_EQ(shown[1].body, "ann disconnected from 10.0.0.5:3389");

  // The service reads a body as markup: a tunnel's user or target written by someone else must
  // arrive as the text it is.
  app::toast("ZODAZador", "<b>eve</b> & co connected to <a href=\"x\">10.0.0.5</a>");
  shown = server.wait_for(3, 5s);
  ASSERT_EQ(shown.size(), 3u);
  // Every markup character of the body arrives as an entity: <, >, & and the double quote.
  EXPECT_EQ(shown[2].body,
            "&lt;b&gt;eve&lt;/b&gt; &amp; co connected to &lt;a href=&quot;x&quot;&gt;10.0.0.5"
            "&lt;/a&gt;");
}

// With no notification service on this bus, the call must return well within 5 s, scaled.
TEST(Toast, WithoutANotificationServiceNothingHappens) {
  auto start = std::chrono::steady_clock::now();
  app::toast("ZODAZador", "nobody listens");
  EXPECT_LT(std::chrono::steady_clock::now() - start, test::scaled(5s));
}

}  // namespace
}  // namespace zodazador::test
