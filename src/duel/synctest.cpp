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
// The other player: a point going round the field.
input scripted(uint64_t t)
{
    const double a = static_cast<double>(t % 600) / 600 * 2 * snake::pi;
    return quantize(dvec2(0.667 + 0.45 * std::cos(a), 0.5 + 0.35 * std::sin(a)), t % 900 < 30);
}
constexpr uint64_t synctest_delay = 4;
constexpr uint64_t synctest_depth = 8;
constexpr double trace_interval_s = 0.25;
}  // namespace

int run_synctest(window& w, const options& o)
{
    end_on_signals signals;
    const std::array<colour, 2> colours{from_srgb(own_srgb[0], own_srgb[1], own_srgb[2]),
                                        from_srgb(other_srgb[0], other_srgb[1], other_srgb[2])};
    rollback sim(0x5eed, 0);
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
        const input local = w.pointer(at) ? quantize(at, w.peek_space()) : straight_input(sim.state(), 0);
        while (clock.take()) {
            const uint64_t t = sim.tick();
            if (t >= synctest_delay)
                sim.remote(t - synctest_delay, scripted(t - synctest_delay));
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
            for (const std::string& s : lines)
                t.line("%s", s.c_str());
            w.platform->issue_draw();
            w.platform->end_frame();
        }
        if (o.trace && now >= next_trace) {
            std::printf("duel t_ms=%" PRIu64 " role=synctest tick=%" PRIu64 " rollbacks=%" PRIu64 "\n",
                        static_cast<uint64_t>(now * 1000), sim.tick(), sim.rollbacks());
            std::fflush(stdout);
            next_trace = std::max(next_trace + trace_interval_s, now);
        }
        const double wait = std::min(frames.next(), now + clock.until_next()) - seconds_now();
        if (wait > 0)
            SDL_Delay(static_cast<uint32_t>(std::ceil(wait * 1000)));
    }
    return 0;
}

}  // namespace duel
