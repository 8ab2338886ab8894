#pragma once
// The tray's one image: the program's 32-pixel artwork, recoloured for the links' state and, for
// every state but "connected", marked with a small badge in the bottom-right corner.

#include <cstdint>

#include "tray/src/app/desktop.hpp"

namespace zodazador::icon {

// 0 connected, 1 connecting, 2 offline, 3 not linked, 4 revoked (the link states' numbers),
// 5 the service needs attention. Larger values are drawn as 5.
using IconState = uint8_t;

// The image for `state`, computed anew on each call.
app::IconPixels state_image(IconState state);

// The artwork as stored, decoded. A program whose artwork does not decode stops here: that is a
// build fault, never a run-time condition.
app::IconPixels artwork();

// The distance from p to the segment a-b (to a itself when a and b coincide).
float segment_distance(float px, float py, float ax, float ay, float bx, float by);

}  // namespace zodazador::icon
