#include "tunnel/src/agent/settings.hpp"

#include <gtest/gtest.h>

namespace zodazador::agent {
namespace {

using namespace std::chrono_literals;

TEST(AgentSettings, BuiltWithTheFixedLimitsAndASharedLiveFlag) {
  auto table = tunnels::new_table();
  auto s = make_agent_settings({}, BindingMode::Self, true, table, {});
  EXPECT_EQ(s->pass_deadline, 10s);
  EXPECT_EQ(s->hp_idle_limit, 30s);
  EXPECT_EQ(s->hp_start_limit, 120s);
  EXPECT_EQ(s->resolve_permits->capacity(), 32u);
  EXPECT_EQ(s->tunnels, table);
  EXPECT_EQ(s->session_streams->entries(), 0u);
  // The endpoint handle swaps the same flag the stream tasks read.
  auto handle_side = s->hp_over_relay;
  EXPECT_TRUE(handle_side->exchange(false));
  EXPECT_FALSE(s->hp_over_relay->load());
}

TEST(SessionStreams, At128StreamsPerPassAndIdleEntriesDropped) {
  PermitsByKey streams(kSessionPassStreams);
  std::vector<async::Semaphore::Permit> held;
  for (int i = 0; i < 128; ++i) {
    auto permit = streams.try_take("jti-a");
    ASSERT_TRUE(permit) << i;
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(streams.try_take("jti-a")) << "the 129th stream of one pass";
  auto other = streams.try_take("jti-b");
  EXPECT_TRUE(other) << "another pass has its own 128";

  held.pop_back();  // one stream ends
  auto again = streams.try_take("jti-a");
  EXPECT_TRUE(again);

  // A pass whose streams have all ended loses its entry at the next lookup.
  other.reset();
  EXPECT_EQ(streams.entries(), 2u);
  auto third = streams.try_take("jti-c");
  EXPECT_EQ(streams.entries(), 2u);  // jti-b dropped, jti-c added
}

}  // namespace
}  // namespace zodazador::agent
