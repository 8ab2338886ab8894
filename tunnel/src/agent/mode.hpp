#pragma once
// A binding's mode, as the endpoint serves it: Self reaches this computer alone, Gateway also the
// networks of the allow-list. The texts the mode travels as outside the agent are the agent's
// business (agent/src/files/mode.hpp).

#include <cstdint>

namespace zodazador::agent {

enum class BindingMode : uint8_t { Self, Gateway };

}  // namespace zodazador::agent
