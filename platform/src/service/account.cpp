/*
 * Looks the name up in the password database and runs useradd only when no entry is returned,
 * which includes a failed lookup. A nonzero exit from useradd becomes an error carrying its
 * trimmed standard error.
 */
#include "platform/src/service/account.hpp"

#include <pwd.h>

#include "base/src/text.hpp"
#include "platform/src/process.hpp"

namespace zodazador::platform::service {

Result<void> ensure_service_account(const std::string& name, const std::string& home) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) return {};
  std::string ctx = "create the service account " + name;
  ZZ_TRY_CTX(ToolOutput out,
             run_tool({"useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                       home, "--shell", "/usr/sbin/nologin", "--", name}),
             ctx);
  if (out.exit_code != 0) {
    return fail(Error(std::string(text::trim(utf8::repair(out.err)))).context(ctx));
  }
  return {};
}

}  // namespace zodazador::platform::service
