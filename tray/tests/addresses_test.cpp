// What the tray shows and opens of the built-in addresses comes from the build's one setting.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/src/built_in_addresses.hpp"
#include "tray/src/app/menu.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/update/check.hpp"

namespace zodazador::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// For every language, both portal texts must contain the built-in portal host and no unfilled
// "{portal}" placeholder; SCOPED_TRACE names the failing key.
TEST(BuiltInAddresses, TextsNameTheBuiltInPortal) {
  for (Lang lang : kLangs) {
    for (const char* key : {"err.email_not_verified", "svc.updates.failed"}) {
      SCOPED_TRACE(key);
      std::string text = translate(lang, key);
      EXPECT_THAT(text, HasSubstr(std::string(built_in::kPortalHost)));
      EXPECT_THAT(text, Not(HasSubstr("{portal}")));
    }
  }
}

// The trailing "/" makes a host that merely begins with the same letters fail, so the feed and
// every download page must really sit below the portal and site addresses.
TEST(BuiltInAddresses, FeedAndDownloadPageHangBelowThem) {
  EXPECT_THAT(update::builtin_feed(), StartsWith(std::string(built_in::kPortalUrl) + "/"));
  for (Lang lang : kLangs) {
    EXPECT_THAT(download_url(lang), StartsWith(std::string(built_in::kSiteUrl) + "/"));
  }
}

}  // namespace
}  // namespace zodazador::app
