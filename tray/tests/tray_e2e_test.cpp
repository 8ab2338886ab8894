// The tray end to end as root: its event loop over a fake desktop, with the real conversation
// and removal workers, against the program's service running under its own service manager in a root
// and a network namespace of their own (testing/support/service_root.hpp). A one-time code from
// the window enrols through the pipe against the test portal; the link is then removed through
// the elevated path, whose pkexec is replaced by a runner that starts the command directly.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/src/system/pipe_client.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/service_root.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/app/removal.hpp"
#include "tray/src/core/model/snapshot.hpp"
#include "tray/src/ipc/link_request.hpp"
#include "tray/src/system/service_facts.hpp"
#include "tray/tests/loop_fixture.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::chrono::milliseconds kStepDeadline = 20s;

// The loop's proxy for worker threads: events queue up and the test's thread handles them in
// order, as the desktop's main loop would. A conversation thread that outlives a failed test
// still finds the queue.
class EventPump : public std::enable_shared_from_this<EventPump> {
 public:
  app::EventProxy proxy() {
    return [self = shared_from_this()](app::TrayEvent e) {
      {
        std::lock_guard lock(self->mutex_);
        self->queue_.push_back(std::move(e));
      }
      self->arrived_.notify_all();
      return true;
    };
  }

  // Handles events until `done` holds (true) or the deadline passes (false).
  bool run_until(app::TrayApp& app, const std::function<bool()>& done,
                 std::chrono::milliseconds deadline = kStepDeadline) {
    const auto end = std::chrono::steady_clock::now() + scaled(deadline);
    while (!done()) {
      std::unique_lock lock(mutex_);
      if (!arrived_.wait_until(lock, end, [&] { return !queue_.empty(); })) return false;
      app::TrayEvent e = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      app::handle_event(app, std::move(e));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<app::TrayEvent> queue_;
};

std::vector<std::string> link_ids(const std::filesystem::path& state_dir) {
  std::vector<std::string> ids;
  for (const auto& l : model::read_links(state_dir)) ids.push_back(l.agent_id);
  return ids;
}

class TrayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = service_.cannot_run()) GTEST_SKIP() << *why;
    std::string why;
    ASSERT_TRUE(service_.prepare(ZZ_PROGRAM_FOR_TESTING, why)) << why;

    app::TrayApp& app = h_.app;
    app.state_dir = service_.state_dir();
    app.proxy = pump_->proxy();
    app::Workers& w = app.workers;
    w.read_status = [](const std::filesystem::path& dir) { return model::read_status(dir); };
    w.read_service_facts = [this] { return system::read_service_facts(service_.control()); };
    w.conversation = [this](ipc::Incoming m, app::Lang lang,
                            app::EventProxy proxy) -> app::ConversationStart {
      auto pipe = service_.pipe();
      auto s = ipc::start_request(m, lang, std::move(proxy),
                                  [pipe] { return system::connect_link_pipe(pipe); });
      if (!s) return app::Refused{app::refusal_key(s.error())};
      return std::move(*s);
    };
    // As the desktop's worker, on a thread of the test's own so that it is joined before the
    // service and its root go.
    w.remove_elevated = [this](std::string id, app::Lang lang, app::EventProxy proxy) {
      remover_ = std::thread(
          [this, id, lang, proxy] { app::remove_link_elevated(proxy, id, lang, elevation()); });
    };
  }

  void TearDown() override {
    if (remover_.joinable()) remover_.join();
  }

  // pkexec's stand-in: the command as root, directly, inside the service's root and namespace.
  system::Elevation elevation() {
    system::Elevation e;
    e.agent_program = [] { return std::filesystem::path(ServiceRoot::kInstalled); };
    e.runner = [this](const std::vector<std::string>& argv) -> Result<uint32_t> {
      {
        std::lock_guard lock(mutex_);
        elevated_.push_back(argv);
      }
      if (argv.empty() || argv[0] != ServiceRoot::kInstalled) return fail("not the program");
      ProcessResult r = service_.run({argv.begin() + 1, argv.end()});
      if (r.timed_out || r.exit_code < 0) return system::kFailedWait;
      return static_cast<uint32_t>(r.exit_code);
    };
    return e;
  }

  // The page's enrolment outcomes so far.
  std::vector<json> done_messages() const {
    std::vector<json> out;
    for (const json& m : h_.desktop.messages("enrol")) {
      if (m.value("phase", "") == "done") out.push_back(m);
    }
    return out;
  }

  // The agent ids of the links in the view the page was shown last.
  std::vector<std::string> shown_links() const {
    std::vector<json> views = h_.desktop.messages("view");
    std::vector<std::string> ids;
    if (views.empty()) return ids;
    for (const json& l : views.back()["view"].value("links", json::array())) {
      ids.push_back(l.value("agent_id", ""));
    }
    return ids;
  }

  TempDir tmp_;
  ServiceRoot service_{tmp_.path()};
  LoopHarness h_;
  std::shared_ptr<EventPump> pump_ = std::make_shared<EventPump>();
  std::thread remover_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> elevated_;
};

TEST_F(TrayEndToEnd, LinkByCodeFromTheWindowThenRemoveItElevated) {
  ProcessResult r = service_.run({"install", "--start"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  TestPortal& portal = service_.portal();
  app::TrayApp& app = h_.app;

  app::init(app);
  app::handle_event(app, app::event::OpenWindow{});
  app::handle_event(app, app::event::PagePosted{WipedText(R"({"t":"ready"})")});
  app::handle_event(app, app::event::PagePosted{WipedText(R"({"t":"painted"})")});
  ASSERT_TRUE(h_.desktop.window_visible());
  EXPECT_TRUE(link_ids(service_.state_dir()).empty());

  // Linking by code: the tray's conversation thread speaks to the service over its pipe, the
  // service enrols against the portal and restarts its run loop with the new link.
  portal.script(
      "/api/link/enroll",
      ScriptedReply::enrol_offered_key({{"database_id", 8},
                                        {"name", "branch"},
                                        {"mode", "self"},
                                        {"signing_keys", test::usable_signing_keys()}}));
  const json code{
      {"t", "enrolCode"}, {"code", "ABCDE FGHIJ-KLMNO PQRST-UVWXY-Z"}, {"force", false}};
  app::handle_event(app, app::event::PagePosted{WipedText(code.dump())});
  ASSERT_TRUE(app.busy());
  ASSERT_TRUE(pump_->run_until(app, [&] { return !done_messages().empty() && !app.busy(); }))
      << "no outcome of the enrolment";
  json done = done_messages().back();
  ASSERT_EQ(done["ok"], true) << done.dump();
  ASSERT_EQ(portal.count("/api/link/enroll"), 1u);
  EXPECT_EQ(portal.requests("/api/link/enroll").at(0).json()["code"],
            "abcde-fghij-klmno-pqrst-uvwxy-z");

  // The link's supervisor writes its status file; the next refresh shows the link.
  std::vector<std::string> ids;
  ASSERT_TRUE(eventually(
      [&] {
        ids = link_ids(service_.state_dir());
        return !ids.empty();
      },
      kStepDeadline))
      << "no status.json for the new link";
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  EXPECT_EQ(model::read_links(service_.state_dir()).at(0).name, "branch");
  app::handle_event(app, app::event::Refresh{});
  EXPECT_EQ(shown_links(), std::vector<std::string>{id});

  // Removal through the elevated path: the program's `unlink` as root tells the portal and takes
  // the link off; the page learns it was removed and the loop takes requests again.
  portal.script("/api/link/unlink", ScriptedReply::json(200, json::object()));
  const size_t outcomes = done_messages().size();
  app::handle_event(
      app, app::event::PagePosted{WipedText(json{{"t", "removeAdmin"}, {"agent", id}}.dump())});
  ASSERT_TRUE(app.removing);
  ASSERT_TRUE(pump_->run_until(app, [&] { return done_messages().size() > outcomes; }))
      << "no outcome of the removal";
  json removed = done_messages().back();
  EXPECT_EQ(removed["ok"], true) << removed.dump();
  EXPECT_EQ(removed["removed"], true) << removed.dump();
  EXPECT_EQ(removed["message"], app::translate(app::Lang::En, "link.removed"));
  EXPECT_FALSE(app.removing);
  EXPECT_FALSE(app.busy());
  remover_.join();
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(elevated_,
              (std::vector<std::vector<std::string>>{{ServiceRoot::kInstalled, "unlink", id}}));
  }
  EXPECT_FALSE(std::filesystem::exists(service_.link_dir(id)));
  EXPECT_TRUE(link_ids(service_.state_dir()).empty());
  ASSERT_EQ(portal.count("/api/link/unlink"), 1u);
  EXPECT_EQ(portal.requests("/api/link/unlink").at(0).json()["agent_id"], id);

  // The Refresh the removal sent last shows no link.
  ASSERT_TRUE(pump_->run_until(app, [&] { return shown_links().empty(); }));
  EXPECT_TRUE(portal.problems().empty());
}

}  // namespace
}  // namespace zodazador::test
