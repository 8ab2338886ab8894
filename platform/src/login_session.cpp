#include "platform/src/login_session.hpp"

#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::platform {
namespace {

struct FreeText {
  void operator()(char* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeText>;

std::unexpected<Error> sd_fail(int negative_errno, std::string_view what) {
  return std::unexpected(fs::os_error(-negative_errno).context(std::string(what)));
}

}  // namespace

bool logind_runs() {
  // The seats folder alone can be a leftover of a package install on a machine that never booted
  // systemd; systemd's runtime folder exists only while it runs as init.
  return ::sd_booted() > 0 && ::access("/run/systemd/seats/", F_OK) == 0;
}

Result<std::optional<LoginSession>> login_session_of(pid_t pid) {
  char* raw = nullptr;
  int r = ::sd_pid_get_session(pid, &raw);
  Text id(raw);
  // No session: the process runs outside any login (ENODATA), or its cgroup says none (ENXIO).
  if (r == -ENODATA || r == -ENXIO) return std::optional<LoginSession>();
  if (r < 0) return sd_fail(r, "find the login session of the process");
  LoginSession s;
  s.id = id.get();
  if (r = ::sd_session_get_uid(id.get(), &s.uid); r < 0) {
    return sd_fail(r, "read the user of login session " + s.id);
  }
  r = ::sd_session_is_remote(id.get());
  if (r < 0) return sd_fail(r, "read whether login session " + s.id + " is remote");
  s.remote = r > 0;
  char* cls = nullptr;
  r = ::sd_session_get_class(id.get(), &cls);
  Text owned(cls);
  if (r < 0) return sd_fail(r, "read the class of login session " + s.id);
  s.session_class = owned.get();
  return std::optional<LoginSession>(std::move(s));
}

}  // namespace zodazador::platform
