// Who may use the link pipe: the callers the service meets, against a stand-in for logind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/src/link_pipe/admission.hpp"

namespace zodazador::link_pipe {
namespace {

constexpr uid_t kService = 998;
constexpr uid_t kPerson = 1000;

struct Caller {
  std::string who;
  platform::PeerCredentials peer;
  bool logind_runs = true;
  // What logind says of the caller's process: a session, none, or a failure.
  Result<std::optional<platform::LoginSession>> session = std::optional<platform::LoginSession>();
  bool admitted = false;
  std::string reason;
  // Refused as a process in no login session of its own account (told so, not as a remote one).
  bool outside = false;
};

std::optional<platform::LoginSession> session(uid_t uid, bool remote, std::string cls = "user") {
  return platform::LoginSession{"7", uid, remote, std::move(cls)};
}

TEST(LinkPipeAdmission, CallersTable) {
  const platform::PeerCredentials person{4242, kPerson, kPerson};
  const std::vector<Caller> callers = {
      {"root, in no session", {4242, 0, 0}, true, session(kPerson, true), true, "root"},
      {"root where logind does not run", {4242, 0, 0}, false, {}, true, "root"},
      {"the service account", {4242, kService, kService}, true, {}, true, "the service account"},
      {"the service account where logind does not run",
       {4242, kService, kService},
       false,
       {},
       true,
       "the service account"},
      {"a person at the computer", person, true, session(kPerson, false), true,
       "local login session 7"},
      {"the same person over SSH", person, true, session(kPerson, true), false,
       "in remote login session 7"},
      {"a process in no session (a web server's account)",
       person,
       true,
       {},
       false,
       "not in a login session",
       true},
      {"a process in the login screen's session", person, true, session(kPerson, false, "greeter"),
       false, "in login session 7 of class greeter", true},
      // `su` and `setpriv` keep the session of the account they were run from.
      {"a process in another user's local session", person, true, session(1001, false), false,
       "in login session 7 of another user (1001)", true},
      {"a person at the computer where logind does not run", person, false, session(kPerson, false),
       false, "no login sessions are kept here (logind does not run)"},
      {"logind cannot tell", person, true, fail("read the class of login session 7"), false,
       "read the class of login session 7"},
      {"a process the kernel could not name",
       {0, kPerson, kPerson},
       true,
       session(kPerson, false),
       false,
       "the connecting process is not visible"},
  };
  for (const Caller& c : callers) {
    int asked = 0;
    Admission admission;
    admission.always = {kService};
    admission.logind_runs = [&] { return c.logind_runs; };
    admission.session_of = [&](const platform::PeerCredentials& peer) {
      ++asked;
      EXPECT_EQ(peer.pid, c.peer.pid) << c.who;
      return c.session;
    };
    Verdict v = judge(c.peer, admission);
    EXPECT_EQ(v.admitted, c.admitted) << c.who;
    EXPECT_EQ(v.reason, c.reason) << c.who;
    // Only a refusal for want of sessions is told as one: the caller learns why.
    EXPECT_EQ(v.no_login_sessions, !c.admitted && !c.logind_runs) << c.who;
    EXPECT_EQ(v.outside_session, c.outside) << c.who;
    // Root and the service account need no session; nothing is asked where logind does not run.
    if (c.peer.uid == 0 || c.peer.uid == kService || !c.logind_runs) {
      EXPECT_EQ(asked, 0) << c.who;
    }
  }
}

TEST(LinkPipeAdmission, TheMachinesRuleAlwaysTakesRootAndThisProcesssAccount) {
  Admission a = system_admission();
  EXPECT_TRUE(judge({::getpid(), 0, 0}, a).admitted);
  EXPECT_TRUE(judge({::getpid(), ::geteuid(), ::getegid()}, a).admitted);
}

}  // namespace
}  // namespace zodazador::link_pipe
