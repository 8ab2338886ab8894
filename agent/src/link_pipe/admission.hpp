#pragma once
// Who may talk to the service on the link pipe: root and the service's own account always;
// another account only from a person's login at this computer, as systemd-logind tells it (the
// session of the connecting process, not remote, of class "user", and that account's own).
// Everyone else, a system service's account, an SSH login or a process outside any login, is
// refused; so is every other account where logind does not run.
//
// The socket file lets every account connect, since file modes know accounts but not logins
// (the same account may be at the computer and in over SSH at once): the server judges each
// peer after the connect and tells a refused one so in a final line of its own, which the
// client turns into its typed refusal.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/local_socket.hpp"
#include "platform/src/login_session.hpp"

namespace zodazador::link_pipe {

struct Admission {
  // Always let in: root and the service's account.
  std::vector<uid_t> always;
  // Whether logind keeps the sessions here.
  std::function<bool()> logind_runs;
  // The login session of the connecting process (platform::login_session_of its pid).
  std::function<Result<std::optional<platform::LoginSession>>(const platform::PeerCredentials&)>
      session_of;
};

// The machine's: root, the service account and this process's own, logind through sd-login.
Admission system_admission();

struct Verdict {
  bool admitted = false;
  std::string reason;  // for the log: who was let in, or why not
  // Refused because no login sessions are kept here: the caller is told so.
  bool no_login_sessions = false;
  // Refused as a process in no login session of its own account (none at all, another
  // account's, as under su or setpriv, or one that is no person's): told so, not taken for a
  // remote login.
  bool outside_session = false;
};

Verdict judge(const platform::PeerCredentials& peer, const Admission& admission);

}  // namespace zodazador::link_pipe
