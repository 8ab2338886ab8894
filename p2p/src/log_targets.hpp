#pragma once
// The log targets of this layer's network reports, for a host that filters them: reaching the
// relays (a failure is reported at every back-off) and discovering the public address through
// them. Every other line of the layer has the target "zodazador::p2p".

#include <array>
#include <string_view>

namespace zodazador::p2p {

inline constexpr std::string_view kRelayLogTarget = "zodazador::p2p::relay";
inline constexpr std::string_view kDiscoveryLogTarget = "zodazador::p2p::discovery";
inline constexpr std::array<std::string_view, 2> kNetReportTargets = {kRelayLogTarget,
                                                                      kDiscoveryLogTarget};

}  // namespace zodazador::p2p
