// Whom the state directory's checks trust.

#include "platform/src/fs/accounts.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "testing/support/child.hpp"

namespace zodazador::platform::fs {
namespace {

TEST(Accounts, ProcessWithoutRootOwnsAndTrustsItsOwnEntries) {
  if (geteuid() != 0) GTEST_SKIP() << "becomes another user: root only";
  // The identity change happens in a forked child so the test process stays root, and alarm ends
  // the child after ten seconds if it hangs.
  test::Forked child([] {
    alarm(10);
    gid_t nobody = 65534;
    // Groups are set first and the user id last, since after setuid the child could no longer
    // change its groups; exit code 2 marks a failed drop.
    if (setgroups(1, &nobody) != 0 || setgid(nobody) != 0 || setuid(65534) != 0) return 2;
    Accounts a = accounts();
    bool self = std::count(a.trusted.begin(), a.trusted.end(), 65534u) == 1;
    bool root = std::count(a.trusted.begin(), a.trusted.end(), 0u) == 1;
    // Besides itself and root, the list may hold one more id, but no more.
    return a.owner == 65534 && self && root && a.trusted.size() <= 3 ? 0 : 1;
  });
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Accounts, RootTrustsRootAndTheServiceAccountOnly) {
  // Names that resolve to no account leave root as the owner and the only trusted id.
  Accounts a = lookup_accounts("zz-no-such-user", "zz-no-such-group");
  EXPECT_EQ(a.owner, 0u);
  EXPECT_EQ(a.trusted, std::vector<uint32_t>{0});
}

}  // namespace
}  // namespace zodazador::platform::fs
