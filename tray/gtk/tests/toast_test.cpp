// Toasts as the notification service receives them (under tests/under-display).

#include "tray/gtk/toast.hpp"

#include <gtest/gtest.h>

#include "tray/gtk/tests/bus.hpp"

namespace zodazador::test {
namespace {

using namespace std::chrono_literals;

// The service reads a body as markup: a tunnel's user or target written by someone else must
// arrive as the text it is.
TEST(Toast, BodyTextIsNeverMarkup) {
  NotificationServer server;
  if (!server.owned()) GTEST_SKIP() << "a notification service already runs on this bus";
  app::toast("ZODAZador", "<b>eve</b> & co connected to <a href=\"x\">10.0.0.5</a>");
  auto shown = server.wait_for(1, 5s);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body,
            "&lt;b&gt;eve&lt;/b&gt; &amp; co connected to &lt;a href=&quot;x&quot;&gt;10.0.0.5"
            "&lt;/a&gt;");
  EXPECT_EQ(shown[0].summary, "ZODAZador");
}

}  // namespace
}  // namespace zodazador::test
