/*
 * Drives the tray's side of a link conversation against scripted services on socket pairs, against
 * connect failures, and against the service's own pipe server and window asker. Each case queues
 * answers in an answer channel, runs converse to its end, and checks both the lines the service
 * heard and the pages the recorder collected. A release probe records each released secret
 * buffer's size and whether it was zeroed, so tests can tell that a request was wiped by a given
 * moment. Further suites check answer_to_page on single lines, code normalisation, and the shape
 * and refusals of login, code, remove and provider requests.
 */
#include "tray/src/ipc/conversation.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "agent/src/link_pipe/lines.hpp"
#include "agent/src/link_pipe/server.hpp"
#include "agent/src/session/window_asker.hpp"
#include "agent/src/system/pipe_client.hpp"
#include "agent/src/system/service_control.hpp"
#include "base/src/time.hpp"
#include "testing/support/fake_service_manager.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/temp_dir.hpp"
#include "tray/src/ipc/link_request.hpp"
#include "tray/tests/worker_fixture.hpp"

namespace zodazador::ipc {
namespace {

using test::hear;
using test::say;
using test::ScriptedService;

using Json = nlohmann::json;
using app::Lang;
using namespace std::chrono_literals;

// Secrets released while a probe is set: their size and whether every byte was zero.
struct Released {
  size_t size;
  bool zeroed;
};
std::mutex g_released_mutex;
std::vector<Released> g_released;
// Called for each released buffer while the probe is set; zero stays true only if every byte is 0.
// The mutex is needed because the service script's thread reads the list while the conversation's
// side adds to it.
void record_release(const unsigned char* bytes, size_t size) {
  bool zero = true;
  for (size_t i = 0; i < size; ++i) zero = zero && bytes[i] == 0;
  std::lock_guard lock(g_released_mutex);
  g_released.push_back({size, zero});
}
// Buffers are matched by size only, so a zeroed release of any other buffer of the same length
// also counts.
size_t zeroed_releases(size_t size) {
  std::lock_guard lock(g_released_mutex);
  size_t n = 0;
  for (const Released& r : g_released) n += r.size == size && r.zeroed;
  return n;
}
bool released_zeroed(size_t size) { return zeroed_releases(size) > 0; }

Json ask(std::string_view what) { return {{"type", "ask"}, {"what", what}}; }
Json done_enrolled() {
  return {{"type", "done"}, {"ok", true}, {"name", "office"}, {"service", "restarted"}};
}

// Holds the events of one run; pages is filled from the recorder once the run has ended.
struct Talk {
  test::EventRecorder events;
  std::vector<Json> pages;
};

// Runs the conversation on this thread to its end with the answers queued up front (an answer
// sent before its question waits for it in the channel).
void converse_with(Talk& run, ScriptedService& service, std::vector<std::string> answers,
                   bool removal = false, std::string request = "{\"v\":1,\"method\":\"x\"}\n") {
  // The answers are queued before converse starts; converse takes each one off the receiver only
  // when a question needs it.
  auto [sender, receiver] = app::answer_channel();
  for (auto& a : answers) ASSERT_TRUE(sender.send(WipedText(a)));
  // The receiver is moved in, and converse blocks this thread until the conversation is over.
  converse(WipedText(request), Lang::En, run.events.proxy(), std::move(receiver), removal,
           service.connect());
  run.pages = run.events.pages();
  // Every run must end with exactly one ConversationEnded, and it must be the last event.
  EXPECT_EQ(run.events.count<app::event::ConversationEnded>(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::event::ConversationEnded>(run.events.events().back()));
}

// Each page becomes its phase, or its type when it has no phase; a replace question, for example,
// yields "modal".
std::vector<std::string> phases(const std::vector<Json>& pages) {
  std::vector<std::string> p;
  for (const Json& j : pages) p.push_back(j.value("phase", j.value("type", "")));
  return p;
}

// Two two-factor questions: the service hears the request and then both codes in order, the pages
// alternate busy and ask2fa, the first ask2fa has an empty message and the second carries the
// "again" text.
TEST(Converse, TwoFactorTwiceThenLinked) {
  ScriptedService service([](int fd, auto& heard) {
    if (!hear(fd, heard)) return;
    say(fd, ask("two_factor"));
    if (!hear(fd, heard)) return;
    say(fd, ask("two_factor_again"));
    if (!hear(fd, heard)) return;
    say(fd, done_enrolled());
  });
  Talk run;
  converse_with(run, service, {"{\"code\":\"111111\"}\n", "{\"code\":\"222222\"}\n"});
  EXPECT_THAT(service.heard(),
              testing::ElementsAre("{\"v\":1,\"method\":\"x\"}\n", "{\"code\":\"111111\"}\n",
                                   "{\"code\":\"222222\"}\n"));
  EXPECT_THAT(phases(run.pages),
              testing::ElementsAre("busy", "ask2fa", "busy", "ask2fa", "busy", "done"));
  EXPECT_EQ(run.pages[0]["message"], app::translate(Lang::En, "enrol.working"));
  EXPECT_EQ(run.pages[1]["message"], "");
  EXPECT_EQ(run.pages[3]["message"], app::translate(Lang::En, "enrol.2fa.again"));
  EXPECT_EQ(run.pages[5]["ok"], true);
  EXPECT_EQ(run.pages[5]["message"], app::translate_fill(Lang::En, "enrol.done", "office", ""));
}

// The entry with id -1 is dropped, the entry with id 8 and no label is shown with "?" as its
// label, and an owner is kept only where one was given; only the chosen id goes back to the
// service.
TEST(Converse, DatabaseQuestionPassesOnlyEntriesWithAnId) {
  ScriptedService service([](int fd, auto& heard) {
    if (!hear(fd, heard)) return;
    say(fd,
        Json{{"type", "ask"},
             {"what", "database"},
             {"databases", Json::array({Json{{"id", 7}, {"label", "Main"}, {"owner", "ann"}},
                                        Json{{"id", -1}, {"label", "Bad"}}, Json{{"id", 8}}})}});
    if (!hear(fd, heard)) return;
    say(fd, done_enrolled());
  });
  Talk run;
  converse_with(run, service, {"{\"database_id\":7}\n"});
  EXPECT_EQ(service.heard().at(1), "{\"database_id\":7}\n");
  ASSERT_THAT(phases(run.pages), testing::ElementsAre("busy", "askDb", "busy", "done"));
  EXPECT_EQ(run.pages[1]["databases"],
            Json::parse(R"([{"id":7,"label":"Main","owner":"ann"},{"id":8,"label":"?"}])"));
}

// A name_taken question becomes a danger modal with id "replace" whose text joins the hostname and
// "connected"; the done page's detail names the replaced link and then adds the restart note.
TEST(Converse, NameTakenAsksToReplaceAndTellsWhatWasReplaced) {
  ScriptedService service([](int fd, auto& heard) {
    if (!hear(fd, heard)) return;
    Json q = ask("name_taken");
    q["agent"] = {{"name", "office"}, {"hostname", "pc-1"}, {"online", true}};
    say(fd, q);
    if (!hear(fd, heard)) return;
    Json done = done_enrolled();
    done["replaced"] = {{"agent_id", std::string(64, 'a')}, {"name", "office"}};
    say(fd, done);
  });
  Talk run;
  converse_with(run, service, {"{\"replace\":true}\n"});
  EXPECT_EQ(service.heard().at(1), "{\"replace\":true}\n");
  ASSERT_THAT(phases(run.pages), testing::ElementsAre("busy", "modal", "busy", "done"));
  EXPECT_EQ(run.pages[1]["id"], "replace");
  EXPECT_EQ(run.pages[1]["danger"], true);
  EXPECT_EQ(run.pages[1]["text"],
            app::translate_fill(Lang::En, "enrol.taken.text", "office", "pc-1, connected"));
  EXPECT_EQ(run.pages[3]["detail"],
            app::translate_fill(Lang::En, "enrol.done.replaced", "office", "") + " " +
                app::translate(Lang::En, "enrol.done.restarted"));
}

// The new link replaced earlier links of its database on this computer: the page says, for each,
// that the portal removes its agent, that it could not be told (and where to remove it), or that
// the link stayed.
TEST(Converse, DoneSaysWhatBecameOfTheLinksItReplacedHere) {
  ScriptedService service([](int fd, auto& heard) {
    if (!hear(fd, heard)) return;
    Json done = done_enrolled();
    done["dropped"] = Json::array(
        {Json{{"agent_id", std::string(64, 'a')}, {"name", "old desk"}, {"portal", "told"}},
         Json{{"agent_id", std::string(64, 'b')},
              {"name", nullptr},
              {"portal", "not_told"},
              {"portal_error", "portal unreachable: down"}},
         Json{{"agent_id", std::string(64, 'c')},
              {"name", "stuck"},
              {"portal", "stayed"},
              {"portal_error", "remove x"}}});
    say(fd, done);
  });
  Talk run;
  converse_with(run, service, {});
  // The detail is the restart note followed by one sentence per dropped link, joined by single
  // spaces; a link without a name is named by its agent id, and no portal_error text appears.
  ASSERT_THAT(phases(run.pages), testing::ElementsAre("busy", "done"));
  auto fill = [](const char* key, const std::string& name) {
    return app::translate_fill(Lang::En, key, name, "");
  };
  EXPECT_EQ(run.pages[1]["detail"], app::translate(Lang::En, "enrol.done.restarted") + " " +
                                        fill("enrol.done.earlier", "old desk") + " " +
                                        fill("enrol.done.earlier.kept", std::string(64, 'b')) +
                                        " " + fill("enrol.done.earlier.stayed", "stuck"));
}

// Runs on the thread start_conversation starts; after the busy and ask2fa pages, dropping the
// sender closes the channel, converse answers the open question with {"cancel":true}, and the
// service's "cancelled" error is shown as err.cancelled.
TEST(Converse, ClosedAnswerChannelIsACancel) {
  ScriptedService service([](int fd, auto& heard) {
    if (!hear(fd, heard)) return;
    say(fd, ask("two_factor"));
    if (!hear(fd, heard)) return;
    say(fd, Json{{"type", "done"}, {"ok", false}, {"error", "cancelled"}});
  });
  test::EventRecorder events;
  // Through the thread the event loop starts; dropping its sending end closes the channel.
  std::optional<app::AnswerSender> sender = start_conversation(
      WipedText("{\"v\":1}\n"), Lang::En, events.proxy(), false, service.connect());
  ASSERT_TRUE(events.wait_for_pages(2));
  sender.reset();
  ASSERT_TRUE(events.wait_for<app::event::ConversationEnded>());
  EXPECT_EQ(service.heard().at(1), "{\"cancel\":true}\n");
  EXPECT_EQ(events.pages().back()["message"], app::translate(Lang::En, "err.cancelled"));
}

// With the removal flag set, the first page says link.removing, and a "not_told" portal answer
// gives a done page with removed true and the link.removed.portal detail.
TEST(Converse, RemovalOfARevokedLink) {
  ScriptedService service([](int fd, auto& heard) {
    if (!hear(fd, heard)) return;
    say(fd, Json{{"type", "done"},
                 {"ok", true},
                 {"removed", std::string(64, 'a')},
                 {"portal", "not_told"}});
  });
  Talk run;
  // remove_request builds the line from a 64-character agent id; its text is copied out because
  // converse_with takes a plain string.
  converse_with(run, service, {}, true, std::string(remove_request(std::string(64, 'a'))->view()));
  EXPECT_EQ(Json::parse(service.heard().at(0)),
            Json::parse(R"({"v":1,"method":"remove","agent_id":")" + std::string(64, 'a') + "\"}"));
  ASSERT_EQ(run.pages.size(), 2u);
  EXPECT_EQ(run.pages[0]["message"], app::translate(Lang::En, "link.removing"));
  EXPECT_EQ(run.pages[1], (Json{{"type", "enrol"},
                                {"phase", "done"},
                                {"ok", true},
                                {"removed", true},
                                {"message", app::translate(Lang::En, "link.removed")},
                                {"detail", app::translate(Lang::En, "link.removed.portal")}}));
}

// Bad input is refused with a refusal key before anything connects: the never lambda fails the
// test if connect is called, and no event may be emitted. A valid removal then runs as a
// conversation whose not_found ends without a "removed" field.
TEST(StartRequest, RefusedBeforeAnythingStartsOrRunAsAConversation) {
  test::EventRecorder events;
  auto never = []() -> Result<system::PipeConnection> {
    ADD_FAILURE() << "connected for a refused request";
    return fail("refused");
  };
  // A code too short to normalise gives link.code.bad, a 63-character agent id gives
  // err.not_found, and Ready, which is not a request, gives err.bad_answer.
  Incoming code{Incoming::EnrolCode{"too short", false}};
  EXPECT_EQ(app::refusal_key(start_request(code, Lang::En, events.proxy(), never).error()),
            "link.code.bad");
  Incoming short_id{Incoming::RemoveLink{std::string(63, 'a')}};
  EXPECT_EQ(app::refusal_key(start_request(short_id, Lang::En, events.proxy(), never).error()),
            "err.not_found");
  EXPECT_EQ(
      app::refusal_key(
          start_request(Incoming{Incoming::Ready{}}, Lang::En, events.proxy(), never).error()),
      "err.bad_answer");
  EXPECT_TRUE(events.events().empty());

  ScriptedService service([](int fd, auto& heard) {
    if (hear(fd, heard)) say(fd, Json{{"type", "done"}, {"ok", false}, {"error", "not_found"}});
  });
  Incoming remove{Incoming::RemoveLink{std::string(64, 'b')}};
  auto sender = start_request(remove, Lang::En, events.proxy(), service.connect());
  ASSERT_TRUE(sender);
  ASSERT_TRUE(events.wait_for<app::event::ConversationEnded>());
  EXPECT_EQ(Json::parse(service.heard().at(0))["method"], "remove");
  auto pages = events.pages();
  EXPECT_EQ(pages.front()["message"], app::translate(Lang::En, "link.removing"));
  EXPECT_EQ(pages.back()["message"], app::translate(Lang::En, "err.not_found"));
  EXPECT_FALSE(pages.back().contains("removed"));
}

// One way a conversation can fail: the service's script, the expected last page text, and the last
// line the service read.
struct EndCase {
  std::string name;
  std::function<void(int fd, std::vector<std::string>& heard)> script;
  std::string message;     // the last page message's text
  std::string heard_last;  // what the service read last
};

class ConverseEnds : public testing::TestWithParam<EndCase> {};

// Whatever the failure, the pages end in a done page with ok false, there is exactly one done
// page, and the service's last line shows whether the tray sent a cancel.
TEST_P(ConverseEnds, WithOneOutcome) {
  ScriptedService service(GetParam().script);
  Talk run;
  converse_with(run, service, {"{\"code\":\"1\"}\n"});
  ASSERT_FALSE(run.pages.empty());
  EXPECT_EQ(run.pages.back()["phase"], "done");
  EXPECT_EQ(run.pages.back()["ok"], false);
  EXPECT_EQ(run.pages.back()["message"], GetParam().message);
  // Exactly one outcome.
  size_t done = 0;
  for (const Json& p : run.pages) done += p.value("phase", "") == "done";
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(service.heard().back(), GetParam().heard_last);
}

INSTANTIATE_TEST_SUITE_P(
    Service, ConverseEnds,
    testing::Values(
        EndCase{"closed_after_request", [](int fd, auto& heard) { (void)hear(fd, heard); },
                app::translate(Lang::En, "err.no_answer"), "{\"v\":1,\"method\":\"x\"}\n"},
        EndCase{"not_json",
                [](int fd, auto& heard) {
                  // A line that is not JSON ends the run as err.bad_answer without the tray
                  // writing anything more.
                  if (hear(fd, heard)) test::send_text(fd, "{nope\n");
                },
                app::translate(Lang::En, "err.bad_answer"), "{\"v\":1,\"method\":\"x\"}\n"},
        EndCase{"unknown_question_is_cancelled",
                [](int fd, auto& heard) {
                  if (!hear(fd, heard)) return;
                  // An unknown question is answered with {"cancel":true} and still ends as
                  // err.bad_answer.
                  say(fd, ask("favourite_colour"));
                  (void)hear(fd, heard);
                },
                app::translate(Lang::En, "err.bad_answer"), "{\"cancel\":true}\n"},
        EndCase{"refused_by_the_service",
                [](int fd, auto& heard) {
                  if (hear(fd, heard))
                    say(fd, Json{{"type", "done"}, {"ok", false}, {"error", "invalid_code"}});
                },
                app::translate(Lang::En, "err.invalid_code"), "{\"v\":1,\"method\":\"x\"}\n"}),
    [](const auto& info) { return info.param.name; });

// Connect fails with DoesNotExist; the check runs inside the event sink at the moment
// ConversationEnded arrives, so the request must be released and zeroed before the end is
// announced, not merely by the time converse returns.
TEST(Converse, ServiceMissingAndTheRequestWipedAtOnce) {
  detail::set_release_probe_for_testing(&record_release);
  std::string request = "{\"v\":1,\"method\":\"login\",\"password\":\"hunter2-missing\"}\n";
  test::EventRecorder events;
  bool wiped_before_end = false;
  converse(
      WipedText(request), Lang::En,
      [&](app::TrayEvent e) {
        if (std::holds_alternative<app::event::ConversationEnded>(e)) {
          wiped_before_end = released_zeroed(request.size());
        }
        return events.proxy()(std::move(e));
      },
      app::answer_channel().second, false,
      []() -> Result<system::PipeConnection> {
        return fail(platform::service::service_error(platform::service::ServiceErrc::DoesNotExist,
                                                     "no service"));
      });
  // The probe is cleared before the checks, so an ASSERT that returns early leaves no probe set
  // for later tests.
  detail::set_release_probe_for_testing(nullptr);
  EXPECT_TRUE(wiped_before_end);
  ASSERT_EQ(events.pages().size(), 2u);
  EXPECT_EQ(events.pages()[1]["message"], app::translate(Lang::En, "err.service_missing"));
}

// The window's connect starts a service that does not run, and the manager refuses the start to
// this account (as the own service manager refuses anyone but root, and polkit someone it does not
// take): where no service is registered the page says it is not installed; after `stop`, that
// it is stopped and where to start it. Neither is a refusal of the caller's session.
TEST(Converse, AStartTheManagerRefusesIsToldForWhatItIs) {
  // Connect finds the service through a fake manager that refuses every start with AccessDenied:
  // an unregistered service is only queried and shown as missing, while a registered, stopped one
  // is queried, then started, and shown as stopped rather than as access denied.
  struct Case {
    const char* name;
    bool registered;
    const char* key;
    std::vector<std::string> calls;
  };
  for (const Case& c :
       {Case{"not installed", false, "err.service_missing", {"query zodazador"}},
        Case{"stopped", true, "err.service_stopped", {"query zodazador", "start zodazador"}}}) {
    SCOPED_TRACE(c.name);
    auto services = std::make_shared<test::FakeServices>();
    if (c.registered) {
      platform::service::ServiceConfig config;
      config.name = "zodazador";
      services->services.push_back({config, platform::service::ServiceState::Stopped, 0});
    }
    services->start_error = platform::service::service_error(
        platform::service::ServiceErrc::AccessDenied, "access is denied (os error 13)");
    // connect_link_pipe takes its service lookup and start from this control, so every manager
    // call lands in services->calls.
    system::ServiceControl control{std::make_shared<test::FakeServiceManager>(services)};
    test::EventRecorder events;
    converse(WipedText("{\"v\":1,\"method\":\"code\"}\n"), Lang::En, events.proxy(),
             app::answer_channel().second, false,
             [&] { return system::connect_link_pipe(system::pipe_settings(control)); });
    ASSERT_EQ(events.pages().size(), 2u);
    EXPECT_EQ(events.pages()[1]["message"], app::translate(Lang::En, c.key));
    // The calls are recorded in order, which shows a start is tried only for a registered service.
    EXPECT_EQ(services->calls, c.calls);
  }
}

// The service thread waits up to a scaled 5 s for a zeroed release of the request's size before it
// answers, so the tray must wipe the request right after writing it rather than after the answer
// arrives.
TEST(Converse, RequestIsWipedRightAfterItWasWritten) {
  detail::set_release_probe_for_testing(&record_release);
  std::string request = "{\"v\":1,\"method\":\"login\",\"password\":\"hunter2-written\"}\n";
  std::atomic<bool> wiped_before_answer = false;
  ScriptedService service([&](int fd, auto& heard) {
    if (!hear(fd, heard)) return;
    // The service answers only once the tray has let go of the request.
    auto deadline = std::chrono::steady_clock::now() + test::scaled(5s);
    while (!released_zeroed(request.size()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    wiped_before_answer = released_zeroed(request.size());
    say(fd, done_enrolled());
  });
  Talk run;
  converse_with(run, service, {}, false, request);
  (void)service.heard();
  detail::set_release_probe_for_testing(nullptr);
  EXPECT_TRUE(wiped_before_answer);
}

// Three routes to an access refusal must show the same text: a refusal line after the request, an
// AccessDenied error from connect, and a refusal line already waiting before the request is
// written.
TEST(Converse, ACallerTheServiceDoesNotTakeIsToldToSignInAtTheComputer) {
  const std::string text = app::translate(Lang::En, "err.access_denied");
  // Refused in the service's line (how the service refuses here) ...
  ScriptedService service([](int fd, auto& heard) {
    if (hear(fd, heard)) say(fd, link_pipe::access_denied_line());
  });
  Talk run;
  converse_with(run, service, {});
  ASSERT_THAT(phases(run.pages), testing::ElementsAre("busy", "done"));
  EXPECT_EQ(run.pages[1]["message"], text);
  // ... or at the connect.
  test::EventRecorder events;
  converse(WipedText("{\"v\":1}\n"), Lang::En, events.proxy(), app::answer_channel().second, true,
           []() -> Result<system::PipeConnection> {
             return std::unexpected(platform::service::service_error(
                 platform::service::ServiceErrc::AccessDenied, "permission denied (os error 13)"));
           });
  ASSERT_EQ(events.pages().size(), 2u);
  EXPECT_EQ(events.pages()[1]["message"], text);
  // ... or in its line, closed before the request could be written.
  test::EventRecorder late;
  converse(WipedText("{\"v\":1}\n"), Lang::En, late.proxy(), app::answer_channel().second, true,
           []() -> Result<system::PipeConnection> {
             // The refusal line is written to the service end before the client end is returned;
             // the service end closes when pair leaves scope, so writing the request meets a
             // closed peer while the line still waits to be read.
             auto pair = test::socket_pair();
             EXPECT_TRUE(test::send_text(pair.service.get(),
                                         link_pipe::line_text(link_pipe::access_denied_line())));
             return system::PipeConnection(std::move(pair.client));
           });
  ASSERT_EQ(late.pages().size(), 2u);
  EXPECT_EQ(late.pages()[1]["message"], text);
}

// The service tells a second conversation of the session "busy" and closes without reading
// its request: a request written after that close shows the service's reason.
TEST(Converse, BusyToldBeforeTheRequestWasWrittenShowsBusy) {
  test::EventRecorder events;
  converse(WipedText("{\"v\":1}\n"), Lang::En, events.proxy(), app::answer_channel().second,
           false, []() -> Result<system::PipeConnection> {
             // As above, the busy line waits in the client's socket while the service end is
             // already closed.
             auto pair = test::socket_pair();
             EXPECT_TRUE(test::send_text(pair.service.get(),
                                         link_pipe::line_text(link_pipe::busy_line())));
             return system::PipeConnection(std::move(pair.client));
           });
  ASSERT_EQ(events.pages().size(), 2u);
  EXPECT_EQ(events.pages()[1]["message"], app::translate(Lang::En, "err.busy"));
}

// Each way the service turns a caller away is told for what it is: where logind does not run it
// takes only root and its own account; a window that runs in no login session of its own account
// (started through su) is told that; a remote login is told it is one.
TEST(Converse, TheServicesRefusalIsToldForWhatItIs) {
  // Each Refused reason maps to its own key; every language's no_login_sessions text then has to
  // mention root, and neither session text may mention SSH.
  struct Case {
    link_pipe::Refused why;
    const char* key;
  };
  for (const Case& c : {Case{link_pipe::Refused::NoLoginSessions, "err.no_login_sessions"},
                        Case{link_pipe::Refused::OutsideSession, "err.outside_session"},
                        Case{link_pipe::Refused::ForSession, "err.access_denied"}}) {
    SCOPED_TRACE(c.key);
    ScriptedService service([&c](int fd, auto& heard) {
      if (hear(fd, heard)) say(fd, link_pipe::access_denied_line(c.why));
    });
    Talk run;
    converse_with(run, service, {});
    ASSERT_THAT(phases(run.pages), testing::ElementsAre("busy", "done"));
    EXPECT_EQ(run.pages[1]["message"], app::translate(Lang::En, c.key));
  }
  for (Lang lang : app::kLangs) {
    SCOPED_TRACE(app::lang_tag(lang));
    EXPECT_THAT(app::translate(lang, "err.no_login_sessions"), testing::HasSubstr("root"));
    for (const char* key : {"err.no_login_sessions", "err.outside_session"}) {
      EXPECT_THAT(app::translate(lang, key), testing::Not(testing::HasSubstr("SSH")));
    }
  }
}

// The test serves the socket itself while service_pid reports another process, so connect has to
// refuse the pipe; the message names the test's own pid and ends in "…", which shows it was cut.
TEST(Converse, PipeServedByAForeignProcessIsRefused) {
  test::TempDir dir;
  auto socket = dir.path() / "service.sock";
  auto listener = platform::listen_local(socket, 4);
  ASSERT_TRUE(listener);
  system::PipeClientSettings settings;
  settings.socket_path = socket;
  // getpid() + 1 only needs to differ from the serving process's pid.
  const pid_t service_pid = ::getpid() + 1;  // the service runs elsewhere; this test serves
  settings.service_pid = [=]() -> Result<pid_t> { return service_pid; };
  settings.start_service = []() -> Result<void> { return {}; };
  settings.connect_limit = 1s;
  test::EventRecorder events;
  converse(WipedText("{\"v\":1}\n"), Lang::En, events.proxy(), app::answer_channel().second, false,
           [&] {
             auto c = system::connect_link_pipe(settings);
             // Taken by mistake, the connection waits for an answer nobody sends: in its own time.
             if (c) test::set_read_deadline(c->fd());
             return c;
           });
  auto pages = events.pages();
  ASSERT_EQ(pages.size(), 2u);
  std::string text = pages[1]["message"];
  EXPECT_THAT(text, testing::StartsWith("It did not work: the link pipe is served by process " +
                                        std::to_string(::getpid())));
  EXPECT_THAT(text, testing::EndsWith("…"));
}

// The tray against the service's own pipe server and window asker: every question and answer
// line must mean the same on both sides.
TEST(Converse, WithTheServicesOwnServerAndAsker) {
  test::TempDir dir;
  link_pipe::ServerSettings server_settings;
  server_settings.socket_path = dir.path() / "service.sock";
  server_settings.request_limit = 5s;
  server_settings.session_limit = 10s;
  server_settings.flush_limit = 1s;
  std::mutex mutex;
  std::vector<std::string> seen;  // what the service understood, in order
  link_pipe::Server server(
      server_settings, [&](link_pipe::LinkRequest r, link_pipe::Conversation& c, bool) -> Json {
        auto* login = std::get_if<link_pipe::LinkRequest::Login>(&r.value);
        if (!login) return link_pipe::done_ok();
        session::WindowAsker asker(std::move(login->password), c);
        std::lock_guard lock(mutex);
        // "-" stands for a missing mode, allow list or name, so a field lost on the way shows up
        // in the expected text.
        seen.push_back(
            login->email + " " + std::string(files::mode_text(login->mode).value_or("-")) + " " +
            (login->allow.empty() ? "-" : login->allow[0]) + " " + login->name.value_or("-"));
        seen.push_back(std::string(asker.ask_secret("password").value().view()));
        seen.push_back(std::string(asker.ask_two_factor(false).value().view()));
        // The answer {"database_id":9} picks the second of the two listed databases, so the asker
        // yields its position 1, not the id.
        seen.push_back(std::to_string(
            asker.choose_database({{7, "Main", "ann@example.com"}, {9, "Lab", std::nullopt}})
                .value()));
        seen.push_back(asker.confirm_replace({std::string(64, 'a'), "office", "pc-1", std::nullopt,
                                              std::nullopt, std::nullopt, true})
                               .value()
                           ? "replace"
                           : "keep");
        Json done = link_pipe::done_ok();
        done["name"] = "office";
        done["service"] = "not_installed";
        (void)link_pipe::write_line(c, done);
        return done;
      });
  std::thread serving([&] { server.serve(); });
  // Waits at most 500 × 10 ms for the socket to accept before the tray connects.
  for (int i = 0; i < 500 && !test::listening(server_settings.socket_path); ++i) {
    std::this_thread::sleep_for(10ms);
  }

  Incoming::EnrolLogin login;
  login.email = "ann@example.com";
  login.password = WipedText("pass word");
  login.name = "office";
  login.mode = files::BindingMode::Gateway;
  login.networks = {"192.168.1.0/24"};
  auto request = login_request(login);
  ASSERT_TRUE(request);
  system::PipeClientSettings client;
  client.socket_path = server_settings.socket_path;
  client.service_pid = []() -> Result<pid_t> { return ::getpid(); };
  client.start_service = []() -> Result<void> { return {}; };
  auto [sender, receiver] = app::answer_channel();
  // As the event loop writes the page's answers.
  for (auto line : {"{\"code\":\"123456\"}\n", "{\"database_id\":9}\n", "{\"replace\":true}\n"}) {
    ASSERT_TRUE(sender.send(WipedText(line)));
  }
  test::EventRecorder events;
  converse(std::move(*request), Lang::En, events.proxy(), std::move(receiver), false,
           [&] { return system::connect_link_pipe(client); });
  // The server is stopped and its thread joined before the checks, so seen is complete and no
  // thread outlives the test.
  server.stop_for_testing();
  serving.join();

  EXPECT_THAT(seen, testing::ElementsAre("ann@example.com gateway 192.168.1.0/24:1-65535/* office",
                                         "pass word", "123456", "1", "replace"));
  EXPECT_THAT(phases(events.pages()), testing::ElementsAre("busy", "ask2fa", "busy", "askDb",
                                                           "busy", "modal", "busy", "done"));
  EXPECT_EQ(events.pages().back()["ok"], true);
}

// The page's view of single service lines.
TEST(AnswerToPage, Outcomes) {
  const Lang en = Lang::En;
  auto page = [&](std::string_view line) { return answer_to_page(en, Json::parse(line), 0); };
  std::string long_error(80, 'e');
  Json restart_failed = page(R"({"type":"done","ok":true,"name":"pc","service":"restart_failed",
                                 "service_error":")" +
                             long_error + "\"}");
  EXPECT_EQ(restart_failed["detail"],
            app::translate_fill(en, "enrol.done.restartFailed", std::string(59, 'e') + "…", ""));
  EXPECT_EQ(page(R"({"type":"done","ok":true,"service":"not_installed"})")["detail"],
            app::translate(en, "enrol.done.noservice"));
  EXPECT_EQ(page(R"({"type":"done","ok":true,"removed":null})")["detail"], "");
  EXPECT_EQ(
      page(R"({"type":"done","ok":false,"error":"no_such_code","message":"gone"})")["message"],
      "It did not work: gone");
  EXPECT_EQ(page(R"({"type":"done"})")["message"], "It did not work: failed");
  EXPECT_EQ(page(R"({"type":"hello"})")["message"], app::translate(en, "err.bad_answer"));
  EXPECT_EQ(page(R"([1,2])")["message"], app::translate(en, "err.bad_answer"));
  EXPECT_TRUE(page(R"({"type":"ask","what":"colour"})").is_null());
}

// A 150-character name is cut to 100, and last_seen_at 7200 s before now reads "2 h ago"; a
// question with no agent, here in Russian, shows "?" for the name and only the offline word.
TEST(AnswerToPage, NameTakenOfAnOfflineAgentSaysWhenItWasLastSeen) {
  uint64_t now = time::unix_now();
  Json q = ask("name_taken");
  q["agent"] = {{"name", std::string(150, 'n')},
                {"hostname", "desk"},
                {"online", false},
                {"last_seen_at", supervisor::utc_text(now - 7200)}};
  Json modal = answer_to_page(Lang::En, q, now);
  EXPECT_EQ(modal["text"], app::translate_fill(Lang::En, "enrol.taken.text", std::string(100, 'n'),
                                               "desk, offline, last seen 2 h ago"));
  Json nameless = answer_to_page(Lang::Ru, ask("name_taken"), now);
  EXPECT_EQ(nameless["text"], app::translate_fill(Lang::Ru, "enrol.taken.text", "?", "не в сети"));
}

struct CodeCase {
  std::string typed;
  std::optional<std::string> normal;
};
class CodeCases : public testing::TestWithParam<CodeCase> {};
TEST_P(CodeCases, Normalised) { EXPECT_EQ(normalise_code(GetParam().typed), GetParam().normal); }
// Normalising lowercases the code, drops spaces, hyphens and the en dash, and regroups the rest in
// fives, e.g. "abcdefghijklmnopqrstuvwxyz" becomes "abcde-fghij-klmno-pqrst-uvwxy-z"; a length of
// 25 or 27, or a 0, 1, 8 or 9, gives nullopt.
INSTANTIATE_TEST_SUITE_P(Codes, CodeCases,
                         testing::Values(CodeCase{" ABCDE-fghij 23456\u20137ab2c-defgh-i ",
                                                  "abcde-fghij-23456-7ab2c-defgh-i"},
                                         CodeCase{"abcdefghijklmnopqrstuvwxyz",
                                                  "abcde-fghij-klmno-pqrst-uvwxy-z"},
                                         CodeCase{"abcdefghijklmnopqrstuvwxy", std::nullopt},
                                         CodeCase{"abcdefghijklmnopqrstuvwxy0", std::nullopt},
                                         CodeCase{"abcdefghijklmnopqrstuvwxy1", std::nullopt},
                                         CodeCase{"abcdefghijklmnopqrstuvwxy8", std::nullopt},
                                         CodeCase{"abcdefghijklmnopqrstuvwxy9", std::nullopt},
                                         CodeCase{"abcdefghijklmnopqrstuvwxyza", std::nullopt}));

// A login with the given email and password and Self mode, leaving every other field at its
// default.
Incoming::EnrolLogin login(std::string email, std::string password) {
  Incoming::EnrolLogin l;
  l.email = std::move(email);
  l.password = WipedText(password);
  l.mode = files::BindingMode::Self;
  return l;
}

// A 320-character email passes after trimming, while 321 characters, an email without "@", and
// "a@b" with an empty password are all refused as err.invalid_credentials.
TEST(Requests, LoginChecksAndShape) {
  std::string at320 = std::string(310, 'a') + "@example.c";
  ASSERT_EQ(at320.size(), 320u);
  EXPECT_TRUE(login_request(login("  " + at320 + " ", "pw")));
  for (auto [email, password] : std::vector<std::pair<std::string, std::string>>{
           {at320 + "m", "pw"}, {"nobody", "pw"}, {"a@b", ""}}) {
    auto refused = login_request(login(email, password));
    ASSERT_FALSE(refused);
    EXPECT_EQ(app::refusal_key(refused.error()), "err.invalid_credentials");
  }
  auto l = login(" ann@example.com ", " pass word ");
  l.name = std::string(150, 'x');
  l.mode = files::BindingMode::Gateway;
  l.networks = {"10.0.0.0/8"};
  l.force = true;
  auto line = login_request(l);
  ASSERT_TRUE(line);
  ASSERT_TRUE(line->view().ends_with("\n"));
  // The email is trimmed but the password is kept with its spaces, the name is cut to 100
  // characters, and force and the allow list are included.
  EXPECT_EQ(Json::parse(line->view()), Json::parse(R"({"v":1,"method":"login",
      "email":"ann@example.com","password":" pass word ","mode":"gateway","force":true,
      "allow":["10.0.0.0/8:1-65535/*"],"name":")" + std::string(100, 'x') +
                                                   "\"}"));
  // A network that does not parse gives err.allow_required; in Self mode the allow list is left
  // out, and so is a name that is only spaces.
  l.networks = {"192.168.1.0/+24"};
  EXPECT_EQ(app::refusal_key(login_request(l).error()), "err.allow_required");
  l.mode = files::BindingMode::Self;
  l.name = "   ";
  Json self = Json::parse(login_request(l)->view());
  EXPECT_FALSE(self.contains("allow"));
  EXPECT_FALSE(self.contains("name"));
}

// A code request carries the normalised code; a short code and a 63-character id are refused; a
// provider request trims its name and gets its code and verifier only when line() is called; a
// provider written "GitHub" instead of "github" is refused as err.bad_answer.
TEST(Requests, CodeRemoveAndProvider) {
  EXPECT_EQ(Json::parse(code_request("abcdefghijklmnopqrstuvwxyz", false)->view()),
            Json::parse(R"({"v":1,"method":"code","code":"abcde-fghij-klmno-pqrst-uvwxy-z",
                            "force":false})"));
  EXPECT_EQ(app::refusal_key(code_request("short", false).error()), "link.code.bad");
  EXPECT_EQ(app::refusal_key(remove_request(std::string(63, 'a')).error()), "err.not_found");
  Incoming::EnrolProvider p{"github", "  lab ", files::BindingMode::Self, {}, false};
  auto prepared = provider_request(p);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(Json::parse(prepared->line("the-code", "the-verifier").view()),
            Json::parse(R"({"v":1,"method":"provider","code":"the-code",
                            "verifier":"the-verifier","mode":"self","force":false,
                            "name":"lab"})"));
  p.provider = "GitHub";
  EXPECT_EQ(app::refusal_key(provider_request(p).error()), "err.bad_answer");
}

// Building a login request and letting it go out of scope must produce exactly two zeroed releases
// of the password's length: the login's copy and the one held by the JSON value.
TEST(Requests, SecretsLeaveNoUnwipedCopy) {
  const std::string password = "correct horse battery staple";
  detail::set_release_probe_for_testing(&record_release);
  size_t before = zeroed_releases(password.size());
  {
    auto l = login("ann@example.com", password);
    auto line = login_request(l);
    ASSERT_TRUE(line);
  }
  detail::set_release_probe_for_testing(nullptr);
  // The page's own copy and the one the JSON value held both went through wiped memory.
  EXPECT_EQ(zeroed_releases(password.size()) - before, 2u);
}

}  // namespace
}  // namespace zodazador::ipc
