#pragma once
// The tray's one image: the program's 32-pixel artwork, recoloured for the links' state and, for
// every state but "connected", marked with a small badge in the bottom-right corner.

#include <cstdint>

#include "tray/src/core/app/desktop.hpp"
#include "tray/src/core/app/icon_state.hpp"

namespace zodazador::icon {

// The image for `state`, computed anew on each call. A value above ServiceBroken is drawn as
// ServiceBroken.
app::IconPixels state_image(app::IconState state);

// The artwork as stored, decoded. A program whose artwork does not decode stops here: that is a
// build fault, never a run-time condition.
app::IconPixels artwork();

// The distance from p to the segment a-b (to a itself when a and b coincide).
float segment_distance(float px, float py, float ax, float ay, float bx, float by);

}  // namespace zodazador::icon
