/*
 * Checks start_tool, which runs an argument vector and waits up to a patience. If the program ends
 * in time its exit code comes back, if it is still running the result is nullopt, and if it cannot
 * be started or the vector is empty the result is an error.
 */
#include "platform/src/process.hpp"

#include <gtest/gtest.h>

namespace zodazador::platform {
namespace {

using namespace std::chrono_literals;

TEST(StartTool, ExitCodeWithinPatience) {
  auto ok = start_tool({"true"}, 5s);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(*ok, std::optional<int>(0));
  auto bad = start_tool({"sh", "-c", "exit 3"}, 5s);
  ASSERT_TRUE(bad) << bad.error().to_string();
  EXPECT_EQ(*bad, std::optional<int>(3));
}

TEST(StartTool, StillRunningIsLeftToRun) {
  auto start = std::chrono::steady_clock::now();
  auto running = start_tool({"sleep", "3"}, 50ms);
  ASSERT_TRUE(running) << running.error().to_string();
  EXPECT_EQ(*running, std::nullopt);
  // Under 2 s shows the call came back after its 50 ms patience instead of waiting out sleep's 3
  // s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(StartTool, MissingProgramIsAnError) {
  auto missing = start_tool({"/nonexistent/opener"}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().outermost(), "run /nonexistent/opener");
  EXPECT_FALSE(start_tool({}, 1s));
}

}  // namespace
}  // namespace zodazador::platform
