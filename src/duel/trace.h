// What --trace prints: a line of figures every 250 ms, a line for every
// confirmed checksum, a line for every watcher the host cuts off, and the
// figures of the whole run at the end.
#pragma once

#include <cstdint>

#include "link.h"
#include "net_session.h"

namespace duel {

void print_sum(uint64_t n, uint64_t sum);

// The figures of every match of a run together.
struct run_figures {
    uint64_t ticks = 0, rollbacks = 0, deepest = 0, refused = 0, compared = 0, equal = 0;
    void add(const match_link& l);
};

struct trace_line {
    double now = 0;
    const char* role = "";
    const char* state = "";
    const match_link* link = nullptr;  // null between matches
    double rtt_ms = 0;
    // A watcher's match (it has no link): the tick it has run to, and the
    // ticks it has received and not yet run.
    uint64_t watched_tick = 0, behind = 0;
    // Over the last trace interval: the network thread's time per pass
    // holding the match (reading, ticks, sending), mean and most, and its
    // passes; the window's mean time per frame from its start to its
    // presentation (the pause until the next frame left out).
    double work_us = 0, work_max_us = 0, frame_ms = 0;
    int passes = 0;
    // Host: watchers, and the bytes a second (both ways) of the busiest.
    int watchers = 0;
    double watcher_bps = 0;
};
void print_trace(const trace_line& t);
// The host cut a watcher off: why, how long its queue was full, and the
// messages it sent in its last second.
void print_watcher_cut(double now, int peer, const char* why, double full_s, int messages);
void print_figures(const char* role, const run_figures& f, const NetStats& n);

}  // namespace duel
