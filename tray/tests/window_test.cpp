/*
 * Checks the tray's window sizing and its window host. Two parameter tables pin window_sizes and
 * fit_target against the display size, the scale, the page's asked height and the
 * ZODAZADOR_SCREEN_H override. The other tests call init on a LoopHarness, feed it events and page
 * messages, and then read what its fake desktop recorded: windows created, the window spec,
 * scripts, inner sizes, shows and log lines. Tests that start from an open window call
 * open_ready_window after init.
 */
#include "tray/src/app/window.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tray/src/ipc/outgoing.hpp"
#include "tray/tests/loop_fixture.hpp"

namespace zodazador::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LoopHarness;

// One display case: the display size in physical pixels, its scale, and the expected opening size
// and minimum. The OpenWindow test on a 1280x720 display confirms the first pair is the opening
// inner size and the second is the minimum.
struct SizeCase {
  PixelSize display;
  double scale;
  WindowSizes expected;
};

class WindowSizesTable : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WindowSizesTable, FromThePrimaryDisplay) {
  EXPECT_EQ(window_sizes(GetParam().display, GetParam().scale), GetParam().expected);
}

// With the same 540 width, 1280x720 opens at a height of 555 and 1024x600 at 510, both with a
// 420x360 minimum. A 400x400 display shrinks the opening size and the minimum to the same 360x340.
INSTANTIATE_TEST_SUITE_P(Displays, WindowSizesTable,
                         ::testing::Values(SizeCase{{1280, 720}, 1.0, {{540, 555}, {420, 360}}},
                                           SizeCase{{1024, 600}, 1.0, {{540, 510}, {420, 360}}},
                                           SizeCase{{400, 400}, 1.0, {{360, 340}, {360, 340}}},
                                           // Physical pixels at a scale of 2 are halved first.
                                           SizeCase{{2560, 1440}, 2.0, {{540, 555}, {420, 360}}}));

// screen_h is the text for ZODAZADOR_SCREEN_H, or empty when the variable is left unset. h is the
// page's asked height and dpr the page's ratio, if it sent one. size and min are the expected
// results.
struct FitCase {
  const char* name;
  std::optional<const char*> screen_h;
  double h;
  std::optional<double> dpr;
  double window_scale;
  PixelSize display;
  PixelSize size;
  PixelSize min;
};

class FitHeightTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitHeightTable, CapsTheHeightToTheScreen) {
  const FitCase& c = GetParam();
  test::ScopedEnv env;
  // An empty screen_h passes nullopt, so the case runs with no forced screen height.
  env.set("ZODAZADOR_SCREEN_H",
          c.screen_h ? std::optional<std::string>(*c.screen_h) : std::nullopt);
  // The first argument is the 540 px width the window is fitted at.
  const FitTarget t = fit_target(540, c.display, c.window_scale, c.h, c.dpr);
  EXPECT_EQ(t.size, c.size) << c.name;
  EXPECT_EQ(t.min, c.min) << c.name;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// On a 1080 screen, a 700 ask is capped at 580, while 300, -5 and NaN fall back to the 360
// minimum. 400.2 rounds up to 401. A forced screen of "400" caps the height and the minimum at
// 340. "300" and "tall" are ignored, so the results match the unforced case. With a window scale
// of 2, page ratios of 6 and 0.4 give the same result as a ratio of 2 (1080x1160, minimum
// 840x720), so the window's scale is used. With no ratio, a scale of 1.5 gives 810x870.
INSTANTIATE_TEST_SUITE_P(
    Cases, FitHeightTable,
    ::testing::Values(
        FitCase{"tall", {}, 700, 1.0, 1.0, {1920, 1080}, {540, 580}, {420, 360}},
        FitCase{"short", {}, 300, 1.0, 1.0, {1920, 1080}, {540, 360}, {420, 360}},
        FitCase{"fraction rounds up", {}, 400.2, 1.0, 1.0, {1920, 1080}, {540, 401}, {420, 360}},
        FitCase{"negative", {}, -5, 1.0, 1.0, {1920, 1080}, {540, 360}, {420, 360}},
        FitCase{"not a number", {}, kNaN, 1.0, 1.0, {1920, 1080}, {540, 360}, {420, 360}},
        FitCase{"forced screen 400", "400", 700, 1.0, 1.0, {1920, 1080}, {540, 340}, {420, 340}},
        FitCase{
            "forced screen too small", "300", 700, 1.0, 1.0, {1920, 1080}, {540, 580}, {420, 360}},
        FitCase{"forced screen not a number",
                "tall",
                700,
                1.0,
                1.0,
                {1920, 1080},
                {540, 580},
                {420, 360}},
        FitCase{"page ratio 2", {}, 700, 2.0, 1.0, {3840, 2160}, {1080, 1160}, {840, 720}},
        FitCase{
            "ratio 6 is the window's", {}, 700, 6.0, 2.0, {3840, 2160}, {1080, 1160}, {840, 720}},
        FitCase{
            "ratio 0.4 is the window's", {}, 700, 0.4, 2.0, {3840, 2160}, {1080, 1160}, {840, 720}},
        FitCase{"no ratio", {}, 700, std::nullopt, 1.5, {2880, 1620}, {810, 870}, {630, 540}},
        FitCase{"narrow screen", {}, 300, 1.0, 1.0, {400, 1080}, {360, 360}, {360, 360}}));

// The window opens hidden, with the boot view already filled into the page. The <!--boot-->
// placeholder is gone, and the icon matches the connected state.
TEST(WindowHost, OpensHiddenWithTheBootStateAndShowsAtFirstPaint) {
  LoopHarness h;
  h.desktop.display = {1280, 720};
  h.set_status(R"({"state":"connected","name":"Office"})");
  h.init();
  h.handle(event::OpenWindow{});
  ASSERT_TRUE(h.app.window);
  EXPECT_EQ(h.desktop.windows_created, 1);
  EXPECT_EQ(h.desktop.spec.title, "ZODAZador");
  EXPECT_EQ(h.desktop.spec.inner, (Size{540, 555}));
  EXPECT_EQ(h.desktop.spec.min_inner, (Size{420, 360}));
  EXPECT_EQ(h.desktop.spec.icon, test::marked_icon(IconState::Connected));
  EXPECT_NE(h.desktop.spec.page_text.find(R"("tab":"status")"), std::string::npos);
  EXPECT_EQ(h.desktop.spec.page_text.find("<!--boot-->"), std::string::npos);
  EXPECT_FALSE(h.desktop.visible);
  // One paint fallback is started for the newly created window.
  EXPECT_EQ(h.paint_fallbacks, 1);

  // A second open request before the first paint does not show it early.
  h.handle(event::OpenWindow{});
  EXPECT_EQ(h.desktop.windows_created, 1);
  EXPECT_FALSE(h.desktop.visible);

  h.page(R"({"t":"ready"})");
  // The boot view counts as sent: nothing changed, so no view follows Ready.
  EXPECT_TRUE(h.desktop.messages("view").empty());
  // The window becomes visible only when the page reports "painted", not when it reports "ready".
  h.page(R"({"t":"painted"})");
  EXPECT_TRUE(h.desktop.visible);
  // A fallback that arrives after the first paint does not show the window a second time, so shows
  // stays at 1.
  h.handle(event::PaintFallback{});
  EXPECT_EQ(h.desktop.shows, 1);
  EXPECT_EQ(h.log_count("window shown "), 1u);
  EXPECT_EQ(h.log_count("window opens on status (state connected)"), 1u);
}

// When no "painted" message comes, the fallback alone shows the window and logs why.
TEST(WindowHost, PaintFallbackShowsAWindowThatNeverPainted) {
  LoopHarness h;
  h.init();
  h.handle(event::OpenWindow{});
  h.handle(event::PaintFallback{});
  EXPECT_TRUE(h.desktop.visible);
  auto log = h.log();
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& l) {
                           return l.ends_with(
                               "(fallback after 1.5 s: the page did not report its first paint)");
                         }),
            log.end());
}

// The sleeper is injected, so the test records a single 1500 ms sleep before exactly one
// PaintFallback is posted. The post's false return changes nothing.
TEST(WindowHost, PaintFallbackTimerSleepsThenAsks) {
  std::vector<std::chrono::milliseconds> slept;
  std::vector<TrayEvent> got;
  paint_fallback_timer(
      [&](TrayEvent e) {
        got.push_back(std::move(e));
        return false;  // the loop is gone: ignored
      },
      [&](std::chrono::milliseconds d) { slept.push_back(d); });
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{1500ms});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::PaintFallback>(got[0]));
}

// Closing only hides the window. Reopening at the same scale keeps the page and sends it a "refit"
// message.
TEST(WindowHost, ShowingAgainKeepsThePageUnlessTheScaleChanged) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  h.handle(event::WindowCloseRequested{});
  EXPECT_FALSE(h.desktop.visible);
  EXPECT_EQ(h.desktop.types().back(), "hidden");

  h.handle(event::OpenWindow{});
  EXPECT_EQ(h.desktop.windows_created, 1);
  EXPECT_TRUE(h.desktop.visible);
  EXPECT_EQ(h.desktop.types().back(), "refit");
  EXPECT_EQ(h.log_count("window shown again (kept, not rebuilt)"), 1u);

  h.handle(event::WindowCloseRequested{});
  // Even a change from 1.00 to 1.02 makes the next open rebuild the window and its page.
  h.desktop.scale_of_display = 1.02;
  h.handle(event::OpenWindow{});
  EXPECT_EQ(h.desktop.windows_created, 2);
  EXPECT_FALSE(h.desktop.visible);  // the new page shows at its first paint
  EXPECT_FALSE(h.app.window->page.ready());
  EXPECT_EQ(h.log_count("display scale changed 1.00 -> 1.02 while hidden: window rebuilt"), 1u);
}

// Messages for the page are held back until "ready" (no scripts before it). After "ready" they are
// sent in arrival order, followed by the later ones, so n reads 1, 2, 3.
TEST(WindowHost, MessagesBeforeReadyWaitAndKeepTheirOrder) {
  LoopHarness h;
  h.init();
  h.handle(event::OpenWindow{});
  h.handle(event::ForPage{json{{"type", "enrol"}, {"phase", "busy"}, {"n", 1}}});
  h.handle(event::ForPage{json{{"type", "enrol"}, {"phase", "busy"}, {"n", 2}}});
  EXPECT_TRUE(h.desktop.scripts.empty());
  h.page(R"({"t":"ready"})");
  h.handle(event::ForPage{json{{"type", "enrol"}, {"phase", "busy"}, {"n", 3}}});
  auto got = h.desktop.messages("enrol");
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i]["n"], i + 1);
}

TEST(WindowHost, LineSeparatorsStayEscapedAndAngleBracketsStayText) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  h.handle(event::ForPage{json{{"type", "enrol"}, {"message", "a\u2028b <b>"}}});
  const std::string& script = h.desktop.scripts.back();
  EXPECT_NE(script.find("a\\u2028b <b>"), std::string::npos);
  EXPECT_EQ(script.find("\u2028"), std::string::npos);
  EXPECT_EQ(script.find('\n'), std::string::npos);
}

// When the fake desktop refuses the window, the app keeps no window and shows one error box. The
// tray icon stays, and nothing quits.
TEST(WindowHost, WindowThatCannotBeMadeShowsTheBoxAndTheIconStays) {
  LoopHarness h;
  h.desktop.fail_window = true;
  h.init();
  h.handle(event::OpenWindow{});
  EXPECT_FALSE(h.app.window);
  ASSERT_EQ(h.desktop.error_boxes.size(), 1u);
  EXPECT_EQ(h.desktop.error_boxes[0], window_error_text("the display refused the window"));
  EXPECT_NE(h.desktop.error_boxes[0].find("WebKitGTK"), std::string::npos);
  EXPECT_TRUE(h.desktop.error_boxes[0].ends_with("The service keeps running either way."));
  EXPECT_TRUE(h.desktop.icon);
  EXPECT_FALSE(h.desktop.quit_code);

  // A stop question with no window is dropped; a notice ends the icon, not the service.
  h.handle(event::AskInPage{ipc::confirm_modal(Lang::En, true)});
  EXPECT_FALSE(h.desktop.quit_code);
  h.handle(event::AskInPage{json{{"type", "modal"}, {"id", "notice"}, {"text", "x"}}});
  EXPECT_TRUE(h.quit());
  EXPECT_EQ(h.log_count("no window for the question; the icon quits, the service stays"), 1u);
}

// The theme is matched case-sensitively: "dark" gives Dark, while "Dark" falls back to System.
// Devtools turn on when ZODAZADOR_DEVTOOLS is set at all, even to an empty value.
TEST(WindowHost, ThemeAndDeveloperToolsFromTheEnvironment) {
  LoopHarness h;
  h.env.set("ZODAZADOR_THEME", "dark").set("ZODAZADOR_DEVTOOLS", "");
  h.init();
  h.handle(event::OpenWindow{});
  EXPECT_EQ(h.desktop.spec.theme, Theme::Dark);
  EXPECT_TRUE(h.desktop.spec.devtools);
  LoopHarness other;
  other.env.set("ZODAZADOR_THEME", "Dark");
  other.init();
  other.handle(event::OpenWindow{});
  EXPECT_EQ(other.desktop.spec.theme, Theme::System);
  EXPECT_FALSE(other.desktop.spec.devtools);
}

TEST(FitHeight, ASizeTheWindowWillNotTakeIsTriedThreeTimes) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  h.desktop.client = {540, 400};  // the window keeps reporting this whatever it is told
  // The "why" text carries a control character. The expected log line below quotes it as "grown".
  const std::string ask = R"({"t":"fitHeight","h":500,"dpr":1,"why":"grow\u0001n"})";
  auto fitted = [&] { return h.desktop.messages("fitted").size(); };
  // Three asks 500 ms apart are each tried: three inner sizes and three webview fits, with no
  // "fitted" reply.
  for (int i = 0; i < 3; ++i) {
    h.page(ask);
    h.clock.advance(500ms);
  }
  EXPECT_EQ(h.desktop.inner_sizes.size(), 3u);
  EXPECT_EQ(h.desktop.inner_sizes.back(), (PixelSize{540, 500}));
  EXPECT_EQ(h.desktop.min_sizes.back(), (PixelSize{420, 360}));
  EXPECT_EQ(h.desktop.webview_fits, 3);
  EXPECT_EQ(fitted(), 0u);

  // The fourth and fifth asks within two seconds are not tried again. Each is answered "fitted",
  // and the refusal is logged once.
  h.page(ask);
  h.clock.advance(500ms);
  h.page(ask);
  EXPECT_EQ(h.desktop.inner_sizes.size(), 3u);
  EXPECT_EQ(fitted(), 2u);
  EXPECT_EQ(h.log_count("the window will not take 540x500 px (asked 4 times within two seconds, "
                        "it reports 540x400): keeping it"),
            1u);
  // Every one of the five asks is logged, including those that are not tried.
  EXPECT_EQ(h.log_count("height asked 500 (grown), window 540x400 px -> 540x500 px (min "
                        "420x360), scale 1.00 (page Some(1), window 1.00), screen 1920x1080"),
            5u);

  // After a pause of two seconds the size is tried again; so is another size.
  h.clock.advance(2s);
  // After the pause, the same 500 height is tried again. A different height (520) is tried at
  // once.
  h.page(ask);
  EXPECT_EQ(h.desktop.inner_sizes.size(), 4u);
  h.page(R"({"t":"fitHeight","h":520})");
  EXPECT_EQ(h.desktop.inner_sizes.size(), 5u);
  EXPECT_EQ(h.desktop.inner_sizes.back(), (PixelSize{540, 520}));
}

// A client size of 541x499 is within a pixel of 540x500 in each direction, so no resize happens
// and "fitted" is sent once.
TEST(FitHeight, ASizeWithinAPixelIsAnsweredFitted) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  h.desktop.client = {541, 499};
  h.page(R"({"t":"fitHeight","h":500})");
  EXPECT_TRUE(h.desktop.inner_sizes.empty());
  EXPECT_EQ(h.desktop.messages("fitted").size(), 1u);
}

// A fitHeight ask with no window open neither resizes anything nor sends a script.
TEST(FitHeight, WithoutAWindowNothingHappens) {
  LoopHarness h;
  h.init();
  h.page(R"({"t":"fitHeight","h":500})");
  EXPECT_TRUE(h.desktop.inner_sizes.empty());
  EXPECT_TRUE(h.desktop.scripts.empty());
}

// A resize event before any window exists does not fit the webview.
TEST(WindowHost, ResizeFitsTheWebView) {
  LoopHarness h;
  h.init();
  h.handle(event::WindowResized{});
  EXPECT_EQ(h.desktop.webview_fits, 0);
  h.handle(event::OpenWindow{});
  h.handle(event::WindowResized{});
  EXPECT_EQ(h.desktop.webview_fits, 1);
}

// The state folder itself is returned unless it has a Logs subfolder, in which case that subfolder
// is returned.
TEST(WindowHost, LogFolder) {
  test::TempDir state;
  EXPECT_EQ(log_folder(state.path()), state.path());
  std::filesystem::create_directory(state / "Logs");
  EXPECT_EQ(log_folder(state.path()), state / "Logs");
}

// One double-click case: whether the autostart-off marker exists, the service facts, and whether
// "fix start" is expected.
struct StartCase {
  const char* name;
  bool autostart_off;
  model::ServiceFacts facts;
  bool starts;
};

class StartWhenOpenedByHand : public ::testing::TestWithParam<StartCase> {};

// A right-button double-click on the icon always opens the window. It also calls "fix start" only
// in the cases marked starts.
TEST_P(StartWhenOpenedByHand, DoubleClick) {
  const StartCase& c = GetParam();
  LoopHarness h;
  // The autostart-off file is created empty. Its presence is what the case relies on.
  if (c.autostart_off) test::put(h.state / "autostart-off", "");
  h.facts = c.facts;
  h.init();
  h.handle(event::IconMouse{MouseButton::Right, MouseAction::DoubleClick});
  EXPECT_TRUE(h.app.window);
  EXPECT_EQ(h.calls, c.starts ? std::vector<std::string>{"fix start"} : std::vector<std::string>{})
      << c.name;
}

using platform::service::ServiceState;
// Only a stopped or paused service with an account, and with autostart off, is started. A running
// or starting service, a missing one, an empty account, or autostart left on all give no call.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartWhenOpenedByHand,
    ::testing::Values(
        StartCase{"stopped", true, test::installed(ServiceState::Stopped), true},
        StartCase{"paused", true, test::installed(ServiceState::Paused), true},
        StartCase{"running", true, test::installed(ServiceState::Running), false},
        StartCase{"pending", true, test::installed(ServiceState::Starting), false},
        StartCase{"missing", true, model::ServiceFacts{model::ServiceFacts::Missing{}}, false},
        StartCase{
            "no account", true,
            test::installed(ServiceState::Stopped, platform::service::StartType::OnDemand, ""),
            false},
        StartCase{"autostart on", false, test::installed(ServiceState::Stopped), false}));

}  // namespace
}  // namespace zodazador::app
