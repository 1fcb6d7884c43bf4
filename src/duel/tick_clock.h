// Fixed ticks of 1/60 s from a clock of seconds, for every loop that runs
// the match: the ticks the time since the last reading makes due, with a
// bound on what may be owed, so that after a stall the ticks catch up in a
// few steps rather than all at once.
#pragma once

#include <algorithm>
#include <cstdint>

#include "match.h"

namespace duel {

class tick_clock {
public:
    static constexpr double max_owed = 8;

    explicit tick_clock(double now_s) : last_s_(now_s) {}

    // Counts the time since the last reading, at `rate` ticks per tick of
    // 1/60 s (below 1 while this side should let the other catch up).
    void read(double now_s, double rate = 1)
    {
        const double added = std::min(max_owed, std::max(0.0, now_s - last_s_) * ticks_per_second * rate);
        last_s_ = now_s;
        owed_ = std::min(max_owed, owed_ + added);
        called_ += added;
    }
    // Takes one tick that is due; false when none is.
    bool take()
    {
        if (owed_ < 1)
            return false;
        owed_ -= 1;
        return true;
    }
    // Seconds from the last reading until the next tick is due (0: one is).
    double until_next() const { return owed_ >= 1 ? 0 : (1 - owed_) / ticks_per_second; }
    // Every tick the clock has called for since it began, taken or not.
    double called() const { return called_; }

private:
    double last_s_;
    double owed_ = 0;
    double called_ = 0;
};

}  // namespace duel
