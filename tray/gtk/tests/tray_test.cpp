// The program's tray role on a real display and session bus: its icon on the bus, the window's
// first paint, a status change reaching the page, the hand-over of a second start, a picture of
// the window for review, and the quit through the request file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "agent/src/files/agent_lock.hpp"
#include "testing/support/child.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/gtk/tests/bus.hpp"
#include "tray/src/app/menu.hpp"
#include "tray/src/core/model/snapshot.hpp"
#include "tray/src/system/service_facts.hpp"

extern char** environ;

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kAgent(64, 'a');

void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::filesystem::path tmp = p.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  std::filesystem::rename(tmp, p);
}

class Tray {
 public:
  explicit Tray(const std::filesystem::path& dir) : dir_(dir) {
    for (const char* d : {"rt", "data", "config", "home", "state"})
      std::filesystem::create_directories(dir / d);
    ::chmod((dir / "rt").c_str(), 0700);
    env_ = {
        {"XDG_RUNTIME_DIR", (dir / "rt").string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        {"HOME", (dir / "home").string()},
        {"ZODAZADOR_STATE_DIR", (dir / "state").string()},
        {"ZODAZADOR_SNAPSHOT_FOR_TESTING", (dir / "shot").string()},
        // The daily check must not leave the machine.
        {"ZODAZADOR_UPDATE_FEED", "http://127.0.0.1:9/feed"},
        {"ZODAZADOR_NOTIFY", "0"},
        {"ZODAZADOR_LANG", "en"},
        {"USER", "tester"},
        {"USERNAME", "tester"},
    };
  }

  // Starts the program with `args`, writing where this process writes.
  Child start(const std::vector<std::string>& args) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : env_) env[k] = v;
    std::vector<std::string> kvs;
    for (auto& [k, v] : env) kvs.push_back(k + "=" + v);
    std::vector<std::string> argv{ZZ_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return Child(argv, {.env = kvs, .out = Sink::Inherit});
  }

  // Waits for `tray` to end; its exit code, or none at the deadline (it is then killed).
  static std::optional<int> wait(Child& tray, std::chrono::milliseconds deadline) {
    std::optional<int> status = tray.wait(deadline);
    if (!status) {
      tray.end(SIGKILL);
      return std::nullopt;
    }
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  std::filesystem::path log() const { return dir_ / "data/ZODAZador/Logs/window.log"; }
  std::filesystem::path link_status() const {
    return dir_ / "state/links" / kAgent / "status.json";
  }
  std::filesystem::path shot(const char* ext) const { return dir_ / ("shot." + std::string(ext)); }
  std::filesystem::path runtime(const std::string& name) const { return dir_ / "rt" / name; }

  // Asks the running tray for a picture of its window and the page's text; the text.
  std::optional<std::string> snapshot(pid_t pid) {
    std::filesystem::remove(shot("png"));
    std::filesystem::remove(shot("txt"));
    kill(pid, SIGUSR2);
    if (!eventually([&] { return exists(shot("png")) && exists(shot("txt")); }, 5s))
      return std::nullopt;
    return get_file(shot("txt"));
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

// The tooltip the tray shows for the files in `state` and this machine's service, in English.
std::string expected_tooltip(const std::filesystem::path& state) {
  return app::compute_tray_texts(model::read_status(state), system::read_service_facts(), state,
                                 app::Lang::En)
      .tooltip;
}

std::string link_json(const std::string& name) {
  return R"({"state":"connecting","name":")" + name + R"(","mode":"self","agent_id":")" + kAgent +
         R"("})";
}

TEST(TrayRole, IconWindowStatusHandOverAndQuit) {
  ItemWatcher watcher;
  if (!watcher.owned()) GTEST_SKIP() << "another item watcher runs on this bus";
  TempDir dir;
  Tray tray(dir.path());
  write_text(dir / "state/logging-on", "");
  write_text(tray.link_status(), link_json("Office"));

  Child running = tray.start({"--open"});
  ASSERT_TRUE(running.started());
  const pid_t pid = running.pid();

  // The icon registers with the panel's watcher and carries the tooltip as its title.
  std::optional<ItemWatcher::Item> item;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& i : watcher.items())
          if (bus_pid(i.bus_name) == static_cast<uint32_t>(pid)) item = i;
        return item.has_value();
      },
      15s))
      << "the tray's icon never registered";
  std::optional<std::string> title = item_property(*item, "Title");
  ASSERT_TRUE(title);
  EXPECT_THAT(*title, StartsWith("ZODAZador: "));
  EXPECT_EQ(*title, expected_tooltip(dir / "state"));

  // The window shows once the page painted its first state, or, on a machine too busy for the
  // page to report that within its 1.5 s, when the fallback gives up waiting for it.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string log = get_file(tray.log());
        return log.find("(the page painted its first state)") != std::string::npos ||
               log.find("(fallback after 1.5 s: the page did not report its first paint)") !=
                   std::string::npos;
      },
      15s))
      << get_file(tray.log());
  EXPECT_THAT(get_file(tray.log()), HasSubstr("window shown "));
  // Shown by the fallback, the page may still be drawing its first state.
  std::optional<std::string> page;
  EXPECT_TRUE(eventually(
      [&] {
        page = tray.snapshot(pid);
        return page && page->find("Office") != std::string::npos;
      },
      15s))
      << "the window shows: " << page.value_or("(no picture)");

  // A status change in the files reaches the page (the watcher's period is the Watch tests'
  // business, in virtual time: here a loaded machine may take longer).
  write_text(tray.link_status(), link_json("Branch office"));
  ASSERT_TRUE(eventually(
      [&] {
        auto text = tray.snapshot(pid);
        return text && text->find("Branch office") != std::string::npos;
      },
      15s));
  // The tooltip follows the same change (while the service is not running, its state alone
  // makes the tooltip, which then stays).
  std::string tooltip = expected_tooltip(dir / "state");
  EXPECT_TRUE(eventually([&] { return item_property(*item, "Title") == tooltip; }, 4s))
      << "tooltip " << item_property(*item, "Title").value_or("(none)") << ", expected " << tooltip;

  // No agent writes these files: the window holds the link down, whatever they last said.
  std::optional<std::string> text = tray.snapshot(pid);
  EXPECT_THAT(text.value_or(""), HasSubstr("Branch office · This machine only · Offline"));
  std::filesystem::create_directories(ZZ_SHOTS);
  std::filesystem::copy_file(tray.shot("png"),
                             std::filesystem::path(ZZ_SHOTS) / "tray-window-not-running.png",
                             std::filesystem::copy_options::overwrite_existing);
  // An agent that starts serving them (this process, as a foreground `run` would) is seen within
  // the watcher's period, though no service is there.
  auto agent = files::hold_agent_lock(dir / "state", files::AgentRole::Foreground);
  ASSERT_TRUE(agent) << agent.error().to_string();
  EXPECT_TRUE(eventually(
      [&] {
        text = tray.snapshot(pid);
        return text &&
               text->find("Branch office · This machine only · Connecting") != std::string::npos;
      },
      6s))
      << "the window shows: " << text.value_or("(no picture)");

  // A second start hands its open request to the running icon and ends.
  Child second = tray.start({"--open"});
  ASSERT_TRUE(second.started());
  EXPECT_EQ(Tray::wait(second, 10s), 0);
  EXPECT_TRUE(eventually(
      [&] { return get_file(tray.log()).find("window shown again") != std::string::npos; }, 5s));
  EXPECT_FALSE(exists(tray.runtime("zodazador-tray-tester.open")));

  // The picture for review.
  ASSERT_TRUE(tray.snapshot(pid));
  std::filesystem::copy_file(tray.shot("png"), std::filesystem::path(ZZ_SHOTS) / "tray-window.png",
                             std::filesystem::copy_options::overwrite_existing);

  // A newer start's quit request ends the icon with code 0.
  write_text(tray.runtime("zodazador-tray-tester.quit"), "");
  EXPECT_EQ(Tray::wait(running, 10s), 0);
}

}  // namespace
}  // namespace zodazador::test
