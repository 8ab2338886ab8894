// One agent per state directory: the lock an agent holds while it runs, and what everyone else
// learns from it.

#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include "agent/src/files/agent_lock.hpp"
#include "agent/tests/files_fixture.hpp"
#include "testing/support/child.hpp"

namespace zodazador::files {
namespace {

using ::testing::HasSubstr;

class AgentLockTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    std::filesystem::create_directories(state.dir);
  }
  std::string refusal(std::string_view who) {
    return "another agent already serves " + state.dir.string() + ": " + std::string(who);
  }
};

TEST_F(AgentLockTest, ASecondAgentIsRefusedNamingTheFirst) {
  EXPECT_FALSE(running_agent(state.dir));
  {
    auto first = hold_agent_lock(state.dir, AgentRole::Service);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(running_agent(state.dir), (RunningAgent{getpid(), AgentRole::Service}));
    // Only root and the service's group may open it: whoever could would hold it.
    EXPECT_EQ(mode_of(state.dir / kAgentLockFile) & 07, 0u);

    auto second = hold_agent_lock(state.dir, AgentRole::Foreground);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              refusal("the service (process " + std::to_string(getpid()) + ")"));
  }
  // Released, it takes its record along, and the next agent is let in.
  EXPECT_FALSE(running_agent(state.dir));
  auto next = hold_agent_lock(state.dir, AgentRole::Foreground);
  ASSERT_TRUE(next) << next.error().to_string();
  EXPECT_EQ(running_agent(state.dir), (RunningAgent{getpid(), AgentRole::Foreground}));
}

// What a crash leaves: the kernel frees the lock, and the record names a process that has ended.
TEST_F(AgentLockTest, AKilledAgentIsNoLongerRunning) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  test::Forked child([&] {
    auto held = hold_agent_lock(state.dir, AgentRole::Foreground);
    char c = held ? 1 : 0;
    [[maybe_unused]] ssize_t n = write(ready[1], &c, 1);
    pause();
    return 0;
  });
  ASSERT_TRUE(child.started());
  close(ready[1]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  close(ready[0]);
  ASSERT_EQ(held, 1);
  EXPECT_EQ(running_agent(state.dir), (RunningAgent{child.pid(), AgentRole::Foreground}));
  auto refused = hold_agent_lock(state.dir, AgentRole::Service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            refusal("a foreground `run` (process " + std::to_string(child.pid()) + ")"));

  ASSERT_NE(child.end(SIGKILL), -1);
  EXPECT_TRUE(std::filesystem::exists(state.dir / kAgentRecordFile));
  EXPECT_FALSE(running_agent(state.dir));
  EXPECT_TRUE(hold_agent_lock(state.dir, AgentRole::Service));
}

// A record whose process id names a process of another start time: the id was given again.
TEST_F(AgentLockTest, ARecordOfAnIdGivenAgainIsNoRunningAgent) {
  test::put_file(state.dir / kAgentRecordFile, std::to_string(getpid()) + " 1 service\n");
  EXPECT_FALSE(running_agent(state.dir));
}

TEST_F(AgentLockTest, AStateDirectoryThatCannotBeLockedIsNamed) {
  auto r = hold_agent_lock(state.dir / "missing", AgentRole::Foreground);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), HasSubstr("serve " + (state.dir / "missing").string() +
                                               ": open " +
                                               (state.dir / "missing" / "agent.lock").string()));
}

}  // namespace
}  // namespace zodazador::files
