/*
 * FakeDesktop stands in for the system desktop. Each setter stores its value, and most also count
 * their calls, while display and window queries are answered from public fields a test can change.
 * LoopHarness owns a TrayApp wired to that desktop, a manual clock, temporary state and home
 * folders, and an environment with the tray's own variables cleared. The app's proxy pushes events
 * into a deque, which handle and init drain in order. The worker hooks append lines to calls, and
 * the conversation and sign-in hooks open an answer channel unless refuse is set.
 */
#pragma once
// A fake desktop and a harness that runs the tray's event loop on the test's thread: events the
// loop sends itself are queued and handled in order, the workers only record their calls.

#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/src/time.hpp"
#include "testing/support/env.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/app/autostart.hpp"
#include "tray/src/app/loop.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/tests/fixture.hpp"

namespace zodazador::test {

class FakeDesktop final : public app::Desktop {
 public:
  // When set, create_icon returns an error and leaves every field as it was.
  bool fail_icon = false;
  // What the desktop was told, for the tests to look at.
  bool icon = false;
  // Starts true and is changed only by set_icon_visible, not by create_icon or remove_icon.
  bool icon_visible = true;
  std::string tooltip;
  app::IconPixels image{};
  app::Menu menu;
  // These counters show how often each setter ran; create_icon stores its values without counting.
  int menu_sets = 0;
  int image_sets = 0;
  int tooltip_sets = 0;

  // The same as fail_icon, for create_window.
  bool fail_window = false;
  bool window = false;
  bool visible = false;
  int windows_created = 0;
  int shows = 0;
  app::WindowSpec spec;
  app::IconPixels window_icon{};
  std::vector<std::string> scripts;
  std::vector<std::string> error_boxes;
  std::vector<app::PixelSize> inner_sizes;
  std::vector<app::PixelSize> min_sizes;
  int webview_fits = 0;
  std::optional<int> quit_code;

  // The displays and the window as the system would report them.
  app::PixelSize display{1920, 1080};
  // scale answers primary_scale, scale_of_window answers window_scale and scale_of_display answers
  // window_display_scale; display serves both primary_display and window_display.
  double scale = 1.0;
  double scale_of_window = 1.0;
  double scale_of_display = 1.0;
  // The window's inner area as client_size reports it.
  app::PixelSize client{540, 555};

  Result<void> create_icon(const std::string& tip, const app::IconPixels& img,
                           const app::Menu& m) override {
    if (fail_icon) return fail("no notification area");
    icon = true;
    tooltip = tip;
    image = img;
    menu = m;
    return {};
  }
  void set_icon_menu(const app::Menu& m) override {
    menu = m;
    ++menu_sets;
  }
  void set_icon_image(const app::IconPixels& img) override {
    image = img;
    ++image_sets;
  }
  void set_icon_tooltip(const std::string& tip) override {
    tooltip = tip;
    ++tooltip_sets;
  }
  void set_icon_visible(bool v) override { icon_visible = v; }
  void remove_icon() override { icon = false; }

  app::PixelSize primary_display() override { return display; }
  double primary_scale() override { return scale; }

  Result<void> create_window(const app::WindowSpec& s) override {
    if (fail_window) return fail("the display refused the window");
    spec = s;
    window = true;
    // A new window always starts hidden, and only show_window makes it visible.
    visible = false;
    ++windows_created;
    return {};
  }
  bool has_window() override { return window; }
  void destroy_window() override {
    window = false;
    visible = false;
  }
  // Visible needs both a window and a show since the last hide or destroy.
  bool window_visible() override { return window && visible; }
  void show_window() override {
    visible = true;
    ++shows;
  }
  void hide_window() override { visible = false; }
  void set_window_icon(const app::IconPixels& img) override { window_icon = img; }
  double window_scale() override { return scale_of_window; }
  app::PixelSize window_display() override { return display; }
  double window_display_scale() override { return scale_of_display; }
  app::PixelSize client_size() override { return client; }
  void set_min_inner_size(app::PixelSize s) override { min_sizes.push_back(s); }
  void set_inner_size(app::PixelSize s) override { inner_sizes.push_back(s); }
  void fit_webview() override { ++webview_fits; }
  void run_script(const std::string& script) override { scripts.push_back(script); }
  void show_error_box(const std::string& text) override { error_boxes.push_back(text); }
  void quit(int code) override { quit_code = code; }

  // The messages the page received, decoded from the delivery scripts.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    const std::string head = "window.ZL&&window.ZL.receive(";
    for (const auto& s : scripts) {
      // A delivery script must begin with head and have at least two characters after it; the
      // payload is what lies between head and the last two characters. Any other script is
      // skipped. A malformed payload makes parse throw.
      if (s.rfind(head, 0) != 0 || s.size() < head.size() + 2) continue;
      out.push_back(nlohmann::json::parse(s.substr(head.size(), s.size() - head.size() - 2)));
    }
    return out;
  }
  // The received messages of one type.
  std::vector<nlohmann::json> messages(std::string_view type) const {
    std::vector<nlohmann::json> out;
    for (auto& m : messages()) {
      // A message without "type" counts as type "".
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (auto& m : messages()) out.push_back(m.value("type", ""));
    return out;
  }
};

// Only the first byte is set, to the state's number plus one, so no state gives the all-zero
// default image and a test can read which state was drawn.
inline app::IconPixels marked_icon(app::IconState s) {
  app::IconPixels p{};
  p[0] = static_cast<uint8_t>(s) + 1;
  return p;
}

class LoopHarness {
 public:
  TempDir state;
  TempDir home;
  ScopedEnv env;
  FakeDesktop desktop;
  ManualClock clock;
  app::TrayApp app;

  std::deque<app::TrayEvent> sent;  // what the loop sent through its proxy, not yet handled
  std::vector<std::string> calls;   // the workers' calls, in order
  // By default, an installed service that runs under "LocalSystem" and starts automatically;
  // changing it changes what read_service_facts returns.
  model::ServiceFacts facts{
      model::ServiceFacts::Installed{"LocalSystem", platform::service::ServiceState::Running,
                                     platform::service::StartType::Automatic}};
  // The agent that writes the status files runs.
  std::optional<files::AgentLock> agent = agent_runs(state.path());
  std::optional<std::string> refuse;  // the conversation's refusal key, when set
  // The receiving end of the most recent channel opened by start; each new conversation or sign-in
  // replaces it.
  std::optional<app::AnswerReceiver> answers;
  update::Settings update_settings;
  // Counts calls to the paint_fallback worker.
  int paint_fallbacks = 0;

  LoopHarness() {
    // Clearing the ZODAZADOR_ variables keeps the runner's own settings out of the tray, and
    // HOSTNAME is fixed so the texts that use it are predictable.
    env.set("XDG_DATA_HOME", home.path().string())
        .set("ZODAZADOR_THEME", std::nullopt)
        .set("ZODAZADOR_SCREEN_H", std::nullopt)
        .set("ZODAZADOR_DEVTOOLS", std::nullopt)
        .set("HOSTNAME", "testhost");
    // The log is how some of these behaviours show; the marker keeps the flag on when the view
    // is gathered.
    put(state.path() / "logging-on", "");
    app::set_logging_flag_for_testing(true);
    app.desktop = &desktop;
    app.state_dir = state.path();
    // data_dir reads XDG_DATA_HOME, so this must come after the env.set above.
    app.data_dir = app::data_dir();
    app.clock = &clock;
    app.lang = app::Lang::En;
    app.proxy = [this](app::TrayEvent e) {
      sent.push_back(std::move(e));
      return true;
    };
    auto& w = app.workers;
    w.read_service_facts = [this] { return facts; };
    w.update_settings = [this] { return update_settings; };
    w.icon_image = marked_icon;
    w.paint_fallback = [this](app::EventProxy) { ++paint_fallbacks; };
    w.conversation = [this](ipc::Incoming request, app::Lang, app::EventProxy) {
      // The request is recorded by its variant index, for example "conversation 22" for a
      // removeAdmin message.
      calls.push_back("conversation " + std::to_string(request.index()));
      return start();
    };
    w.sign_in = [this](ipc::Incoming::EnrolProvider request, app::Lang, app::EventProxy,
                       std::string portal) {
      calls.push_back("sign_in " + request.provider + " " + portal);
      return start();
    };
    w.remove_elevated = [this](std::string id, app::Lang, app::EventProxy) {
      calls.push_back("remove_elevated " + id);
    };
    w.fix = [this](ipc::FixAction a, app::Lang, app::EventProxy) {
      calls.push_back("fix " + std::string(ipc::fix_action_word(a)));
    };
    w.stop_and_quit = [this](app::Lang, app::EventProxy) { calls.push_back("stop_and_quit"); };
    w.set_logging = [this](bool on, app::Lang, app::EventProxy) {
      calls.push_back(std::string("set_logging ") + (on ? "on" : "off"));
    };
    w.set_system_autostart = [this](bool on, app::Lang, app::EventProxy) {
      calls.push_back(std::string("set_system_autostart ") + (on ? "on" : "off"));
    };
    w.check_updates = [this](app::Lang, app::EventProxy) { calls.push_back("check_updates"); };
    // The real switch, with this user's autostart places in the harness's home.
    w.set_icon_autostart = [this](bool on, std::function<void(bool)> set_icon_visible,
                                  std::function<void()> refresh_view) {
      calls.push_back(std::string("set_icon_autostart ") + (on ? "on" : "off"));
      // The real switch, with autostart folders under the harness home and a fixed program path,
      // so a test can look at the files it writes.
      app::set_icon_autostart(
          on, app::IconSwitch{app.data_dir,
                              system::AutostartPlaces{home / "autostart", home / "xdg-autostart",
                                                      "/opt/zodazador/zodazador"},
                              std::move(set_icon_visible), std::move(refresh_view)});
    };
    w.set_update_check = [this](bool on) {
      calls.push_back(std::string("set_update_check ") + (on ? "on" : "off"));
    };
    w.open_url = [this](const std::string& url) -> Result<void> {
      calls.push_back("open_url " + url);
      // open_url always fails, so tests see how the loop reacts when no browser opens.
      return fail("no browser here");
    };
    w.shell_open = [this](const std::filesystem::path& p) -> Result<void> {
      calls.push_back("shell_open " + p.string());
      return {};
    };
    // Jobs meant for another thread run at once, here, so the calls keep their order.
    w.start_worker = [](std::function<void()> job) { job(); };
  }

  // One event, then whatever the loop sent itself meanwhile.
  void handle(app::TrayEvent e) {
    // Events sent while handling are handled afterwards, oldest first, including any those send in
    // turn, until the queue is empty.
    app::handle_event(app, std::move(e));
    while (!sent.empty()) {
      app::TrayEvent next = std::move(sent.front());
      sent.pop_front();
      app::handle_event(app, std::move(next));
    }
  }
  void page(const std::string& text) { handle(app::event::PagePosted{WipedText(text)}); }
  void page_json(const nlohmann::json& message) { page(message.dump()); }

  void init() {
    // init's own sent events are drained the same way handle drains them.
    app::init(app);
    while (!sent.empty()) {
      app::TrayEvent next = std::move(sent.front());
      sent.pop_front();
      app::handle_event(app, std::move(next));
    }
  }
  // Opens the window, lets the page say it is ready and paint: the window is then visible.
  void open_ready_window() {
    handle(app::event::OpenWindow{});
    page(R"({"t":"ready"})");
    page(R"({"t":"painted"})");
  }

  // The log's lines without their time stamps.
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::ifstream in(app::window_log_path());
    for (std::string line; std::getline(in, line);) {
      const size_t space = line.find(' ');
      // A line without a space is kept whole.
      out.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return out;
  }
  size_t log_count(std::string_view prefix) const {
    size_t n = 0;
    // Counts the lines that begin with prefix.
    for (const auto& l : log()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // The tray quit: window and icon gone, the loop ended with code 0.
  bool quit() const { return desktop.quit_code == 0 && !desktop.window && !desktop.icon; }

  // Writes the status file in the state folder where the loop reads the agent's status.
  void set_status(std::string_view json) { put(state.path() / "status.json", json); }

 private:
  app::ConversationStart start() {
    // With refuse set, the hook returns a refusal with that key and opens no channel.
    if (refuse) return app::Refused{*refuse};
    // The loop gets the sending end, and the harness keeps the receiving end in answers so a test
    // can read what is sent.
    auto [sender, receiver] = app::answer_channel();
    answers.emplace(std::move(receiver));
    return std::move(sender);
  }
};

inline model::ServiceFacts installed(
    platform::service::ServiceState run,
    platform::service::StartType start = platform::service::StartType::Automatic,
    std::string account = "LocalSystem") {
  // Facts for an installed service in the given run state; the start type defaults to automatic
  // and the account to "LocalSystem".
  return model::ServiceFacts{model::ServiceFacts::Installed{std::move(account), run, start}};
}

}  // namespace zodazador::test
