// The replay viewer: a recording played back with its players in their
// colours, its progress, pause, speeds and a step of one tick.
#pragma once

#include "replay.h"
#include "window.h"

namespace duel {

int run_viewer(window& w, const replay& r);

// The speeds keys 1 to 4 choose.
inline constexpr double viewer_speeds[4] = {0.5, 1, 2, 4};

}  // namespace duel
