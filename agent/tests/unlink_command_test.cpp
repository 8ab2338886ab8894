// The `unlink` command: which links it takes, removal through the running service over the link
// pipe or directly, what it prints and its exit code.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <sstream>
#include <thread>

#include "agent/src/link_pipe/lines.hpp"
#include "agent/src/link_pipe/server.hpp"
#include "agent/src/main/unlink.hpp"
#include "agent/tests/enroll_fixture.hpp"
#include "testing/support/local_pipe.hpp"

namespace zodazador::main {
namespace {

using namespace std::chrono_literals;
using enroll::kUnlink;
using enroll::ScriptedReply;
using files::TestKey;
using ::testing::ElementsAre;

const std::string kSelf = "/opt/zodazador/zodazador";

// Fixture that wires UnlinkContext to two string streams and to lambdas driven by its own fields.
// Each test can then choose whether the service runs, whether the caller is elevated and how
// connecting behaves. It can also run a real link_pipe::Server on socket_, on a thread of its own.
class UnlinkCommand : public enroll::EnrollTest {
 protected:
  void SetUp() override {
    enroll::EnrollTest::SetUp();
    ctx_.out = &out_;
    ctx_.err = &err_;
    ctx_.state = state;
    ctx_.self = kSelf;
    ctx_.answer_limit = 200ms;
    // Every call is counted in running_asked_, so tests can check how often the command asks
    // whether the service runs. That is zero when it has nothing to do, and once for two links.
    // The test's own pid is returned so connect can check it is handed back.
    ctx_.service_pid = [this]() -> Result<pid_t> {
      ++running_asked_;
      if (!service_runs_) {
        return fail("the service is stopped");
      }
      return ::getpid();
    };
    ctx_.is_elevated = [this] { return elevated_; };
    // The pid given to connect must be the one service_pid returned. A set connect_error_ is
    // returned without touching the socket. Otherwise the real client connects to socket_, with a
    // service_pid that repeats the same pid and a start_service that does nothing.
    ctx_.connect = [this](pid_t pid) -> Result<system::PipeConnection> {
      EXPECT_EQ(pid, ::getpid());
      if (connect_error_) return std::unexpected(*connect_error_);
      system::PipeClientSettings s;
      s.socket_path = socket_;
      s.service_pid = [pid] { return Result<pid_t>(pid); };
      s.start_service = [] { return Result<void>(); };
      return system::connect_link_pipe(s);
    };
  }
  void TearDown() override {
    // serve() blocks the thread until the server is stopped, so stop comes before join. server_ is
    // null when a test never served, or when a test already stopped and reset it itself; then
    // nothing is joined twice.
    if (server_) {
      server_->stop_for_testing();
      thread_.join();
    }
    enroll::EnrollTest::TearDown();
  }

  // A service that answers each removal with the next line ("" stays silent).
  void serve(std::deque<std::string> answers) {
    // One answer is taken from the front for each removal request, so answers are matched to
    // requests in arrival order.
    answers_ = std::move(answers);
    link_pipe::ServerSettings settings;
    settings.socket_path = socket_;
    settings.session_limit = 2s;
    if (admission_) settings.admission = *admission_;
    server_ = std::make_unique<link_pipe::Server>(
        settings, [this](link_pipe::LinkRequest r, link_pipe::Conversation& c, bool) {
          // Each removal's agent id is recorded, so tests can check which links reached the
          // service, in what order, or that none did.
          requests_.push_back(r.get<link_pipe::LinkRequest::Remove>()->agent_id);
          std::string answer = answers_.front();
          answers_.pop_front();
          // An empty answer writes nothing and returns a null JSON. The client must then give up
          // on its own after ctx_.answer_limit, which is 200ms in SetUp.
          if (answer.empty()) {
            (void)link_pipe::read_line(c);  // silent until the client goes
            return nlohmann::json();
          }
          // A non-empty answer is parsed, sent to the client as one line and also returned to the
          // server.
          auto line = nlohmann::json::parse(answer);
          (void)link_pipe::write_line(c, line);
          return line;
        });
    // The wait that follows makes sure the socket accepts connections before serve() returns.
    // Without it the command could connect before the server has bound.
    thread_ = std::thread([this] { server_->serve(); });
    while (!test::listening(socket_)) std::this_thread::sleep_for(1ms);
  }

  // A binding whose state names the test portal.
  TestKey link(uint64_t database = 7) {
    // The state's portal_url points at the test portal, so direct removals reach portal_. The
    // default database 7 is what shows up as "database 7" in the portal hints.
    TestKey k = files::make_key();
    files::BindingPaths p = add_binding(k, database);
    files::State s = files::make_state(k.id, database);
    s.portal_url = portal_->url();
    EXPECT_TRUE(files::write_state(p.dir, s));
    return k;
  }
  // Two links in the order the command takes them.
  std::pair<TestKey, TestKey> two_links() {
    // After the swap, a holds the smaller id. Expected output and requests_ list a before b, so
    // this order must match the command's.
    TestKey a = link(), b = link();
    if (b.id < a.id) std::swap(a, b);
    return {std::move(a), std::move(b)};
  }
  // A link counts as present while its folder state.root/links/<id> exists. Tests use this to tell
  // whether a removal really happened.
  bool exists(const TestKey& k) const {
    return std::filesystem::exists(state.root / "links" / k.id);
  }

  // With no agent, the tests expect every link of this computer to be taken. `all` is left false
  // in every call here.
  int run(std::optional<std::string> agent = std::nullopt, bool all = false) {
    return unlink_command(agent, all, ctx_);
  }

  UnlinkContext ctx_;
  std::ostringstream out_, err_;
  int running_asked_ = 0;
  bool service_runs_ = true;
  bool elevated_ = false;
  // When set, connect returns this error instead of connecting. It stands for what the platform
  // reports when the service's pipe refuses the caller.
  std::optional<Error> connect_error_;
  // The socket sits in tmp/run. The root test makes tmp searchable for another uid so that uid can
  // reach it.
  std::filesystem::path socket_ = tmp / "run" / "service.sock";
  std::deque<std::string> answers_;
  // Copied into the server's settings only when serve() runs, so it must be set before serve().
  std::optional<link_pipe::Admission> admission_;
  std::vector<std::string> requests_;
  std::unique_ptr<link_pipe::Server> server_;
  std::thread thread_;
};

// With nothing to remove, the command exits 0 and never asks whether the service runs.
TEST_F(UnlinkCommand, NoLinksAsksNobody) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(out_.str(), "This computer has no links.\n");
  EXPECT_EQ(running_asked_, 0);
}

// Ids are checked before any service query. A 64-character id with one uppercase letter is refused
// with the format hint, as is a 63-character id. A well-formed id that is not here gets a
// different message, with no hint. Each case exits 1.
TEST_F(UnlinkCommand, RefusesWhatIsNotALinkOfThisComputer) {
  const std::string hint = " (64 hexadecimal characters, as `" + kSelf + " status` shows it)\n";
  struct Row {
    std::string agent;
    std::string err;
  };
  const std::string upper = std::string(63, 'a') + "A", short_id(63, 'a'), absent(64, 'b');
  for (const Row& r : std::vector<Row>{
           {upper, "error: not an agent id: " + upper + hint},
           {short_id, "error: not an agent id: " + short_id + hint},
           {absent, "error: this computer has no link " + absent + "\n"},
       }) {
    err_.str("");
    EXPECT_EQ(run(r.agent), 1);
    EXPECT_EQ(err_.str(), r.err);
  }
  EXPECT_EQ(running_asked_, 0);
}

// A stopped service plus no elevation fails each link with the same reason. The service is still
// asked only once for the whole run (running_asked_ == 1), and both folders stay.
TEST_F(UnlinkCommand, StoppedServiceAndNoRootFailsEveryLinkAskingOnce) {
  auto [a, b] = two_links();
  service_runs_ = false;
  EXPECT_EQ(run(), 1);
  const std::string why =
      "the ZODAZador service is not running, and removing a link without it needs administrator "
      "/ root rights\n";
  EXPECT_EQ(err_.str(), "error: \"office-pc\" (" + a.id + "): " + why + "error: \"office-pc\" (" +
                            b.id + "): " + why);
  EXPECT_EQ(running_asked_, 1);
  EXPECT_TRUE(exists(a) && exists(b));
}

// Elevated direct removal: b has its agent key deleted, so it is removed without telling the
// portal, and its line names the id. a still has its key, so the portal gets exactly one unlink,
// and a's line names no id.
TEST_F(UnlinkCommand, DirectRemovalTellsThePortalWhenItHasAKey) {
  auto [a, b] = two_links();
  service_runs_ = false;
  elevated_ = true;
  std::filesystem::remove(files::agent_key_path(state.root / "links" / b.id));
  portal_->script(kUnlink, ScriptedReply::json(200, nlohmann::json::object()));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(out_.str(),
            "Removed \"office-pc\" from this computer; the portal was told and removes the "
            "agent.\nRemoved \"office-pc\" (" +
                b.id + ") from this computer.\n");
  EXPECT_EQ(portal_->count(kUnlink), 1u);
  EXPECT_FALSE(exists(a) || exists(b));
}

// A folder of one's own (ZODAZADOR_STATE_DIR) is served by no service, running or not: its owner
// removes its links here, without root, and the portal is told.
TEST_F(UnlinkCommand, AFolderOfOnesOwnIsUnlinkedHereWithoutRoot) {
  auto [a, b] = two_links();
  // With machine_state false, the service is never consulted (running_asked_ stays 0). The portal
  // is told once per link, a then b, with each agent_id in the request body.
  ctx_.machine_state = false;
  EXPECT_EQ(run(), 0) << err_.str();
  EXPECT_EQ(out_.str(),
            "Removed \"office-pc\" from this computer; the portal was told and removes the "
            "agent.\n"
            "Removed \"office-pc\" from this computer; the portal was told and removes the "
            "agent.\n");
  EXPECT_EQ(running_asked_, 0);
  EXPECT_FALSE(exists(a) || exists(b));
  auto told = portal_->requests(kUnlink);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].json()["agent_id"], a.id);
  EXPECT_EQ(told[1].json()["agent_id"], b.id);
}

// Two links go through the running service. The first answer always reports "told", so a always
// prints the told line. Only b's answer varies. Worked example: in the first row b is removed but
// the portal is not told, giving exit code 3 and the portal hint. Every other row fails b and
// gives 1. In the expected errors, "%s" stands for the prefix naming b, e.g. `error: "office-pc"
// (<b.id>)`.
TEST_F(UnlinkCommand, ThroughTheServiceTheExitCodeSumsTheLinksUp) {
  struct Row {
    std::string second_answer;
    int code;
    std::string out, err;
  };
  const std::string told =
      "Removed \"office-pc\" from this computer; the portal was told and removes the agent.\n";
  const std::vector<Row> rows = {
      {R"({"ok":true,"portal":"not_told","portal_error":"portal unreachable: down","type":"done"})",
       3, told,
       "Removed \"office-pc\" from this computer, but the portal could not be told (portal "
       "unreachable: down). Remove the agent \"office-pc\" on the ZODAZador tab of the database "
       "\"database 7\" in the portal.\n"},
      {R"({"error":"sign_in_required","message":"removing needs a sign-in","ok":false,"type":"done"})",
       1, told, "%s: removing needs a sign-in\n"},
      {R"({"error":"busy","ok":false})", 1, told, "%s: busy\n"},
      {R"({"ok":false})", 1, told, "%s: the service refused\n"},
  };
  for (const Row& row : rows) {
    auto [a, b] = two_links();
    out_.str("");
    err_.str("");
    requests_.clear();
    // A fresh server per row, because the previous row's server was stopped and reset below.
    serve({R"({"ok":true,"portal":"told","removed":"x","type":"done"})", row.second_answer});
    EXPECT_EQ(run(), row.code) << row.second_answer;
    EXPECT_EQ(out_.str(), row.out);
    std::string err = row.err;
    if (err.starts_with("%s")) err = "error: \"office-pc\" (" + b.id + ")" + err.substr(2);
    EXPECT_EQ(err_.str(), err);
    EXPECT_THAT(requests_, ElementsAre(a.id, b.id));
    // Stopped, joined and reset here, so the next row can serve again and TearDown finds server_
    // null.
    server_->stop_for_testing();
    thread_.join();
    server_.reset();
    // The service's own run loop would have removed them.
    (void)files::remove_binding(state, a.id);
    (void)files::remove_binding(state, b.id);
  }
}

// The first request gets no answer and fails after the 200ms answer_limit. The printed text names
// 90 seconds whatever answer_limit is. b's request still reaches the server and succeeds over a
// new connection. The service was asked only once even though connect ran twice.
TEST_F(UnlinkCommand, ASilentServiceFailsTheLinkAndTheNextGetsAFreshConnection) {
  auto [a, b] = two_links();
  serve({"", R"({"ok":true,"removed":"x","type":"done"})"});
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(err_.str(), "error: \"office-pc\" (" + a.id +
                            "): the ZODAZador service did not answer within 90 seconds\n");
  EXPECT_EQ(out_.str(), "Removed \"office-pc\" (" + b.id + ") from this computer.\n");
  EXPECT_THAT(requests_, ElementsAre(a.id, b.id));
  EXPECT_EQ(running_asked_, 1);
}

// The service tells a caller "busy" and closes without reading its request; a request written
// after that close still gets the service's reason, not the broken pipe of the late write.
TEST_F(UnlinkCommand, BusyToldBeforeTheRequestWasWrittenIsTheReason) {
  // The busy line is already in the socket before the client writes. Only the client end is handed
  // on, so the command reads the service's reason rather than reporting its own failed write. The
  // link stays.
  TestKey a = link();
  ctx_.connect = [](pid_t) -> Result<system::PipeConnection> {
    auto pair = test::socket_pair();
    EXPECT_TRUE(
        test::send_text(pair.service.get(), link_pipe::line_text(link_pipe::busy_line())));
    return system::PipeConnection(std::move(pair.client));
  };
  EXPECT_EQ(run(a.id), 1);
  EXPECT_EQ(err_.str(), "error: \"office-pc\" (" + a.id +
                            "): another request from this session is still running\n");
  EXPECT_TRUE(exists(a));
}

TEST_F(UnlinkCommand, AServiceThatRefusesTheCallerGivesTheTextOfARefusedConnect) {
  // connect_client_as connects as uid 1001, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TestKey a = link();
  // Phase one: refusal at connect time. Its text is kept as the reference that the next two phases
  // must reproduce exactly.
  connect_error_ = platform::service::service_error(platform::service::ServiceErrc::AccessDenied,
                                                    "permission denied (os error 13)");
  EXPECT_EQ(run(a.id), 1);
  const std::string refused_at_connect = err_.str();
  EXPECT_THAT(refused_at_connect, ::testing::HasSubstr(kSelf));  // the SSH text, naming the program
  err_.str("");
  connect_error_.reset();

  // An SSH login: its process is in a remote session, and the service says no in its line.
  admission_ = link_pipe::Admission{
      {},
      [] { return true; },
      [](const platform::PeerCredentials& peer) -> Result<std::optional<platform::LoginSession>> {
        return platform::LoginSession{"c4", peer.uid, true, "user"};
      }};
  // admission_ was set above, so this server applies it to the uid 1001 connection and refuses it
  // in its first line.
  serve({R"({"ok":true,"removed":"x","type":"done"})"});
  ::chmod(socket_.parent_path().parent_path().c_str(), 0755);  // for the other user's connect
  // Connects as uid 1001 to the real server. Its refusal must print the same text as the
  // connect-time refusal, and no removal request may be recorded.
  ctx_.connect = [this](pid_t) -> Result<system::PipeConnection> {
    return system::PipeConnection(test::connect_client_as(socket_, 1001));
  };
  EXPECT_EQ(run(a.id), 1);
  EXPECT_EQ(err_.str(), refused_at_connect);
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(exists(a));

  // The same when the service had refused and closed before the request was written.
  err_.str("");
  // Phase three: access_denied_line with no reason given, pre-sent on a socket pair. It still
  // gives the reference text.
  ctx_.connect = [](pid_t) -> Result<system::PipeConnection> {
    auto pair = test::socket_pair();
    EXPECT_TRUE(test::send_text(pair.service.get(),
                                link_pipe::line_text(link_pipe::access_denied_line())));
    return system::PipeConnection(std::move(pair.client));
  };
  EXPECT_EQ(run(a.id), 1);
  EXPECT_EQ(err_.str(), refused_at_connect);
  EXPECT_TRUE(exists(a));
}

// The service refuses the caller in its line, and says why: no login sessions kept here (only
// root and its own account are taken), a process in no login session of its own account (su,
// setpriv), or a remote login. The text says which, and how to do it as root.
TEST_F(UnlinkCommand, TheServicesRefusalIsToldForWhatItIs) {
  TestKey a = link();
  // Every refusal text ends with this suggestion, built from ctx_.self and the link's id.
  const std::string as_root = "run it as root instead: sudo " + kSelf + " unlink " + a.id;
  struct Case {
    link_pipe::Refused why;
    std::string text;
  };
  const Case cases[] = {
      {link_pipe::Refused::NoLoginSessions,
       "the running ZODAZador service takes this only from root and from its own account here, "
       "since this computer keeps no login sessions (systemd-logind does not run); " +
           as_root},
      {link_pipe::Refused::OutsideSession,
       "the running ZODAZador service takes this only from root and from people signed in at "
       "this computer, and this command runs in no login session of its own account (as under su "
       "or setpriv); " +
           as_root + ", or from that account's own login"},
      {link_pipe::Refused::ForSession,
       "the running ZODAZador service does not take this from an SSH session; " + as_root},
  };
  for (const Case& c : cases) {
    err_.str("");
    // Each case swaps in a connect whose socket pair already holds that reason's refusal line. The
    // expected text is then the case's text after the usual link prefix.
    ctx_.connect = [&c](pid_t) -> Result<system::PipeConnection> {
      auto pair = test::socket_pair();
      EXPECT_TRUE(test::send_text(pair.service.get(),
                                  link_pipe::line_text(link_pipe::access_denied_line(c.why))));
      return system::PipeConnection(std::move(pair.client));
    };
    EXPECT_EQ(run(a.id), 1);
    EXPECT_EQ(err_.str(), "error: \"office-pc\" (" + a.id + "): " + c.text + "\n");
    EXPECT_TRUE(exists(a));
  }
}

// The service is killed during the removal: it is gone before the request is written, or ends
// the conversation with no answer or half of one. What can be known is whether the link's folder
// is still here, and that is what is said.
TEST_F(UnlinkCommand, AServiceThatEndsBeforeItAnswersIsToldForWhatIsKnown) {
  const std::string ended =
      "the ZODAZador service ended the conversation before it answered (did it stop?); ";
  const std::string still_here = ended +
                                 "the link is still on this computer: try again once the service "
                                 "runs (`" +
                                 kSelf + " status` shows it)";
  struct Case {
    bool gone_before_request;
    std::string sent;  // before the service's end
    // Set when the link's folder is removed inside connect, before the command reads any answer.
    bool folder_gone;  // the service had removed it
    std::string said;
  };
  const Case cases[] = {
      {true, "", false, still_here},
      {false, "", false, still_here},
      {false, R"({"ok":tr)", false, still_here},
      {false, "", true,
       ended + "the link is off this computer, but whether the portal was told is not known: if "
               "it still lists the agent \"office-pc\", remove it on the ZODAZador tab of the "
               "database \"database 7\" in the portal"},
  };
  for (const Case& c : cases) {
    TestKey a = link();
    err_.str("");
    // In the non-gone cases this keeps the service end open past connect. The client then sees the
    // end of input from SHUT_WR while its request can still be written. In the gone case the
    // service end is not kept.
    std::optional<platform::Fd> service_end;
    ctx_.connect = [&](pid_t) -> Result<system::PipeConnection> {
      auto pair = test::socket_pair();
      if (!c.sent.empty()) {
        EXPECT_TRUE(test::send_text(pair.service.get(), c.sent));
      }
      // Removing the folder here models a service that deleted the link and then died. The command
      // must report the link as off this computer, with the portal's state unknown.
      if (c.folder_gone) (void)files::remove_binding(state, a.id);
      // Gone, or done writing: the request may still be written in the second case.
      if (!c.gone_before_request) {
        ::shutdown(pair.service.get(), SHUT_WR);
        service_end.emplace(std::move(pair.service));
      }
      return system::PipeConnection(std::move(pair.client));
    };
    // The folder is removed after each case, since the next case creates a new link.
    EXPECT_EQ(run(a.id), 1);
    EXPECT_EQ(err_.str(), "error: \"office-pc\" (" + a.id + "): " + c.said + "\n");
    (void)files::remove_binding(state, a.id);
  }
}

// Each kind of connect error maps to its own text. DoesNotExist means not installed. AccessDenied
// gives the same SSH text as the service's ForSession refusal. Any other error is passed through
// after "cannot reach". The link remains after every attempt.
TEST_F(UnlinkCommand, ConnectRefusals) {
  namespace ps = platform::service;
  TestKey a = link();
  struct Row {
    Error error;
    std::string text;
  };
  const std::vector<Row> rows = {
      {ps::service_error(ps::ServiceErrc::DoesNotExist, "no such service"),
       "the ZODAZador service is not installed"},
      {ps::service_error(ps::ServiceErrc::AccessDenied, "permission denied (os error 13)"),
       "the running ZODAZador service does not take this from an SSH session; run it as root "
       "instead: sudo " +
           kSelf + " unlink " + a.id},
      {Error("the service is still starting"),
       "cannot reach the ZODAZador service: the service is still starting"},
  };
  for (const Row& row : rows) {
    err_.str("");
    connect_error_ = row.error;
    EXPECT_EQ(run(a.id), 1);
    EXPECT_EQ(err_.str(), "error: \"office-pc\" (" + a.id + "): " + row.text + "\n");
  }
  EXPECT_TRUE(exists(a));
}

}  // namespace
}  // namespace zodazador::main
