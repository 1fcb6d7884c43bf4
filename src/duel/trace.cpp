/*
 * Turns figures gathered elsewhere into single lines on standard output, most of them as
 * name=value pairs. Each line is flushed at once, so a program reading the output through a pipe
 * sees it without waiting for a buffer to fill. The only state kept between calls is in
 * run_figures, which gathers matches until its totals are printed.
 */
#include "trace.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "replay.h"

namespace duel {

void print_sum(uint64_t n, uint64_t sum)
{
    char line[64];
    // The formatter's return value is the number of bytes written out, so the line goes out by
    // length and not as a terminated string.
    std::fwrite(line, 1, format_sum_line(line, sizeof line, n, sum), stdout);
    std::fflush(stdout);
}

// Counts add up over the matches, but the depth is a maximum: matches with depths 3 and 5 give 5.
// Adding the same match twice would count it twice.
void run_figures::add(const match_link& l)
{
    ticks += l.sim().tick();
    rollbacks += l.sim().rollbacks();
    deepest = std::max(deepest, l.sim().deepest());
    refused += l.refused();
    compared += l.sums().compared;
    equal += l.sums().equal;
}

void print_trace(const trace_line& t)
{
    // Cuts off the fraction of a millisecond: 12.3456 s becomes 12345.
    const uint64_t t_ms = static_cast<uint64_t>(t.now * 1000);
    // Without a link these dashes stay, so the line has the same fields in the same order whether
    // or not a match is running.
    char self[64] = "-,-";
    char peer[64] = "-,-";
    char apple[64] = "-,-";
    unsigned score_self = 0, score_peer = 0;
    uint64_t tick = t.watched_tick;
    const char* ph = "-";
    unsigned ready_self = 0, ready_peer = 0;
    if (t.link) {
        const match& m = t.link->sim().state();
        const int me = t.link->sim().local_player();
        // The peer: the host, or for the host the first joining player.
        const int other = me == 0 ? 1 : 0;
        const dvec2 a = sample_at(m.log(me), m.record().bodies[me].head).pos;
        const dvec2 b = sample_at(m.log(other), m.record().bodies[other].head).pos;
        std::snprintf(self, sizeof self, "%.6f,%.6f", a[0], a[1]);
        std::snprintf(peer, sizeof peer, "%.6f,%.6f", b[0], b[1]);
        std::snprintf(apple, sizeof apple, "%.6f,%.6f", m.record().apple[0], m.record().apple[1]);
        score_self = m.record().score[me];
        score_peer = m.record().score[other];
        tick = t.link->sim().tick();
        const phase p = m.record().ph;
        // Any phase other than countdown and over is printed as playing.
        ph = p == phase::countdown ? "countdown" : p == phase::over ? "over" : "playing";
        // The shift binds tighter than the mask, so this picks out one player's bit. A ready value
        // of 2 gives 0 for player 0 and 1 for player 1.
        ready_self = m.record().ready >> me & 1;
        ready_peer = m.record().ready >> other & 1;
    }
    std::printf("duel t_ms=%" PRIu64 " role=%s state=%s self=%s peer=%s apple=%s score=%u:%u rtt_ms=%.1f "
                "tick=%" PRIu64 " phase=%s ready=%u:%u behind=%" PRIu64 " work_us=%.0f work_max_us=%.0f "
                "passes=%d frame_ms=%.2f watchers=%d watcher_bps=%.0f\n",
                t_ms, t.role, t.state, self, peer, apple, score_self, score_peer, t.rtt_ms, tick, ph, ready_self,
                ready_peer, t.behind, t.work_us, t.work_max_us, t.passes, t.frame_ms, t.watchers, t.watcher_bps);
    std::fflush(stdout);
}

void print_watcher_cut(double now, int peer, const char* why, double full_s, int messages)
{
    std::printf("duel-watcher-cut t_ms=%" PRIu64 " peer=%d reason=%s full_s=%.2f messages=%d\n",
                static_cast<uint64_t>(now * 1000), peer, why, full_s, messages);
    std::fflush(stdout);
}

// The match figures come from run_figures and the traffic from the network's own counters, printed
// together on one line.
void print_figures(const char* role, const run_figures& f, const NetStats& n)
{
    std::printf("duel-stats role=%s ticks=%" PRIu64 " rollbacks=%" PRIu64 " deepest=%" PRIu64 " refused=%" PRIu64
                " sums_compared=%" PRIu64 " sums_equal=%" PRIu64 " datagrams_sent=%" PRIu64 " bytes_sent=%" PRIu64
                " datagrams_received=%" PRIu64 " bytes_received=%" PRIu64 "\n",
                role, f.ticks, f.rollbacks, f.deepest, f.refused, f.compared, f.equal, n.datagrams_sent, n.bytes_sent,
                n.datagrams_received, n.bytes_received);
    std::fflush(stdout);
}

}  // namespace duel
