#include "platform/src/fs/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/src/mutex.hpp"

namespace zodazador::platform::fs {
namespace {

std::optional<uint32_t> user_id(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->pw_uid;
}

std::optional<uint32_t> group_id(const std::string& name) {
  group gr{};
  group* found = nullptr;
  std::string buf(16384, '\0');
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return found->gr_gid;
}

Mutex mu;
std::optional<Accounts> system_accounts ZZ_GUARDED_BY(mu);
std::optional<Accounts> test_accounts ZZ_GUARDED_BY(mu);

}  // namespace

Accounts lookup_accounts(std::string_view user, std::string_view group) {
  Accounts a;
  a.owner = 0;
  a.group = group_id(std::string(group)).value_or(0);
  a.trusted.push_back(0);
  if (auto uid = user_id(std::string(user)); uid && *uid != 0) a.trusted.push_back(*uid);
  return a;
}

Accounts accounts() {
  MutexLock lock(mu);
  if (test_accounts) return *test_accounts;
  if (!system_accounts) system_accounts = lookup_accounts(kServiceAccount, kServiceAccount);
  Accounts a = *system_accounts;
  // Without root a process cannot give an entry to another owner, and it is only ever handed a
  // state directory of its own user's (ZODAZADOR_STATE_DIR is ignored by elevated processes):
  // it keeps and trusts its own entries. It still trusts no other ordinary account.
  uid_t self = geteuid();
  if (self != 0) {
    a.owner = self;
    if (std::find(a.trusted.begin(), a.trusted.end(), self) == a.trusted.end()) {
      a.trusted.push_back(self);
    }
  }
  return a;
}

void set_accounts_for_testing(std::optional<Accounts> a) {
  MutexLock lock(mu);
  test_accounts = std::move(a);
}

}  // namespace zodazador::platform::fs
