// --synctest: one process, no network. The other player is a script whose
// inputs arrive a few ticks late, and every tick the match goes back 8
// ticks and runs them again, which must change nothing.
#pragma once

#include "options.h"
#include "window.h"

namespace duel {

int run_synctest(window& w, const options& o);

}  // namespace duel
