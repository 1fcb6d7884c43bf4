/*
 * Runs a match in real time with late scripted inputs and stops with 1 as soon as replaying past
 * ticks gives a different state. Each tick hands over the inputs now due, lets the simulation
 * reconcile them, advances it and then checks it, and that order matters. Drawing and tracing
 * happen between batches of ticks and only read the state. Closing the window or a signal ends the
 * run with 0.
 */
#include "synctest.h"

#include <cinttypes>
#include <cstdio>

#include "ending.h"
#include "play.h"
#include "rollback.h"
#include "tick_clock.h"
#include "trace.h"

namespace duel {

namespace {
// Every other player: a point going round the field, each a quarter turn
// on from the one before and pressing space at its own moments.
input scripted(int p, uint64_t t)
{
    // One turn takes 600 ticks. The result depends on p and t alone, so an input delivered late is
    // the same one the player would have given on time.
    const double a = (static_cast<double>(t % 600) / 600 + (p - 1) * 0.25) * 2 * snake::pi;
    // Space is held for 30 ticks in every 900: ticks 0 to 29 for player 1, and 700 to 729 for
    // player 2.
    return quantize(dvec2(0.667 + 0.45 * std::cos(a), 0.5 + 0.35 * std::sin(a)), (t + 200 * (p - 1)) % 900 < 30);
}
// Each scripted player's inputs arrive this many ticks late, and each
// later by one more tick, so ticks are gone back over for one player at a
// time and for several at once.
constexpr uint64_t synctest_delay = 4;
constexpr uint64_t synctest_depth = 8;
constexpr double trace_interval_s = 0.25;
}  // namespace

int run_synctest(window& w, const options& o)
{
    end_on_signals signals;
    const player_colours colours = colours_seen_by(-1);
    const int players = o.players;
    rollback sim(0x5eed, 0, winning_score, players);
    match_view view(w.cap);
    tick_clock clock(seconds_now());
    frame_pacer frames(o.max_fps);
    double next_trace = seconds_now();
    std::vector<std::string> lines;
    while (!w.quit_asked() && !end_on_signals::asked()) {
        const double now = seconds_now();
        bool drawable = false;
        if (frames.due(now)) {
            frames.drawn(now);
            drawable = w.pump();
        } else {
            w.pump_late();
        }
        clock.read(now);
        dvec2 at;
        // One reading serves all the ticks taken in this pass. Without a pointer, the input is
        // derived from the current state instead.
        const input local = w.pointer(at) ? quantize(at, w.peek_space()) : straight_input(sim.state(), 0);
        while (clock.take()) {
            const uint64_t t = sim.tick();
            for (int p = 1; p < players; ++p) {
                const uint64_t delay = synctest_delay + static_cast<uint64_t>(p - 1);
                // Before the first input is due, the unsigned subtraction would wrap. At tick 10,
                // player 2 has a delay of 5 and delivers the input for tick 5.
                if (t >= delay)
                    sim.remote(p, t - delay, scripted(p, t - delay));
            }
            sim.reconcile();
            sim.advance(local);
            w.clear_space();
            if (!sim.self_check(synctest_depth)) {
                std::fprintf(stderr, "out of sync at tick %" PRIu64 "\n", sim.tick());
                return 1;
            }
            if (o.trace && sim.tick() % sum_interval == 0)
                print_sum(sim.tick(), sim.state().checksum());
        }
        if (drawable && w.platform->begin_frame()) {
            view.draw_world(w.p.osk, *w.platform, sim.state(), colours);
            lines.clear();
            match_lines(sim.state(), 0, lines);
            lines.push_back("synctest: going back " + std::to_string(synctest_depth) + " ticks on every tick");
            words t(*w.platform, w.p.osk);
            // Passed through "%s" so that a percent sign in a line is printed as it stands.
            for (const std::string& s : lines)
                t.line("%s", s.c_str());
            w.platform->issue_draw();
            w.platform->end_frame();
        }
        if (o.trace && now >= next_trace) {
            std::printf("duel t_ms=%" PRIu64 " role=synctest tick=%" PRIu64 " rollbacks=%" PRIu64 "\n",
                        static_cast<uint64_t>(now * 1000), sim.tick(), sim.rollbacks());
            std::fflush(stdout);
            // After a stall the next trace is set to now rather than to a time long past, so
            // missed traces are not printed one after another.
            next_trace = std::max(next_trace + trace_interval_s, now);
        }
        // Sleeps until a frame or a tick is due, whichever is sooner. Rounding up, 2.3 ms to 3,
        // avoids waking just too early and going round again with nothing to do.
        const double wait = std::min(frames.next(), now + clock.until_next()) - seconds_now();
        if (wait > 0)
            SDL_Delay(static_cast<uint32_t>(std::ceil(wait * 1000)));
    }
    return 0;
}

}  // namespace duel
