// The link pipe server over a socket in a temporary folder, its limits those of the service on a
// clock moved by hand: who is let in, who is told "busy" or cut off, the deadlines of a
// conversation and of its last line.

#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/src/link_pipe/server.hpp"
#include "agent/src/session/session.hpp"
#include "agent/src/session/window_asker.hpp"
#include "agent/src/system/pipe_client.hpp"
#include "base/src/json_secret.hpp"
#include "base/src/log.hpp"
#include "testing/support/capture_sink.hpp"
#include "testing/support/counting_clock.hpp"
#include "testing/support/eventually.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/temp_dir.hpp"
#include "testing/support/time_scale.hpp"

namespace zodazador::link_pipe {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kList = "{\"v\":1,\"method\":\"list\"}\n";

// A gate that handlers wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the gate stayed shut for the test's deadline.
  bool wait() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, test::kReadDeadline, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class LinkPipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.socket_path = dir_.path() / "run" / "service.sock";
    settings_.clock = clock_;
    // Every other user is a person at this computer unless a test says otherwise.
    settings_.admission.logind_runs = [] { return true; };
    settings_.admission.session_of = [](const platform::PeerCredentials& peer) {
      return Result<std::optional<platform::LoginSession>>(
          platform::LoginSession{"c1", peer.uid, false, "user"});
    };
    // Clients of other users must reach the socket.
    ::chmod(dir_.path().c_str(), 0755);
  }
  void TearDown() override { stop(); }

  // The handler answers a list request with its peer's elevation, unless a test sets another.
  void start() {
    server_ =
        std::make_unique<Server>(settings_, [this](LinkRequest r, Conversation& c, bool elevated) {
          if (handler_) return handler_(std::move(r), c, elevated);
          nlohmann::json line = done_ok();
          line["elevated"] = elevated;
          (void)write_line(c, line);
          return line;
        });
    thread_ = std::thread([this] { server_->serve(); });
    wait_for([&] { return test::listening(settings_.socket_path); });
  }
  void stop() {
    if (!server_) return;
    server_->stop_for_testing();
    thread_.join();
    server_.reset();
  }

  // Waits (at most the read deadline) until `done` holds.
  static bool wait_for(const std::function<bool()>& done) {
    auto until = Clock::now() + test::kReadDeadline;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  platform::Fd client() { return test::connect_client(settings_.socket_path); }

  // A client that sends `request` and reads its one line. It comes once the server has ended
  // the earlier conversations: a client that has read its line may be counted a little longer.
  std::optional<std::string> ask(const std::string& request) {
    if (!wait_for([&] { return server_->count_for_testing(0) == 0; })) return std::nullopt;
    platform::Fd fd = client();
    if (!fd.valid() || !test::send_text(fd.get(), request)) return std::nullopt;
    return test::read_line(fd.get());
  }

  static bool root() { return ::geteuid() == 0; }

  // The records whose message starts with `text`.
  std::vector<log::Record> records(std::string_view text) const {
    std::vector<log::Record> found;
    for (log::Record& r : logs_->records()) {
      if (r.message.starts_with(text)) found.push_back(std::move(r));
    }
    return found;
  }

  test::TempDir dir_;
  std::shared_ptr<test::CountingClock> clock_ = std::make_shared<test::CountingClock>();
  ServerSettings settings_;
  RequestHandler handler_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::shared_ptr<log::CaptureSink> logs_ = std::make_shared<log::CaptureSink>();
  log::ScopedSink scoped_{logs_};
};

TEST_F(LinkPipeServer, AnswersARequestAndRefusesBadLines) {
  start();
  EXPECT_EQ(ask(kList), R"({"elevated":true,"ok":true,"type":"done"})"
                        "\n");
  struct Row {
    std::string sent;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"{\"v\":2,\"method\":\"list\"}\n",
       R"({"error":"bad_request","message":"the enrolment request has version 2; this agent reads version 1","ok":false,"type":"done"})"
       "\n"},
      {std::string(kMaxLineBytes + 1, ' '),
       R"({"error":"failed","message":"the ZODAZador window sent a line longer than 16384 bytes","ok":false,"type":"done"})"
       "\n"},
      {std::string(kMaxLineBytes, ' ') + "\n",
       R"({"error":"bad_request","message":"the enrolment request is not valid JSON of the expected shape","ok":false,"type":"done"})"
       "\n"},
      {"{\"v\":1,\"method\":\"\xff\"}\n",
       R"({"error":"failed","message":"the ZODAZador window sent text that is not UTF-8","ok":false,"type":"done"})"
       "\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(ask(row.sent), row.expected) << row.sent.substr(0, 40);

  // A last line without its line feed, ended by the client closing its side, is read as any,
  // up to the longest a line may be.
  const std::string unended_list = "{\"v\":1,\"method\":\"list\"}";
  for (const std::string& unended :
       {unended_list, unended_list + std::string(kMaxLineBytes - unended_list.size(), ' ')}) {
    ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 0; }));
    platform::Fd fd = client();
    ASSERT_TRUE(test::send_text(fd.get(), unended));
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(test::read_line(fd.get()), R"({"elevated":true,"ok":true,"type":"done"})"
                                         "\n")
        << unended.size() << " bytes";
  }

  // A client that closes its side without a request still hears why.
  ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 0; }));
  platform::Fd fd = client();
  ::shutdown(fd.get(), SHUT_WR);
  EXPECT_EQ(
      test::read_line(fd.get()),
      R"({"error":"failed","message":"the ZODAZador window sent no request","ok":false,"type":"done"})"
      "\n");
}

TEST_F(LinkPipeServer, ThirdConversationOfOneUserIsBusyAtOnceWhetherItReadsOrNot) {
  Gate gate;
  std::atomic<int> running{0};
  handler_ = [&](LinkRequest, Conversation& c, bool) {
    ++running;
    EXPECT_TRUE(gate.wait());
    nlohmann::json line = done_ok();
    (void)write_line(c, line);
    return line;
  };
  // Were the "busy" answer waited for, the user would stay at 3 and the next client be cut off.
  settings_.flush_limit = std::chrono::hours(1);
  settings_.session_limit = std::chrono::hours(1);  // the two running ones wait for the gate
  start();
  platform::Fd first = client(), second = client();
  ASSERT_TRUE(test::send_text(first.get(), kList));
  ASSERT_TRUE(test::send_text(second.get(), kList));
  ASSERT_TRUE(wait_for([&] { return running == 2; }));

  // Neither reads before the next one comes; the fourth comes once the third's line is there.
  platform::Fd third = client();
  pollfd written{third.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&written, 1, static_cast<int>(test::kReadDeadline.count())), 1);
  ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 2; }));
  platform::Fd fourth = client();
  const std::string busy =
      R"({"error":"busy","message":"another request from this session is still running","ok":false,"type":"done"})"
      "\n";
  EXPECT_EQ(test::read_line(third.get()), busy);
  EXPECT_EQ(test::read_line(fourth.get()), busy);
  EXPECT_EQ(test::read_line(third.get()), "");  // and nothing more
  EXPECT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 2; }));

  gate.open();
  EXPECT_EQ(test::read_line(first.get()), "{\"ok\":true,\"type\":\"done\"}\n");
  EXPECT_EQ(test::read_line(second.get()), "{\"ok\":true,\"type\":\"done\"}\n");
  EXPECT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 0; }));
  // Once they are done, the next client of that user is served again.
  EXPECT_EQ(ask(kList), "{\"ok\":true,\"type\":\"done\"}\n");
  EXPECT_TRUE(logs_->contains("too many link conversations from one session; turned away"));
}

// Whether the service has ended the connection `fd` (nothing more will come), without waiting.
bool ended(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

TEST_F(LinkPipeServer, ASilentClientIsCutOffAtTheRequestLimit) {
  start();
  platform::Fd fd = client();
  ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 1; }));
  // Its conversation's watch looks at the clock from the moment it starts.
  ASSERT_TRUE(clock_->advance_and_settle(0ms));
  ASSERT_TRUE(clock_->advance_and_settle(settings_.request_limit - 1ms));
  EXPECT_FALSE(ended(fd.get()));
  clock_->advance(1ms);
  // Cut off mid-conversation: the final line cannot reach it, the stream just ends.
  EXPECT_EQ(test::read_line(fd.get()), "");
  EXPECT_TRUE(wait_for([&] { return logs_->contains("link conversation timed out"); }));

  // A request just inside the limit is served.
  ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 0; }));
  platform::Fd late = client();
  ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 1; }));
  ASSERT_TRUE(clock_->advance_and_settle(0ms));
  ASSERT_TRUE(clock_->advance_and_settle(settings_.request_limit - 1ms));
  ASSERT_TRUE(test::send_text(late.get(), kList));
  EXPECT_EQ(test::read_line(late.get()), R"({"elevated":true,"ok":true,"type":"done"})"
                                         "\n");
}

TEST_F(LinkPipeServer, AnUnansweredQuestionEndsAtTheSessionLimitFromTheStart) {
  std::atomic<bool> timed_out{false};
  handler_ = [&](LinkRequest, Conversation& c, bool) {
    auto reply = session::read_reply(c, {{"type", "ask"}, {"what", "two_factor"}});
    timed_out = !reply && c.timed_out();
    nlohmann::json line = link_pipe::error_answer(reply ? Error("answered") : reply.error());
    (void)write_line(c, line);
    return line;
  };
  start();
  platform::Fd fd = client();
  ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 1; }));
  ASSERT_TRUE(clock_->advance_and_settle(0ms));
  // Sent late, so that a limit counted from the request would end well after one counted from
  // the start.
  ASSERT_TRUE(clock_->advance_and_settle(settings_.request_limit / 2));
  ASSERT_TRUE(test::send_text(fd.get(), kList));
  EXPECT_EQ(test::read_line(fd.get()), "{\"type\":\"ask\",\"what\":\"two_factor\"}\n");
  ASSERT_TRUE(clock_->advance_and_settle(settings_.session_limit - settings_.request_limit / 2 -
                                         1ms));
  EXPECT_FALSE(ended(fd.get()));
  clock_->advance(1ms);
  EXPECT_EQ(test::read_line(fd.get()), "");  // never a final line
  EXPECT_TRUE(wait_for([&] { return timed_out.load(); }));
}

TEST_F(LinkPipeServer, AClientThatDoesNotReadHoldsTheInstanceOnlyForTheFlushLimit) {
  settings_.instances = 1;
  start();
  platform::Fd slow = client();
  ASSERT_TRUE(test::send_text(slow.get(), kList));
  // Its line is there; the one instance now waits for it to be read, and the next client waits
  // for the instance.
  pollfd written{slow.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&written, 1, static_cast<int>(test::kReadDeadline.count())), 1);
  const auto logged = [&] {
    return logs_->contains("the link client did not read its last line in time");
  };
  ASSERT_TRUE(clock_->advance_and_settle(0ms));
  ASSERT_TRUE(clock_->advance_and_settle(settings_.flush_limit - 1ms));
  EXPECT_FALSE(logged());
  // The flush may have taken its start a moment after the line was there: a whole limit more
  // is past its end either way (the limit's exact end is the flush's own test, below). The
  // conversation's watchdog reads the clock too, until the server thread disarms it after the
  // line: on a busy machine its reads can settle the moves above before the flush has read its
  // start at all, and a flush that starts after a move needs one more limit.
  for (int moves = 0; moves < 3 && !logged(); ++moves) {
    clock_->advance(settings_.flush_limit);
    test::eventually(logged, 1s);
  }
  EXPECT_EQ(ask(kList), R"({"elevated":true,"ok":true,"type":"done"})"
                        "\n");
  EXPECT_TRUE(logged());
  // Its final line still reaches the client that reads late.
  EXPECT_EQ(test::read_line(slow.get()), R"({"elevated":true,"ok":true,"type":"done"})"
                                         "\n");
}

TEST_F(LinkPipeServer, AClientThatReadsItsLineFreesTheInstanceAtOnce) {
  settings_.instances = 1;
  start();
  // The clock stands still: an instance that waited for the flush limit would never be free.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ask(kList));
}

TEST(LinkPipeFlush, AClientThatDoesNotReadIsWaitedForTheWholeLimit) {
  // Time left below a millisecond is still time: a wait rounded down would give up early.
  test::CountingClock clock;
  test::SocketPair pair = test::socket_pair();
  ASSERT_TRUE(test::send_text(pair.service.get(), kList));
  std::atomic<int> result{-1};
  std::thread flushing(
      [&] { result = flush_and_watch(pair.service.get(), kFlushLimit, clock) ? 1 : 0; });
  ASSERT_TRUE(clock.advance_and_settle(0ms));
  ASSERT_TRUE(clock.advance_and_settle(kFlushLimit - 500us));
  EXPECT_EQ(result, -1);
  clock.advance(500us);
  flushing.join();
  EXPECT_EQ(result, 0);
  // Cut off: the client reads its line, then the end.
  EXPECT_EQ(test::read_line(pair.client.get()), kList);
  EXPECT_EQ(test::read_line(pair.client.get()), "");
}

TEST(LinkPipeLimits, TheServiceGivesThirtySecondsForTheRequestAndFifteenMinutesInAll) {
  // What the service starts its server with; the fixture above shortens every one of them.
  const ServerSettings service;
  EXPECT_EQ(service.request_limit, 30s);
  EXPECT_EQ(service.session_limit, 900s);
  EXPECT_EQ(service.flush_limit, 3s);
}

TEST_F(LinkPipeServer, NineClientsOfNineUsersAtOnce) {
  if (!root()) GTEST_SKIP() << "needs root to connect as other users";
  Gate gate;
  std::atomic<int> running{0};
  std::mutex mutex;
  std::vector<bool> elevated;
  handler_ = [&](LinkRequest, Conversation& c, bool is_elevated) {
    {
      std::lock_guard lock(mutex);
      elevated.push_back(is_elevated);
    }
    ++running;
    EXPECT_TRUE(gate.wait());
    nlohmann::json line = done_ok();
    (void)write_line(c, line);
    return line;
  };
  start();
  std::vector<platform::Fd> clients;
  for (uid_t uid = 1001; uid <= 1009; ++uid) {
    clients.push_back(test::connect_client_as(settings_.socket_path, uid));
    ASSERT_TRUE(clients.back().valid());
    ASSERT_TRUE(test::send_text(clients.back().get(), kList));
  }
  // Eight conversations run; the ninth client waits for an instance.
  ASSERT_TRUE(wait_for([&] { return running == 8; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(running, 8);
  gate.open();
  for (auto& fd : clients)
    EXPECT_EQ(test::read_line(fd.get()), "{\"ok\":true,\"type\":\"done\"}\n");
  EXPECT_EQ(running, 9);
  // No client of another user is an elevated administrator.
  EXPECT_THAT(elevated, ::testing::Each(false));
}

TEST_F(LinkPipeServer, OnlyRootTheServiceAccountAndPeopleAtTheComputerAreServed) {
  if (!root()) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kService = 998, kLocal = 1001, kSsh = 1002, kDaemon = 1003;
  settings_.admission.always = {kService};
  settings_.admission.session_of =
      [](const platform::PeerCredentials& peer) -> Result<std::optional<platform::LoginSession>> {
    if (peer.uid == kDaemon) return std::optional<platform::LoginSession>();
    return platform::LoginSession{"c" + std::to_string(peer.uid), peer.uid, peer.uid == kSsh,
                                  "user"};
  };
  std::atomic<int> handled{0};
  handler_ = [&](LinkRequest, Conversation& c, bool) {
    ++handled;
    nlohmann::json line = done_ok();
    (void)write_line(c, line);
    return line;
  };
  start();
  const std::string ok = "{\"ok\":true,\"type\":\"done\"}\n";
  const std::string denied = line_text(access_denied_line());
  // A process in no login session (a daemon's account, or `su` and `setpriv` from elsewhere) is
  // told so, not taken for a remote login.
  const std::string outside = line_text(access_denied_line(Refused::OutsideSession));
  struct Row {
    uid_t uid;
    std::string line;
  };
  for (const Row& row : std::vector<Row>{
           {0, ok}, {kService, ok}, {kLocal, ok}, {kSsh, denied}, {kDaemon, outside}}) {
    platform::Fd fd = test::connect_client_as(settings_.socket_path, row.uid);
    ASSERT_TRUE(fd.valid());
    // A refused caller's request may come after the service has closed: its line is read all
    // the same.
    const bool sent = test::send_text(fd.get(), kList);
    if (row.line == ok) {
      ASSERT_TRUE(sent);
    }
    EXPECT_EQ(test::read_line(fd.get()), row.line) << row.uid;
  }
  EXPECT_EQ(handled, 3);
  EXPECT_EQ(
      denied,
      R"({"error":"access_denied","message":"access is denied: the ZODAZador service takes requests only from root and from people signed in at this computer","ok":false,"type":"done"})"
      "\n");
  auto refused = records("link client refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_THAT(refused[0].fields,
              ::testing::Contains(log::field("reason", "in remote login session c1002")));
  EXPECT_THAT(refused[0].fields, ::testing::Contains(log::field("client_uid", kSsh)));
  EXPECT_THAT(refused[1].fields,
              ::testing::Contains(log::field("reason", "not in a login session")));

  // The client takes the refusal for what it is.
  platform::Fd fd = test::connect_client_as(settings_.socket_path, kSsh);
  system::PipeConnection refused_client(std::move(fd));
  // The refusal may close the connection before the request is written: then the write
  // reports it.
  auto written = refused_client.write_request(json::secret_line({{"v", 1}, {"method", "list"}}));
  auto line =
      written ? refused_client.read_line(test::kReadDeadline) : std::unexpected(written.error());
  ASSERT_FALSE(line);
  EXPECT_TRUE(system::access_denied(line.error()));
}

// Where logind does not run, a person at the computer is refused like anyone outside root and
// the service account, and the line says why: the client must not take it for an SSH refusal.
TEST_F(LinkPipeServer, WithoutLoginSessionsTheRefusalSaysSo) {
  if (!root()) GTEST_SKIP() << "needs root to connect as another user";
  settings_.admission.logind_runs = [] { return false; };
  start();
  platform::Fd fd = test::connect_client_as(settings_.socket_path, 1001);
  ASSERT_TRUE(fd.valid());
  (void)test::send_text(fd.get(), kList);
  EXPECT_EQ(
      test::read_line(fd.get()),
      R"({"error":"access_denied","message":"access is denied: this computer keeps no login sessions (systemd-logind does not run), so the ZODAZador service takes requests only from root and from its own account","ok":false,"reason":"no_login_sessions","type":"done"})"
      "\n");
}

TEST_F(LinkPipeServer, ConnectionsWithoutARequestAreLoggedAtABoundedRatePerUser) {
  start();
  // Connections that end before their request, as a flood would make them.
  auto lost = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(wait_for([&] { return server_->count_for_testing(0) == 0; }));
      platform::Fd fd = client();
      ::shutdown(fd.get(), SHUT_WR);
      ASSERT_TRUE(test::read_line(fd.get()));
    }
  };
  lost(40);
  EXPECT_EQ(records("link connection ended without a request").size(), kLinesPerMinute);
  // A request that comes is logged all the same.
  EXPECT_TRUE(ask(kList));
  EXPECT_EQ(records("link request from the window").size(), 1u);

  clock_->advance(std::chrono::minutes(1));
  lost(1);
  auto lines = records("link connection ended without a request");
  ASSERT_EQ(lines.size(), kLinesPerMinute + 1);
  EXPECT_THAT(lines.back().fields, ::testing::Contains(log::field("dropped", 30)));
  EXPECT_THAT(lines.front().fields,
              ::testing::Not(::testing::Contains(::testing::Field(&log::Field::name, "dropped"))));
}

// Whether the service has closed its end of `fd` (the end of the stream, or a reset for a request
// it did not read), waiting at most the read deadline for it.
bool closed_by_service(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(test::kReadDeadline.count())) <= 0) return false;
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST_F(LinkPipeServer, RefusedAndBusyCallersGetTheirLineAndHoldNoInstance) {
  if (!root()) GTEST_SKIP() << "needs root to connect as other users";
  // Many accounts that the pipe refuses, as the subordinate ids of one person's containers.
  constexpr uid_t kPerson = 1001, kFirstRefused = 20'000;
  constexpr int kRefusedUsers = 300;
  settings_.admission.session_of =
      [](const platform::PeerCredentials& peer) -> Result<std::optional<platform::LoginSession>> {
    if (peer.uid >= kFirstRefused) return std::optional<platform::LoginSession>();
    return platform::LoginSession{"c1", peer.uid, false, "user"};
  };
  // Two instances for the person's two conversations; the third alone is left for everyone
  // else. A line waited for until it is read would hold it far longer than the test.
  settings_.instances = 3;
  settings_.flush_limit = std::chrono::hours(1);
  settings_.session_limit = std::chrono::hours(1);  // the person's wait for the gate
  Gate gate;
  std::atomic<int> running{0};
  handler_ = [&](LinkRequest, Conversation& c, bool elevated) {
    if (!elevated) {
      ++running;
      EXPECT_TRUE(gate.wait());
    }
    nlohmann::json line = done_ok();
    (void)write_line(c, line);
    return line;
  };
  start();
  const std::string ok = "{\"ok\":true,\"type\":\"done\"}\n";
  platform::Fd first = test::connect_client_as(settings_.socket_path, kPerson);
  platform::Fd second = test::connect_client_as(settings_.socket_path, kPerson);
  ASSERT_TRUE(test::send_text(first.get(), kList));
  ASSERT_TRUE(test::send_text(second.get(), kList));
  ASSERT_TRUE(wait_for([&] { return running == 2; }));

  // The person's third, then two of each refused account; none reads.
  std::vector<platform::Fd> unread;
  unread.push_back(test::connect_client_as(settings_.socket_path, kPerson));
  for (uid_t uid = kFirstRefused; uid < kFirstRefused + kRefusedUsers; ++uid) {
    for (int i = 0; i < 2; ++i)
      unread.push_back(test::connect_client_as(settings_.socket_path, uid));
  }
  for (const platform::Fd& fd : unread) {
    ASSERT_TRUE(fd.valid());
    // The service may have closed before the request: a refused caller's write may fail.
    (void)test::send_text(fd.get(), kList);
  }
  // Root is answered, by the one instance that all of them went through.
  EXPECT_EQ(ask(kList), ok);

  // Each got its line, and the connection is closed behind it.
  EXPECT_EQ(test::read_line(unread[0].get()), line_text(busy_line()));
  for (size_t i = 1; i < unread.size(); ++i) {
    ASSERT_EQ(test::read_line(unread[i].get()),
              line_text(access_denied_line(Refused::OutsideSession)))
        << i;
  }
  for (const platform::Fd& fd : unread) ASSERT_TRUE(closed_by_service(fd.get()));
  gate.open();
  EXPECT_EQ(test::read_line(first.get()), ok);
  EXPECT_EQ(test::read_line(second.get()), ok);
}

TEST_F(LinkPipeServer, RefusalLinesHaveABoundForAllUsersTogether) {
  if (!root()) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kFirstRefused = 20'000;
  constexpr uint64_t kRefusedUsers = 300;
  settings_.admission.logind_runs = [] { return false; };  // everyone but root is refused
  start();
  auto refuse = [&](uid_t uid) {
    platform::Fd fd = test::connect_client_as(settings_.socket_path, uid);
    ASSERT_TRUE(fd.valid());
    // The line is written after the record: once it is read, the record is there.
    ASSERT_EQ(test::read_line(fd.get()), line_text(access_denied_line(link_pipe::Refused::NoLoginSessions)))
        << uid;
  };
  for (uid_t uid = kFirstRefused; uid < kFirstRefused + kRefusedUsers; ++uid) refuse(uid);
  EXPECT_EQ(records("link client refused").size(), kLinesPerMinuteAll);

  clock_->advance(std::chrono::minutes(1));
  refuse(kFirstRefused);
  auto lines = records("link client refused");
  ASSERT_EQ(lines.size(), kLinesPerMinuteAll + 1);
  EXPECT_THAT(
      lines.back().fields,
      ::testing::Contains(log::field("dropped_all_accounts", kRefusedUsers - kLinesPerMinuteAll)));
  EXPECT_THAT(lines.back().fields, ::testing::Contains(log::field("client_uid", kFirstRefused)));
}

// Accounts the service refuses, each connecting as fast as it is let in, keep the backlog of the
// socket every account may use full. Root connects the way the client does, the trusted socket
// first, without waiting for room: it gets in every time and is answered.
TEST_F(LinkPipeServer, RootGetsInWithoutWaitingWhileRefusedAccountsKnock) {
  if (!root()) GTEST_SKIP() << "needs root to connect as other users";
  constexpr uid_t kFirstRefused = 20'000;
  constexpr uid_t kRefusedUsers = 40;
  settings_.admission.logind_runs = [] { return false; };  // everyone but root is refused
  settings_.instances = 2;
  start();
  std::atomic<bool> knocking{true};
  std::vector<std::thread> refused;
  for (uid_t uid = kFirstRefused; uid < kFirstRefused + kRefusedUsers; ++uid) {
    refused.emplace_back([&, uid] {
      while (knocking) {
        platform::Fd fd = test::connect_client_as(settings_.socket_path, uid);
        if (fd.valid()) (void)test::send_text(fd.get(), kList);
      }
    });
  }
  const std::string ok = R"({"elevated":true,"ok":true,"type":"done"})"
                         "\n";
  [&] {
    for (int i = 0; i < 50; ++i) {
      platform::Fd fd =
          test::connect_client(trusted_socket_path(settings_.socket_path), test::WhenFull::fail);
      if (!fd.valid()) fd = test::connect_client(settings_.socket_path, test::WhenFull::fail);
      ASSERT_TRUE(fd.valid()) << "connect " << i << ": " << std::strerror(errno);
      ASSERT_TRUE(test::send_text(fd.get(), kList));
      ASSERT_EQ(test::read_line(fd.get()), ok) << i;
    }
  }();
  knocking = false;
  for (auto& t : refused) t.join();
}

TEST_F(LinkPipeServer, WaitsWhileALiveServerHoldsThePathAndTakesOverAStaleOne) {
  ASSERT_TRUE(platform::prepare_socket_dir(settings_.socket_path.parent_path()));
  auto other = platform::listen_local(settings_.socket_path, 1);
  ASSERT_TRUE(other);
  start();
  const std::string ready = "link pipe " + settings_.socket_path.string() + " ready";
  ASSERT_TRUE(wait_for([&] { return logs_->contains("cannot create the link pipe"); }));
  *other = platform::Fd();  // the other server dies; its socket file stays behind
  ASSERT_TRUE(clock_->advance_and_settle(0ms));  // the next try's time is taken
  ASSERT_TRUE(clock_->advance_and_settle(settings_.retry_delay - 1ms));
  EXPECT_FALSE(logs_->contains(ready));
  clock_->advance(1ms);
  ASSERT_TRUE(wait_for([&] { return logs_->contains(ready); }));
  EXPECT_EQ(ask(kList), R"({"elevated":true,"ok":true,"type":"done"})"
                        "\n");
}

TEST_F(LinkPipeServer, RefusesAFolderOthersMayWrite) {
  std::filesystem::create_directory(settings_.socket_path.parent_path());
  ::chmod(settings_.socket_path.parent_path().c_str(), 0777);
  auto refused = platform::prepare_socket_dir(settings_.socket_path.parent_path());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(), ::testing::HasSubstr("may be written by others"));
}

}  // namespace
}  // namespace zodazador::link_pipe
