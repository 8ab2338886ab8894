// The window's texts about the service and the permission prompt say what happens on this system,
// in every language.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray/src/core/app/translations.hpp"

namespace zodazador::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(LinuxTexts, ServiceAndPermissionTextsNameNoOtherSystem) {
  for (Lang lang : kLangs) {
    for (const char* key : {"svc.service", "svc.auto", "link.remove.uac"}) {
      SCOPED_TRACE(key);
      EXPECT_THAT(translate(lang, key), Not(HasSubstr("Windows")));
    }
  }
  EXPECT_EQ(translate(Lang::En, "svc.service"), "Runs as a system service");
  EXPECT_EQ(translate(Lang::En, "svc.auto"), "Starts automatically with the system");
  EXPECT_EQ(translate(Lang::En, "link.remove.uac"),
            "The system asks for an administrator's password first.");
}

}  // namespace
}  // namespace zodazador::app
