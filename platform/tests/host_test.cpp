/*
 * Checks that host_name gives the system's host name with its UTF-8 repaired, or unknown when
 * there is none, and that os_word is linux.
 */
#include "platform/src/host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/src/text.hpp"

namespace zodazador::platform {
namespace {

TEST(HostTest, HostNameIsTheSystemsOrUnknown) {
  char buf[256] = {};
  std::string expected = (gethostname(buf, sizeof buf - 1) == 0 && buf[0]) ? buf : "unknown";
  std::string name = host_name();
  EXPECT_EQ(name, utf8::repair(expected));
  EXPECT_TRUE(utf8::is_valid(name));
}

TEST(HostTest, OsWordIsLinux) { EXPECT_EQ(os_word(), "linux"); }

}  // namespace
}  // namespace zodazador::platform
