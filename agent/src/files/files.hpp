#pragma once
// The agent's state on disk: the protected state directory, atomic writes and markers, binding
// folders with their key, state and status files.

#include "agent/src/files/atomic.hpp"
#include "agent/src/files/bindings.hpp"
#include "agent/src/files/markers.hpp"
#include "agent/src/files/state.hpp"
#include "agent/src/files/state_dir.hpp"
#include "agent/src/files/status.hpp"
