/*
 * Passes a run's matches on to a replay_writer, which stays closed when the path is empty, so that
 * the other calls then do nothing. A write failure stays set in the writer and is printed once, by
 * keep_up() or close(), whichever meets it first.
 */
#include "recording.h"

#include <cstdio>

namespace duel {

bool recording::open()
{
    if (path_.empty())
        return true;
    std::string error;
    if (!writer_.open(path_.c_str(), error)) {
        std::fprintf(stderr, "snake_duel: %s\n", error.c_str());
        return false;
    }
    return true;
}

void recording::begin_match(const start_message& start)
{
    if (writer_.is_open())
        writer_.begin_match(start.seed, start.to, start.players);
}

void recording::tick(const match_link::confirmed_tick& c)
{
    if (!writer_.is_open())
        return;
    writer_.tick(c.in);
    // c.t counts from 0: the sum that comes with tick 59 is of state 60.
    if (c.has_sum)
        writer_.sum(c.t + 1, c.sum);
}

void recording::keep_up(double now)
{
    if (!writer_.is_open() || now - flushed_at_ < 1)
        return;
    flushed_at_ = now;
    if (!writer_.flush() && !reported_) {
        reported_ = true;
        std::fprintf(stderr, "snake_duel: writing %s failed\n", path_.c_str());
    }
}

void recording::close()
{
    if (writer_.is_open() && !writer_.close() && !reported_) {
        reported_ = true;
        std::fprintf(stderr, "snake_duel: writing %s failed\n", path_.c_str());
    }
}

}  // namespace duel
