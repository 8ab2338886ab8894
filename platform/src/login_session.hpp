#pragma once
// The login sessions that systemd-logind keeps: which one a process belongs to, and whether it is
// a person at this computer or a login from elsewhere. The link pipe lets other accounts in by
// this.

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/src/error.hpp"

namespace zodazador::platform {

struct LoginSession {
  std::string id;
  uid_t uid = 0;        // whose session it is
  bool remote = false;  // a login from another host (SSH, a remote desktop that says so)
  // "user" for a person's login; "greeter", "lock-screen", "background" and others for the rest.
  std::string session_class;
};

// Whether systemd-logind keeps this machine's sessions: systemd runs as init and logind's runtime
// folder is there. Where it does not, a process's session cannot be told.
bool logind_runs();

// The session process `pid` belongs to; none when it belongs to no session (a system service, a
// process started outside any login). Failures carry the system's error.
Result<std::optional<LoginSession>> login_session_of(pid_t pid);

}  // namespace zodazador::platform
