/*
 * Drives the tray's event loop through a LoopHarness, whose desktop, worker calls and status files
 * record what the loop does, and checks what each event leaves behind: the icon's texts and menu,
 * the window's visibility, the messages posted to its page, the calls listed in h.calls, and
 * whether the loop quits. Most tests call init() and then open_ready_window() before sending page
 * messages, because page traffic without a window is dropped. Enrolment and removal conversations
 * are followed through h.answers, the line channel the loop writes answers into, and through
 * app.busy(), which refuses every other request until the conversation ends.
 */
#include "tray/src/app/loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "base/src/built_in_addresses.hpp"
#include "tray/src/ipc/outgoing.hpp"
#include "tray/tests/loop_fixture.hpp"

namespace zodazador::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::service::ServiceState;
using test::LoopHarness;

// Turns a received answer line into a plain string so EXPECT_EQ can compare it; an empty optional
// prints as "(none)", so a missing answer shows plainly in the failure message.
std::string line_of(std::optional<WipedText> line) {
  return line ? std::string(line->view()) : std::string("(none)");
}

// The message the loop posts to the page when it refuses an enrol or removal request: phase done,
// ok false, and the text of key in English, so every test compares against Lang::En texts.
json enrol_failure(std::string_view key) {
  return json{
      {"type", "enrol"}, {"phase", "done"}, {"ok", false}, {"message", translate(Lang::En, key)}};
}

TEST(Loop, InitCreatesTheIconFromTheStatus) {
  LoopHarness h;
  // init reads this status file; its portal is what ends up in app.portal_url and the name in the
  // tooltip as "connected, Office".
  h.set_status(R"({"state":"connected","name":"Office","portal":"https://p.example.test"})");
  h.init();
  EXPECT_TRUE(h.desktop.icon);
  EXPECT_TRUE(h.desktop.icon_visible);
  EXPECT_EQ(h.desktop.tooltip, "ZODAZador: connected, Office");
  EXPECT_EQ(h.desktop.image, test::marked_icon(IconState::Connected));
  EXPECT_EQ(h.desktop.menu, h.app.menu->menu);
  EXPECT_EQ(h.app.portal_url, "https://p.example.test");
  EXPECT_FALSE(h.app.window);
}

TEST(Loop, InitHidesTheIconAndOpensTheWindowAsAsked) {
  LoopHarness h;
  // The tray-hidden marker hides the icon; autostart-off with an installed stopped service, plus
  // the second start flag, makes init ask a worker for one "fix start".
  test::put(h.app.data_dir / "tray-hidden", "");
  test::put(h.state / "autostart-off", "");
  h.facts = test::installed(ServiceState::Stopped);
  h.app.flags = StartFlags{true, true};
  h.init();
  EXPECT_FALSE(h.desktop.icon_visible);
  EXPECT_TRUE(h.app.window);
  EXPECT_EQ(h.calls, std::vector<std::string>{"fix start"});

  LoopHarness reopened;  // --reopen: the window, but no start of the service
  test::put(reopened.state / "autostart-off", "");
  reopened.facts = test::installed(ServiceState::Stopped);
  // The first flag opens the window and the second starts the service, so with only the first set
  // no call is made even though the service is stopped.
  reopened.app.flags = StartFlags{true, false};
  reopened.init();
  EXPECT_TRUE(reopened.app.window);
  EXPECT_TRUE(reopened.calls.empty());
}

TEST(Loop, WithoutAnIconTheTextsAreKeptAndTheWindowStillWorks) {
  LoopHarness h;
  // With icon creation failing, the loop still computes its texts and menu, so state changes are
  // kept and the window can be opened as usual.
  h.desktop.fail_icon = true;
  h.init();
  EXPECT_FALSE(h.app.icon);
  ASSERT_TRUE(h.app.texts && h.app.menu);
  model::StatusSnapshot s;
  s.status.state = model::LinkState::Revoked;
  h.handle(event::StatusChanged{s, h.facts});
  EXPECT_EQ(h.app.texts->state, model::LinkState::Revoked);
  // No icon exists, so none of the three icon setters may run, counted together.
  EXPECT_EQ(h.desktop.menu_sets + h.desktop.image_sets + h.desktop.tooltip_sets, 0);
  h.open_ready_window();
  EXPECT_TRUE(h.desktop.visible);
  h.handle(event::WindowCloseRequested{});
  EXPECT_FALSE(h.desktop.visible);
  // Closing only hides the window; without the tray-hidden marker the program keeps running.
  EXPECT_FALSE(h.desktop.quit_code);
}

TEST(Loop, StatusChangeWithEqualTextsKeepsTheIconButPushesTheView) {
  LoopHarness h;
  h.set_status(R"({"state":"connected","name":"Office"})");
  h.init();
  h.open_ready_window();
  // The menu ids are kept to prove that the menu is not rebuilt while the tray texts stay equal.
  const auto menu_before = h.app.menu->ids;
  const size_t views = h.desktop.messages("view").size();

  // Reading the same status file gives texts equal to those from init.
  model::StatusSnapshot s = model::read_status(h.state.path());
  h.update_settings.enabled = false;  // changes the page's view, not the icon's texts
  // Two equal events: the first changes the page's view through the update setting, the second
  // changes nothing, so exactly one new view message is expected and no icon setter runs.
  h.handle(event::StatusChanged{s, h.facts});
  h.handle(event::StatusChanged{s, h.facts});
  EXPECT_EQ(h.desktop.menu_sets, 0);
  EXPECT_EQ(h.desktop.tooltip_sets, 0);
  EXPECT_EQ(h.desktop.image_sets, 0);
  EXPECT_EQ(h.app.menu->ids, menu_before);
  EXPECT_EQ(h.desktop.messages("view").size(), views + 1);

  // Two changes to the same new texts build the menu once.
  s.status.name = "Lab";
  // A new name changes the texts; the second, equal event builds nothing, so menu_sets ends at 1.
  h.handle(event::StatusChanged{s, h.facts});
  h.handle(event::StatusChanged{s, h.facts});
  EXPECT_EQ(h.desktop.menu_sets, 1);
  EXPECT_EQ(h.desktop.tooltip, "ZODAZador: connected, Lab");

  // A stopped service changes the facts alone; that rebuilds the menu a second time and switches
  // both the tray image and the window's icon to the broken-service icon.
  h.handle(event::StatusChanged{s, test::installed(ServiceState::Stopped)});
  EXPECT_EQ(h.desktop.menu_sets, 2);
  EXPECT_EQ(h.desktop.image, test::marked_icon(IconState::ServiceBroken));
  EXPECT_EQ(h.desktop.window_icon, test::marked_icon(IconState::ServiceBroken));
  EXPECT_TRUE(h.app.facts.is<model::ServiceFacts::Installed>());
}

TEST(Loop, SingleClickDoesNothingDoubleClickShowsTheHiddenWindow) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  h.handle(event::WindowCloseRequested{});
  // A single left click is ignored; only a double click shows the hidden window again.
  h.handle(event::IconMouse{MouseButton::Left, MouseAction::Click});
  EXPECT_FALSE(h.desktop.visible);
  h.handle(event::IconMouse{MouseButton::Left, MouseAction::DoubleClick});
  EXPECT_TRUE(h.desktop.visible);
}

TEST(Loop, PageTextsUpToTheLimitAreDecoded) {
  LoopHarness h;
  h.set_status(R"({"state":"offline","portal":"https://p.example.test"})");
  h.init();
  const std::string message = R"({"t":"openPortal"})";
  // The padding brings the text to exactly kMaxIncomingBytes, which is still decoded; one byte
  // more is dropped, as are trailing text after the object and text that is not JSON, so calls
  // stays at one.
  h.page(message + std::string(ipc::kMaxIncomingBytes - message.size(), ' '));
  EXPECT_EQ(h.calls, std::vector<std::string>{"open_url https://p.example.test"});
  h.page(message + std::string(ipc::kMaxIncomingBytes + 1 - message.size(), ' '));
  h.page(R"({"t":"openPortal"} x)");
  h.page("not json");
  EXPECT_EQ(h.calls.size(), 1u);
}

TEST(Loop, ClosingDuringAConversationCancelsItAndAHiddenTrayEnds) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  // Starts a conversation, which gives the harness an answers channel to read.
  h.page(R"({"t":"enrolCode","code":"abcde","force":false})");
  ASSERT_TRUE(h.answers);
  h.handle(event::WindowCloseRequested{});
  // Closing mid-conversation writes a cancel line to the conversation before the window hides.
  EXPECT_EQ(line_of(h.answers->receive_for(5s)), "{\"cancel\":true}\n");
  EXPECT_EQ(h.desktop.types().back(), "hidden");
  EXPECT_FALSE(h.desktop.visible);
  EXPECT_TRUE(h.desktop.window);  // hidden, not destroyed
  EXPECT_FALSE(h.desktop.quit_code);

  // With the tray-hidden marker now present, the next close ends the program instead of only
  // hiding the window.
  test::put(h.app.data_dir / "tray-hidden", "");
  h.handle(event::OpenWindow{});
  h.handle(event::WindowCloseRequested{});
  EXPECT_TRUE(h.quit());
}

TEST(Loop, BusyRefusalsComeInTheirOrder) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  // agent_id builds a well-formed id; "ABC" below is not one the loop can find.
  const std::string id = test::agent_id('a');
  h.page_json(json{{"t", "removeAdmin"}, {"agent", id}});
  EXPECT_TRUE(h.app.busy());
  EXPECT_EQ(h.calls, std::vector<std::string>{"remove_elevated " + id});

  // Five requests while busy: the first refusal is not_found and the four after it are busy,
  // including a repeat of the running request, and none reaches a worker.
  h.page(R"({"t":"removeAdmin","agent":"ABC"})");
  h.page(R"({"t":"removeLink","agent":"ABC"})");
  h.page(R"({"t":"enrolCode","code":"abcde","force":false})");
  h.page(R"({"t":"enrolProvider","provider":"github","name":"","mode":"self","force":false})");
  h.page_json(json{{"t", "removeAdmin"}, {"agent", id}});
  const auto got = h.desktop.messages("enrol");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], enrol_failure("err.not_found"));
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(got[i], enrol_failure("err.busy")) << i;
  EXPECT_EQ(h.calls.size(), 1u);

  // Only a done that says removed ends the removal.
  h.handle(event::ForPage{json{{"type", "enrol"}, {"phase", "done"}, {"removed", false}}});
  EXPECT_TRUE(h.app.busy());
  h.handle(event::ForPage{json{{"type", "enrol"}, {"phase", "done"}, {"removed", true}}});
  EXPECT_FALSE(h.app.busy());
  h.page(R"({"t":"removeLink","agent":"ABC"})");
  // The removeLink refused as busy above now gets not_found, so for it the busy check comes before
  // the lookup.
  EXPECT_EQ(h.desktop.messages("enrol").back(), enrol_failure("err.not_found"));
}

TEST(Loop, AConversationRunsUntilItEnds) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  h.page(R"({"t":"enrolCode","code":"abcde","force":true})");
  EXPECT_EQ(h.calls, std::vector<std::string>{"conversation 1"});
  h.page(R"({"t":"enrolLogin","email":"a@b","password":"p","name":"n","force":false})");
  EXPECT_EQ(h.desktop.messages("enrol").back(), enrol_failure("err.busy"));

  // The code is trimmed of its outer spaces and its quotes are escaped in the JSON line written to
  // the conversation.
  h.page(R"({"t":"answerSecondFactor","code":" 12 \"34\" "})");
  // The largest 64-bit unsigned value must pass through to database_id unchanged.
  h.page(R"({"t":"answerDatabase","id":18446744073709551615})");
  h.page(R"({"t":"modalAnswer","id":"replace","ok":false})");
  h.page(R"({"t":"cancelEnrol"})");
  EXPECT_EQ(line_of(h.answers->receive_for(5s)), "{\"code\":\"12 \\\"34\\\"\"}\n");
  EXPECT_EQ(line_of(h.answers->receive_for(5s)), "{\"database_id\":18446744073709551615}\n");
  EXPECT_EQ(line_of(h.answers->receive_for(5s)), "{\"replace\":false}\n");
  EXPECT_EQ(line_of(h.answers->receive_for(5s)), "{\"cancel\":true}\n");

  // The end of the conversation clears busy and closes the answers channel.
  h.handle(event::ConversationEnded{});
  EXPECT_FALSE(h.app.busy());
  EXPECT_TRUE(h.answers->closed());

  // A refused request leaves the loop idle and tells the page.
  h.refuse = "link.code.bad";
  h.page(R"({"t":"enrolCode","code":"x","force":false})");
  EXPECT_FALSE(h.app.busy());
  EXPECT_EQ(h.desktop.messages("enrol").back(), enrol_failure("link.code.bad"));

  h.refuse.reset();
  h.page(R"({"t":"enrolProvider","provider":"github","name":"","mode":"self","force":false})");
  // The status gave no portal, so the sign-in gets the built-in portal address from
  // portal_url("").
  EXPECT_EQ(h.calls.back(), "sign_in github " + view::portal_url(""));
  EXPECT_TRUE(h.app.busy());
}

TEST(Loop, AnswersWithoutAConversationAreDropped) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  // With no conversation running, a cancel and a replace answer go nowhere and start no worker.
  h.page(R"({"t":"cancelEnrol"})");
  h.page(R"({"t":"modalAnswer","id":"replace","ok":true})");
  EXPECT_FALSE(h.app.busy());
  EXPECT_TRUE(h.calls.empty());
}

TEST(Loop, SetLangSwitchesOnlyForALanguage) {
  LoopHarness h;
  h.app.lang = Lang::De;
  h.set_status(R"({"state":"connected"})");
  h.init();
  h.open_ready_window();
  const auto image_sets = h.desktop.image_sets;

  // An unknown language keeps De, writes no language file and sends no strings, yet the pick is
  // still logged.
  h.page(R"({"t":"setLang","lang":"klingon"})");
  EXPECT_EQ(h.app.lang, Lang::De);
  EXPECT_FALSE(std::filesystem::exists(window_lang_path(h.app.data_dir)));
  EXPECT_TRUE(h.desktop.messages("strings").empty());
  EXPECT_EQ(h.log_count(R"(language picked "klingon" -> De (was De))"), 1u);

  const size_t views = h.desktop.messages("view").size();
  // "PT-br" is matched without regard to case; the choice is stored as "pt-BR", set as the
  // process's current language, and relabels tooltip and menu while leaving the image alone.
  h.page(R"({"t":"setLang","lang":"PT-br"})");
  EXPECT_EQ(h.app.lang, Lang::PtBr);
  EXPECT_EQ(current_lang(), Lang::PtBr);
  EXPECT_EQ(test::get_file(window_lang_path(h.app.data_dir)), "pt-BR");
  EXPECT_EQ(h.log_count(R"(language picked "PT-br" -> PtBr (was De))"), 1u);
  EXPECT_EQ(h.desktop.tooltip, "ZODAZador: conectado");
  EXPECT_EQ(h.desktop.menu[5].label, "Abrir o portal DIVIDid");
  EXPECT_EQ(h.desktop.image_sets, image_sets);
  const auto strings = h.desktop.messages("strings");
  ASSERT_EQ(strings.size(), 1u);
  EXPECT_EQ(strings[0]["lang"], "pt-BR");
  EXPECT_EQ(strings[0]["strings"], strings_for(Lang::PtBr));
  // The view in the new language follows the strings.
  EXPECT_EQ(h.desktop.types().back(), "view");
  EXPECT_EQ(h.desktop.messages("view").size(), views + 1);
  // current_lang is shared by the process, so it is set back to English for the tests that follow.
  set_current_lang(Lang::En);
}

TEST(Loop, LongLanguageTextsAreCutInTheLog) {
  LoopHarness h;
  h.init();
  h.page(R"({"t":"setLang","lang":"abcdefghijklmnopqrstuvwxyz"})");
  // The log keeps only the first 16 characters of the picked text, "abcdefghijklmnop".
  EXPECT_EQ(h.log_count(R"(language picked "abcdefghijklmnop" -> En (was En))"), 1u);
}

TEST(Loop, ModalAnswers) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  // Refusals and an unknown modal id do nothing; only an ok for stop or quit acts.
  h.page(R"({"t":"modalAnswer","id":"stop","ok":false})");
  h.page(R"({"t":"modalAnswer","id":"quit","ok":false})");
  h.page(R"({"t":"modalAnswer","id":"other","ok":true})");
  EXPECT_TRUE(h.calls.empty());
  EXPECT_FALSE(h.desktop.quit_code);
  h.page(R"({"t":"modalAnswer","id":"stop","ok":true})");
  EXPECT_EQ(h.calls, std::vector<std::string>{"stop_and_quit"});
  h.page(R"({"t":"modalAnswer","id":"quit","ok":true})");
  EXPECT_TRUE(h.quit());
  // After the quit every event is ignored.
  h.handle(event::OpenWindow{});
  EXPECT_FALSE(h.desktop.window);
}

TEST(Loop, MenuQuitAsksInThePage) {
  LoopHarness h;
  h.app.lang = Lang::De;
  h.init();
  // Quit from the menu opens the window and waits for the page's ready before posting the
  // confirmation.
  h.handle(event::MenuChosen{h.app.menu->ids.quit});
  ASSERT_TRUE(h.app.window);
  EXPECT_TRUE(h.desktop.scripts.empty());  // waits for the page
  h.page(R"({"t":"ready"})");
  const auto modals = h.desktop.messages("modal");
  ASSERT_EQ(modals.size(), 1u);
  EXPECT_EQ(modals[0], ipc::confirm_modal(Lang::De, false));
  EXPECT_EQ(modals[0]["title"], "Tray beenden");
}

struct StopCase {
  const char* name;
  model::ServiceFacts facts;
  bool asks;
};

class MenuStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(MenuStop, AsksOnlyWhileThereIsSomethingToStop) {
  LoopHarness h;
  h.init();
  // The facts are changed after init, so the test shows that the stop choice reads them when
  // chosen rather than at start.
  h.facts = GetParam().facts;  // read afresh when chosen
  h.handle(event::MenuChosen{h.app.menu->ids.stop});
  // While something may still run, stop asks in the page; otherwise the tray quits at once with
  // code 0 and makes no window.
  if (GetParam().asks) {
    EXPECT_FALSE(h.desktop.quit_code) << GetParam().name;
    ASSERT_TRUE(h.app.window);
    h.page(R"({"t":"ready"})");
    ASSERT_EQ(h.desktop.messages("modal").size(), 1u);
    EXPECT_EQ(h.desktop.messages("modal")[0]["id"], "stop");
  } else {
    EXPECT_EQ(h.desktop.quit_code, 0) << GetParam().name;
    EXPECT_FALSE(h.app.window);
  }
}

// A stopped or missing service has nothing to stop; running, starting, paused and unreadable facts
// all ask first, the unreadable one because its state is unknown.
INSTANTIATE_TEST_SUITE_P(
    Facts, MenuStop,
    ::testing::Values(
        StopCase{"stopped", test::installed(ServiceState::Stopped), false},
        StopCase{"missing", model::ServiceFacts{model::ServiceFacts::Missing{}}, false},
        StopCase{"running", test::installed(ServiceState::Running), true},
        StopCase{"pending", test::installed(ServiceState::Starting), true},
        StopCase{"paused", test::installed(ServiceState::Paused), true},
        StopCase{"unreadable", model::ServiceFacts{model::ServiceFacts::QueryFailed{"denied"}},
                 true}));

TEST(Loop, MenuItemsAndStaleIds) {
  LoopHarness h;
  h.init();
  const MenuIds ids = h.app.menu->ids;
  h.handle(event::MenuChosen{ids.portal});
  h.handle(event::MenuChosen{ids.logs});
  h.handle(event::MenuChosen{"nothing"});
  // The unknown id "nothing" adds no call; portal and logs give one call each.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"open_url " + view::portal_url(""),
                                               "shell_open " + h.state.path().string()}));
  // The menu was replaced: a choice from the old one matches nothing.
  model::StatusSnapshot s;
  s.status.state = model::LinkState::Revoked;
  // A status change to Revoked rebuilds the menu with fresh ids, so the old open id no longer
  // matches.
  h.handle(event::StatusChanged{s, h.facts});
  h.handle(event::MenuChosen{ids.open});
  EXPECT_FALSE(h.app.window);
  h.handle(event::MenuChosen{h.app.menu->ids.open});
  EXPECT_TRUE(h.app.window);
  EXPECT_TRUE(h.calls.size() == 2u);  // the menu's Open does not start the service
}

// Each page request maps to one worker call, in order; the German download page carries the /de
// segment.
TEST(Loop, WorkerRequestsFromThePage) {
  LoopHarness h;
  h.app.lang = Lang::De;
  h.init();
  h.open_ready_window();
  h.page(R"({"t":"fix","action":"install"})");
  h.page(R"({"t":"setSystemAutostart","on":true})");
  h.page(R"({"t":"setLogging","on":false})");
  h.page(R"({"t":"setUpdateCheck","on":false})");
  h.page(R"({"t":"checkUpdates"})");
  h.page(R"({"t":"openDownload"})");
  h.page(R"({"t":"installUpdate"})");
  h.page(R"({"t":"openLogs"})");
  h.page(R"({"t":"setAutostart","on":false})");
  EXPECT_EQ(h.calls,
            (std::vector<std::string>{
                "fix install", "set_system_autostart on", "set_logging off", "set_update_check off",
                "check_updates", "open_url " + std::string(built_in::kSiteUrl) + "/de/zodazador",
                "shell_open " + h.state.path().string(), "set_icon_autostart off"}));
  // Turning the icon's autostart off also hides the icon at once and logs it; turning it on shows
  // it again.
  EXPECT_FALSE(h.desktop.icon_visible);
  EXPECT_EQ(h.log_count("icon in the tray: hidden"), 1u);
  h.page(R"({"t":"setAutostart","on":true})");
  EXPECT_TRUE(h.desktop.icon_visible);
}

// The opener waits for what it hands over to (xdg-open, up to about 2 s): opening the portal,
// the download page or the log folder never runs it on the loop's thread, so the menu and the
// window do not freeze meanwhile.
TEST(Loop, OpenersRunOffTheLoopsThread) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  std::vector<std::function<void()>> handed;
  // Collects the jobs instead of running them, so any opener call made directly on the loop would
  // show in h.calls.
  h.app.workers.start_worker = [&](std::function<void()> job) { handed.push_back(std::move(job)); };
  h.handle(event::MenuChosen{h.app.menu->ids.portal});
  h.handle(event::MenuChosen{h.app.menu->ids.logs});
  h.page(R"({"t":"openPortal"})");
  h.page(R"({"t":"openLogs"})");
  h.page(R"({"t":"openDownload"})");
  EXPECT_TRUE(h.calls.empty()) << "an opener ran on the loop's thread";
  // Five openers, two from the menu and three from the page, each handed to a worker.
  ASSERT_EQ(handed.size(), 5u);
  for (auto& job : handed) job();
  const std::string portal = "open_url " + h.app.portal_url;
  const std::string logs = "shell_open " + h.state.path().string();
  EXPECT_EQ(h.calls, (std::vector<std::string>{portal, logs, portal, logs,
                                               "open_url " + download_url(h.app.lang)}));
}

// Wiped releases of the posted text's length, as the secret holders report them.
std::atomic<size_t> g_posted_size{0};
std::atomic<int> g_posted_wiped{0};
// Counts a release as wiped only when its length equals the posted text's and every byte is zero,
// so releases of other secrets do not count.
void count_posted_release(const unsigned char* bytes, size_t size) {
  if (size == g_posted_size &&
      std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })) {
    ++g_posted_wiped;
  }
}

// The page's text may carry the password typed in the window: it is held wiped from the moment
// it arrives, so the event that carried it gives it back zeroed.
TEST(Loop, APostedTextGoesBackWiped) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  const std::string raw =
      R"({"t":"enrolLogin","email":"ann@example.com","password":"correct horse battery staple",)"
      R"("name":"office","force":false})";
  g_posted_size = raw.size();
  g_posted_wiped = 0;
  // The inner block destroys the event, and with it the held text, while the probe is still
  // installed.
  zodazador::detail::set_release_probe_for_testing(&count_posted_release);
  {
    event::PagePosted posted;
    posted.text = decltype(posted.text)(std::string_view(raw));
    h.handle(std::move(posted));
  }
  zodazador::detail::set_release_probe_for_testing(nullptr);
  // The posted login starts a conversation, showing that the text was read before being wiped.
  EXPECT_EQ(h.calls, std::vector<std::string>{"conversation 2"});
  // Exactly one wiped release of that length is expected.
  EXPECT_EQ(g_posted_wiped, 1) << "the posted text went back to the allocator unwiped";
}

TEST(Loop, ForPageWithoutAWindowIsDropped) {
  LoopHarness h;
  h.init();
  // Messages for the page, a refresh and the page's ready and painted signals all need a window;
  // without one nothing is created and no script runs.
  h.handle(event::ForPage{json{{"type", "fix"}}});
  h.handle(event::Refresh{});
  h.page(R"({"t":"ready"})");
  h.page(R"({"t":"painted"})");
  EXPECT_FALSE(h.app.window);
  EXPECT_TRUE(h.desktop.scripts.empty());
}

TEST(Loop, QuitIconEndsEverything) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  // Quitting from the icon ends the loop and destroys the window too.
  h.handle(event::QuitIcon{});
  EXPECT_TRUE(h.quit());
  EXPECT_FALSE(h.app.window);
}

TEST(Loop, AskInPageBringsAShownWindowToTheFront) {
  LoopHarness h;
  h.init();
  h.open_ready_window();
  h.handle(event::WindowCloseRequested{});
  // A question for the page shows a hidden window again before posting its modal, and does not
  // quit.
  h.handle(event::AskInPage{json{{"type", "modal"}, {"id", "notice"}, {"text", "stop failed"}}});
  EXPECT_TRUE(h.desktop.visible);
  EXPECT_EQ(h.desktop.messages("modal").back()["text"], "stop failed");
  EXPECT_FALSE(h.desktop.quit_code);
}

}  // namespace
}  // namespace zodazador::app
