// The pipe's way to the run loop over the real command queue: a new binding announced, a
// removal answered in time, late, not at all, or after the run loop has gone; and the service's
// server carrying a conversation from its socket to the queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "agent/src/session/service.hpp"
#include "agent/tests/enroll_fixture.hpp"
#include "testing/support/local_pipe.hpp"

namespace zodazador::session {
namespace {

using link_pipe::Server;
using link_pipe::ServerSettings;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using enroll::kUnlink;
using enroll::ScriptedReply;
using files::TestKey;

// Stands for the run loop: takes the commands off the queue on a thread of its own, records
// each Linked and hands each Remove to `on_remove`, which may answer it, keep it, or let it go
// unanswered.
class FakeRunLoop {
 public:
  using OnRemove = std::function<void(run::Remove&)>;
  FakeRunLoop(run::CommandQueue& queue, OnRemove on_remove)
      : on_remove_(std::move(on_remove)), thread_([&queue, this] {
          while (!quit_) {
            auto command = queue.try_receive();
            if (!command) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            std::lock_guard lock(mutex_);
            if (auto* linked = std::get_if<run::Linked>(&*command)) {
              linked_.push_back(linked->agent_id);
            } else if (auto* remove = std::get_if<run::Remove>(&*command)) {
              removals_.push_back(remove->agent_id);
              on_remove_(*remove);
            }
          }
        }) {}
  ~FakeRunLoop() {
    quit_ = true;
    thread_.join();
  }
  std::vector<std::string> linked() {
    std::lock_guard lock(mutex_);
    return linked_;
  }
  std::vector<std::string> removals() {
    std::lock_guard lock(mutex_);
    return removals_;
  }

 private:
  OnRemove on_remove_;
  std::mutex mutex_;
  std::vector<std::string> linked_, removals_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// Keeps the first reply it is handed so that the test can answer after the wait gave up.
struct HeldReply {
  std::promise<async::ReplySender<run::RemoveReply>> promise;
  std::future<async::ReplySender<run::RemoveReply>> future = promise.get_future();
  FakeRunLoop::OnRemove keep() {
    return [this](run::Remove& r) { promise.set_value(std::move(r.reply)); };
  }
};

std::string outcome(const Result<bool>& r) {
  if (!r) return "error: " + r.error().to_string();
  return *r ? "true" : "false";
}

TEST(LinkPipeService, AnnouncesWithoutWaitingUntilTheRunLoopHasGone) {
  auto [queue, sender] = run::command_queue();
  {
    auto loop_queue = std::move(queue);
    EXPECT_EQ(outcome(announce_link(sender, "ab")), "true");
    auto got = loop_queue.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<run::Linked>(*got).agent_id, "ab");
  }
  EXPECT_EQ(outcome(announce_link(sender, "ab")), "error: the service is stopping");
}

TEST(LinkPipeService, RemovalRepliesInTime) {
  struct Row {
    std::string name;
    FakeRunLoop::OnRemove on_remove;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"removed", [](run::Remove& r) { r.reply.send(run::RemoveReply(true)); }, "true"},
      {"none there", [](run::Remove& r) { r.reply.send(run::RemoveReply(false)); }, "false"},
      {"failed",
       [](run::Remove& r) { r.reply.send(run::RemoveReply(std::unexpected("disk full"))); },
       "error: disk full"},
      // The run loop let the command go without a word: the wait ends at once.
      {"dropped", [](run::Remove&) {}, "error: the service did not finish the removal in time"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [queue, sender] = run::command_queue();
    FakeRunLoop loop(queue, row.on_remove);
    auto began = Clock::now();
    EXPECT_EQ(outcome(forward_removal(sender, "ab", test::kReadDeadline)), row.expected);
    EXPECT_LT(Clock::now() - began, test::kReadDeadline);
    EXPECT_THAT(loop.removals(), ::testing::ElementsAre("ab"));
  }
}

TEST(LinkPipeService, ALateReplyFailsTheRemovalAndIsLostWithoutHarm) {
  auto [queue, sender] = run::command_queue();
  HeldReply held;
  FakeRunLoop loop(queue, held.keep());
  auto began = Clock::now();
  EXPECT_EQ(outcome(forward_removal(sender, "ab", 50ms)),
            "error: the service did not finish the removal in time");
  EXPECT_GE(Clock::now() - began, 50ms);
  ASSERT_EQ(held.future.wait_for(test::kReadDeadline), std::future_status::ready);
  EXPECT_FALSE(held.future.get().send(run::RemoveReply(true))) << "nobody waits any more";
}

TEST(LinkPipeService, RemovalAfterTheRunLoopHasGone) {
  auto [queue, sender] = run::command_queue();
  {
    auto gone = std::move(queue);
  }
  auto began = Clock::now();
  EXPECT_EQ(outcome(forward_removal(sender, "ab", test::kReadDeadline)),
            "error: the service is stopping");
  EXPECT_LT(Clock::now() - began, test::kReadDeadline);
}

// The service's server on a socket in a temporary folder, the session against the test portal
// and the real queue.
class LinkPipeServiceServer : public enroll::EnrollTest {
 protected:
  void SetUp() override {
    enroll::EnrollTest::SetUp();
    // Clients of other users must reach the socket.
    ::chmod(tmp.path().c_str(), 0755);
    settings_.socket_path = tmp.path() / "run" / "service.sock";
    settings_.request_limit = 2s;
    settings_.session_limit = 4s;
    settings_.flush_limit = 400ms;
    settings_.retry_delay = 50ms;
    // Clients of other users are people at this computer.
    settings_.admission.logind_runs = [] { return true; };
    settings_.admission.session_of = [](const platform::PeerCredentials& peer) {
      return Result<std::optional<platform::LoginSession>>(
          platform::LoginSession{"c1", peer.uid, false, "user"});
    };
  }
  void TearDown() override {
    if (server_) {
      server_->stop_for_testing();
      thread_.join();
    }
    enroll::EnrollTest::TearDown();
  }

  void start(std::chrono::milliseconds removal_limit) {
    files::BindingPaths service_state = state;
    service_state.unprotected = true;
    server_ = service_server(sender_, settings_, service_state, client(), removal_limit);
    thread_ = std::thread([this] { server_->serve(); });
    auto until = Clock::now() + test::kReadDeadline;
    while (!test::listening(settings_.socket_path) && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }

  // The final line of a removal asked by `uid` (root: an elevated caller).
  nlohmann::json remove(const std::string& id, uid_t uid) {
    platform::Fd fd = uid == 0 ? test::connect_client(settings_.socket_path)
                               : test::connect_client_as(settings_.socket_path, uid);
    EXPECT_TRUE(
        test::send_text(fd.get(), R"({"v":1,"method":"remove","agent_id":")" + id + "\"}\n"));
    auto line = test::read_line(fd.get());
    if (!line) return "no line";
    return nlohmann::json::parse(*line);
  }

  static constexpr uid_t kNobody = 65534;
  ServerSettings settings_;
  run::CommandQueue queue_ = run::command_queue().first;
  run::CommandSender sender_ = queue_.sender();
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(LinkPipeServiceServer, RemovalsReachTheRunLoopOnlyWhenAllowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as other users";
  TestKey a = files::make_key(), b = files::make_key();
  add_binding(a);
  add_binding(b);
  portal_->set_default(kUnlink, ScriptedReply::json(200, nlohmann::json::object()));
  // What the run loop does once the binding's endpoint has stopped: the folder goes.
  FakeRunLoop loop(queue_, [this](run::Remove& r) {
    auto removed = files::remove_binding(state, r.agent_id);
    r.reply.send(removed ? run::RemoveReply(*removed)
                         : run::RemoveReply(std::unexpected(removed.error().to_string())));
  });
  start(test::kReadDeadline);

  EXPECT_EQ(
      remove(a.id, 0),
      nlohmann::json({{"ok", true}, {"portal", "told"}, {"removed", a.id}, {"type", "done"}}));
  EXPECT_FALSE(std::filesystem::exists(state.root / "links" / a.id));

  // Neither root nor signed in: nothing reaches the portal or the run loop.
  EXPECT_EQ(remove(b.id, kNobody)["error"], "sign_in_required");
  EXPECT_TRUE(std::filesystem::exists(state.root / "links" / b.id));
  EXPECT_EQ(portal_->count(kUnlink), 1u);
  EXPECT_THAT(loop.removals(), ::testing::ElementsAre(a.id));
}

TEST_F(LinkPipeServiceServer, ARunLoopThatDoesNotAnswerInTimeFailsTheRemoval) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to be an elevated caller";
  TestKey a = files::make_key();
  add_binding(a);
  std::filesystem::remove(files::agent_key_path(state.root / "links" / a.id));
  HeldReply held;
  FakeRunLoop loop(queue_, held.keep());
  start(100ms);
  EXPECT_EQ(remove(a.id, 0),
            link_pipe::done_refusal("failed", "the service did not finish the removal in time"));
  EXPECT_TRUE(std::filesystem::exists(state.root / "links" / a.id));
}

}  // namespace
}  // namespace zodazador::session
