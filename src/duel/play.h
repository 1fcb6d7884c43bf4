// A networked run in the window: frames drawn at their own pace on this
// thread; on another, the network read as datagrams arrive and the ticks
// run on the tick clock, each tick's input sent as soon as it is taken.
#pragma once

#include "connection.h"
#include "window.h"

namespace duel {

// The exit status: 0, or 1 when --exit-on-desync ended it.
int run_play(window& w, connection& c, recording& rec);

// The words of a match: scores, the countdown, points and crashes of the
// last moment, the end of a match and who is ready. `me` is -1 for a
// replay (players named host and joining player).
void match_lines(const match& m, int me, std::vector<std::string>& out);

}  // namespace duel
