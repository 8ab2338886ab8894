/*
 * Tests that PageChannel holds scripts for the page until flush_on_ready and then hands each to
 * the callback given at construction. They also check that push_view sends a view only when the
 * page is ready and the view differs from the last one known, with the boot view counting as the
 * first.
 */
#include "tray/src/app/page_channel.hpp"

#include <gtest/gtest.h>

#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::app {
namespace {

using Json = nlohmann::json;

struct Recorder {
  std::vector<std::string> scripts;
  // Every delivered script lands in scripts, so the tests compare exact strings and their order.
  PageChannel channel{[this](const std::string& s) { scripts.push_back(s); }};
};

TEST(PageChannel, KeepsMessagesUntilReadyThenSendsThemInOrder) {
  Recorder r;
  r.channel.post_to_page(ipc::out::enrol_busy("one", false));
  r.channel.post_to_page(ipc::out::refit());
  EXPECT_TRUE(r.scripts.empty());
  r.channel.flush_on_ready();
  r.channel.post_to_page(ipc::out::hidden());
  ASSERT_EQ(r.scripts.size(), 3u);
  EXPECT_EQ(r.scripts[0], ipc::delivery_script(ipc::out::enrol_busy("one", false)));
  EXPECT_EQ(r.scripts[1], ipc::delivery_script(ipc::out::refit()));
  EXPECT_EQ(r.scripts[2], ipc::delivery_script(ipc::out::hidden()));
}

TEST(PageChannel, PushesAViewOnlyWhenReadyAndChanged) {
  Recorder r;
  r.channel.set_boot_view(Json{{"state", "offline"}, {"name", "a"}});
  EXPECT_FALSE(r.channel.push_view(Json{{"state", "connected"}}));  // not ready: nothing, no change
  r.channel.flush_on_ready();
  // nlohmann's default object keeps its keys sorted, so key order does not matter and this equals
  // the boot view, which sends nothing. The connected view pushed before ready did not replace it.
  EXPECT_FALSE(r.channel.push_view(Json{{"name", "a"}, {"state", "offline"}}));  // the boot view
  EXPECT_TRUE(r.channel.push_view(Json{{"state", "connected"}}));
  EXPECT_FALSE(r.channel.push_view(Json{{"state", "connected"}}));
  ASSERT_EQ(r.scripts.size(), 1u);
  EXPECT_EQ(r.scripts[0], ipc::delivery_script(ipc::out::view(Json{{"state", "connected"}})));
}

}  // namespace
}  // namespace zodazador::app
