// The addresses a build carries: scheme and host only, and under .invalid unless the build chose
// them, so a build nobody configured reaches nobody.

#include "base/src/built_in_addresses.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace zodazador::built_in {
namespace {

std::string host_of(std::string_view url) {
  url.remove_prefix(std::string_view("https://").size());
  return std::string(url.substr(0, url.find(':')));
}

TEST(BuiltInAddresses, AreHttpsHostsWithoutAPath) {
  for (std::string_view url : {kPortalUrl, kSiteUrl}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(url.starts_with("https://"));
    EXPECT_EQ(url.find('/', 8), std::string_view::npos);
    EXPECT_FALSE(host_of(url).empty());
  }
  EXPECT_EQ(kPortalHost, host_of(kPortalUrl));
}

TEST(BuiltInAddresses, AnUnconfiguredBuildReachesNobody) {
  if (kAddressesChosen) GTEST_SKIP() << "this build chose its addresses";
  for (std::string_view url : {kPortalUrl, kSiteUrl}) {
    EXPECT_THAT(host_of(url), ::testing::EndsWith(".invalid")) << url;
  }
}

}  // namespace
}  // namespace zodazador::built_in
