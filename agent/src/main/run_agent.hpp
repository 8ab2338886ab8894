#pragma once
// Where `run` and the service hand over to the agent's run loop.

#include "agent/src/main/commands.hpp"

namespace zodazador::main {

// Runs the run loop on a multi-threaded runtime until it is stopped (Ctrl+C for the console,
// SIGTERM for the service) and tells how it ended.
Result<AgentRunOutcome> run_agent(const AgentRun& run);

}  // namespace zodazador::main
