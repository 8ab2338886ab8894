#include "agent/src/main/run_agent.hpp"

namespace zodazador::main {

Result<AgentRunOutcome> run_agent(const AgentRun&) {
  return fail("the agent's run loop is not built yet");
}

}  // namespace zodazador::main
