#include "agent/src/link_pipe/admission.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/src/fs/accounts.hpp"
#include "platform/src/ids.hpp"

namespace zodazador::link_pipe {

Admission system_admission() {
  Admission a;
  for (uint32_t uid : platform::fs::accounts().trusted) a.always.push_back(uid);
  a.always.push_back(platform::effective_uid());
  a.logind_runs = platform::logind_runs;
  a.session_of = [](const platform::PeerCredentials& peer) {
    return platform::login_session_of(peer.pid);
  };
  return a;
}

Verdict judge(const platform::PeerCredentials& peer, const Admission& a) {
  if (peer.uid == 0) return {true, "root"};
  if (std::ranges::find(a.always, peer.uid) != a.always.end()) {
    return {true, "the service account"};
  }
  if (!a.logind_runs()) {
    return {false, "no login sessions are kept here (logind does not run)", true};
  }
  // Pid 0 is a process the kernel could not name here, and sd-login would take it for this one.
  if (peer.pid <= 0) return {false, "the connecting process is not visible"};
  auto found = a.session_of(peer);
  if (!found) return {false, found.error().to_string()};
  if (!*found) return {false, "not in a login session", false, true};
  const platform::LoginSession& s = **found;
  // The session must be the caller's own: a process id that went and came back under another
  // account's login is not taken for that login.
  if (s.uid != peer.uid) {
    return {false, fmt::format("in login session {} of another user ({})", s.id, s.uid), false,
            true};
  }
  if (s.remote) return {false, fmt::format("in remote login session {}", s.id)};
  if (s.session_class != "user") {
    return {false, fmt::format("in login session {} of class {}", s.id, s.session_class), false,
            true};
  }
  return {true, fmt::format("local login session {}", s.id)};
}

}  // namespace zodazador::link_pipe
