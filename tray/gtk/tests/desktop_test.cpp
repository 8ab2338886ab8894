// The GTK desktop against a real display and session bus (run under Xvfb and a bus of its own by
// tests/under-display): the loop and its proxy, the window with the real page, and the icon.

#include "tray/gtk/desktop.hpp"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "tray/gtk/loop.hpp"
#include "tray/gtk/tests/bus.hpp"
#include "tray/gtk/toast.hpp"
#include "tray/src/app/page.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/src/model/model.hpp"
#include "tray/src/view/view.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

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
  bool timed_out = false;
  struct Timeout {
    gtk::GtkLoop* loop;
    bool* timed_out;
  } t{&loop, &timed_out};
  guint timer = g_timeout_add(
      static_cast<guint>(deadline.count()),
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Timeout*>(p);
        *t->timed_out = true;
        t->loop->quit(1);
        return G_SOURCE_REMOVE;
      },
      &t);
  loop.run(start, [&](app::TrayEvent e) {
    if (step(e)) loop.quit(0);
  });
  if (!timed_out) g_source_remove(timer);
  return !timed_out;
}

std::string the_page() {
  model::Model m;
  return app::prepare_page(app::Lang::En, view::view_to_value(view::build(m, app::Lang::En, 0)));
}

app::WindowSpec spec() {
  app::WindowSpec s;
  s.title = "ZODAZador";
  s.inner = {540, 555};
  s.min_inner = {420, 360};
  s.page_text = the_page();
  return s;
}

std::optional<std::string> posted(const app::TrayEvent& e) {
  auto* p = std::get_if<app::event::PagePosted>(&e);
  if (!p) return std::nullopt;
  return std::string(p->text.view());
}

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
        if (id == "early") early_after_start = started;
        got.push_back(id);
        return got.size() == 1 + kThreads * kEach;
      },
      10s);
  for (auto& s : senders) s.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(early_after_start);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < got.size(); ++i) {
    int t = std::stoi(got[i].substr(0, got[i].find(':')));
    EXPECT_EQ(got[i], std::to_string(t) + ":" + std::to_string(next[t]++));
  }
  EXPECT_FALSE(proxy(app::event::Refresh{}));
}

TEST_F(Display, ThePageTalksBothWaysAndStaysHome) {
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  std::vector<std::string> texts;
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
          phase = Away;
        } else if (phase == Away && text->rfind("still:", 0) == 0) {
          phase = Done;
          return true;
        }
        return false;
      },
      20s);
  ASSERT_TRUE(done) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts, Contains(HasSubstr("\"ready\"")));
  EXPECT_THAT(texts, Contains("open:true"));
  EXPECT_THAT(texts, Contains("still:zodazador://localhost/"));
  EXPECT_TRUE(desktop.window_visible());
  app::PixelSize client = desktop.client_size();
  EXPECT_GT(client.width, 0u);
  EXPECT_GT(client.height, 0u);
}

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
    EXPECT_EQ(answer, theme == app::Theme::Dark ? "dark:true" : "dark:false");
  }
}

TEST_F(Display, CloseIsReportedAndTheWindowStays) {
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  bool closed = false;
  bool done = run_loop(
      loop,
      [&] {
        ASSERT_TRUE(desktop.create_window(spec()));
        desktop.show_window();
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l; l = l->next)
          if (gtk_widget_get_visible(GTK_WIDGET(l->data))) gtk_window_close(GTK_WINDOW(l->data));
        g_list_free(tops);
      },
      [&](const app::TrayEvent& e) {
        closed = std::holds_alternative<app::event::WindowCloseRequested>(e);
        return closed;
      },
      10s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(desktop.has_window());
  desktop.hide_window();
  EXPECT_FALSE(desktop.window_visible());
}

TEST_F(Display, TheIconIsAnItemOnTheBus) {
  ItemWatcher watcher;
  if (!watcher.owned()) GTEST_SKIP() << "another item watcher runs on this bus";
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  app::IconPixels green{};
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
        if (reader.joinable()) reader.join();
        if (!item || later_title) return true;
        app::IconPixels red = green;
        for (size_t i = 0; i < red.size(); i += 4) std::swap(red[i], red[i + 1]);
        desktop.set_icon_tooltip("Offline");
        desktop.set_icon_image(red);
        reader = std::thread([&, proxy = loop.proxy()] {
          later_title = item_property(*item, "Title");
          later_icon = item_property(*item, "IconName");
          (void)proxy(app::event::Refresh{});
        });
        return false;
      },
      20s);
  if (reader.joinable()) reader.join();
  ASSERT_TRUE(done);
  ASSERT_TRUE(item) << "the icon never registered with the watcher";
  EXPECT_EQ(title, "Connected");
  EXPECT_EQ(later_title, "Offline");
  ASSERT_TRUE(icon && later_icon);
  EXPECT_NE(*icon, *later_icon);
  desktop.remove_icon();
}

TEST_F(Display, TheIconLivesWithoutAPanel) {
  // No item watcher: the indicator library falls back to an icon of its own.
  gtk::GtkLoop loop;
  gtk::GtkDesktop desktop(loop, loop.proxy());
  app::IconPixels image{};
  using Kind = app::MenuEntry::Kind;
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
        std::thread([proxy = loop.proxy()] {
          for (int i = 0; i < 6; ++i) {
            std::this_thread::sleep_for(300ms);
            (void)proxy(app::event::Refresh{});
          }
        }).detach();
      },
      [&](const app::TrayEvent&) {
        image[4 * refreshes] = 255;
        desktop.set_icon_tooltip("Step " + std::to_string(refreshes));
        desktop.set_icon_image(image);
        desktop.set_icon_menu(menu);
        return ++refreshes == 6;
      },
      10s);
  EXPECT_TRUE(done);
  desktop.remove_icon();
}

TEST(Toast, ReachesTheNotificationServiceFromAnyThread) {
  NotificationServer server;
  if (!server.owned()) GTEST_SKIP() << "a notification service already runs on this bus";
  std::thread([] { app::toast("ZODAZador", "ann connected to 10.0.0.5:3389"); }).join();
  app::toast("ZODAZador", "ann disconnected from 10.0.0.5:3389");
  auto shown = server.wait_for(2, 5s);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].app_name, "ZODAZador");
  EXPECT_EQ(shown[0].summary, "ZODAZador");
  EXPECT_EQ(shown[0].body, "ann connected to 10.0.0.5:3389");
  EXPECT_EQ(shown[1].body, "ann disconnected from 10.0.0.5:3389");
}

TEST(Toast, WithoutANotificationServiceNothingHappens) {
  auto start = std::chrono::steady_clock::now();
  app::toast("ZODAZador", "nobody listens");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace zodazador::test
