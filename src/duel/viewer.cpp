/*
 * Plays a recording by feeding its stored ticks to a match, which works out every state again from
 * the seed. The tick clock decides how many ticks each frame runs, and the playhead moves from one
 * recorded match to the next. At the end the last state stays on screen until the user quits.
 * There is no way back, as the playhead only steps forwards.
 */
#include "viewer.h"

#include <cstdio>

#include "ending.h"
#include "play.h"
#include "tick_clock.h"

namespace duel {

namespace {
// Whole seconds, rounded down: at 60 ticks a second, 5430 ticks show as 1:30.
std::string clock_text(uint64_t ticks)
{
    const uint64_t s = ticks / ticks_per_second;
    char t[32];
    std::snprintf(t, sizeof t, "%u:%02u", static_cast<unsigned>(s / 60), static_cast<unsigned>(s % 60));
    return t;
}

// Where the viewer is in the recording.
class playhead {
public:
    // Calling first() here relies on r_ being declared before sim_, since members are set up in
    // that order. The recording is held by reference and must outlive the playhead.
    explicit playhead(const replay& r) : r_(r), sim_(std::make_unique<match>(first().seed, first().to)) {}

    // One tick on; false at the end of the recording.
    bool step()
    {
        if (r_.matches.empty())
            return false;
        // A loop rather than a single test, so that matches without ticks are passed over. At the
        // last match it returns before moving on, which keeps which_ a valid index.
        while (t_ == r_.matches[which_].ticks.size()) {
            if (which_ + 1 == r_.matches.size())
                return false;
            ++which_;
            t_ = 0;
            sim_->reset(r_.matches[which_].seed, r_.matches[which_].to);
        }
        // t_ is both the index of the next tick to run and the number already run in this match.
        sim_->tick(r_.matches[which_].ticks[t_++]);
        return true;
    }
    bool at_end() const
    {
        return r_.matches.empty() || (which_ + 1 == r_.matches.size() && t_ == r_.matches[which_].ticks.size());
    }
    const match& state() const { return *sim_; }
    std::size_t which() const { return which_; }
    std::size_t tick() const { return t_; }
    std::size_t ticks() const { return r_.matches.empty() ? 0 : r_.matches[which_].ticks.size(); }

private:
    const replay_match& first() const
    {
        // Gives an empty recording something to build a match from. It is static because a
        // reference to it is returned.
        static const replay_match none;
        return r_.matches.empty() ? none : r_.matches[0];
    }
    const replay& r_;
    std::unique_ptr<match> sim_;
    std::size_t which_ = 0;
    std::size_t t_ = 0;
};
}  // namespace

int run_viewer(window& w, const replay& r)
{
    end_on_signals signals;
    const player_colours colours = colours_seen_by(-1);
    match_view view(w.cap);
    playhead head(r);
    tick_clock clock(seconds_now());
    bool paused = false;
    int speed = 1;
    std::vector<std::string> lines;
    frame_pacer frames(60);
    while (!w.quit_asked() && !end_on_signals::asked()) {
        const double now = seconds_now();
        const bool drawable = w.pump();
        if (w.key_pressed(SDL_SCANCODE_SPACE))
            paused = !paused;
        // Keys 1 to 4 choose entries 0 to 3; playback starts at entry 1.
        for (int k = 0; k < 4; ++k)
            if (w.key_pressed(SDL_SCANCODE_1 + k))
                speed = k;
        // While paused the clock is still read, at rate 0, so the time spent paused is not owed as
        // ticks on resuming.
        clock.read(now, paused ? 0 : viewer_speeds[speed]);
        // The result of step is ignored: at the end of the recording, due ticks are taken and have
        // no effect.
        while (clock.take())
            head.step();
        if (paused && w.key_pressed(SDL_SCANCODE_RIGHT))
            head.step();
        frames.drawn(now);
        if (drawable && w.platform->begin_frame()) {
            view.draw_world(w.p.osk, *w.platform, head.state(), colours);
            lines.clear();
            match_lines(head.state(), -1, lines);
            char progress[160];
            // Matches are counted from 1, and the total is at least 1, so an empty recording reads
            // as match 1 of 1.
            std::snprintf(progress, sizeof progress, "match %zu of %zu: tick %zu of %zu (%s of %s)", head.which() + 1,
                          std::max<std::size_t>(1, r.matches.size()), head.tick(), head.ticks(),
                          clock_text(head.tick()).c_str(), clock_text(head.ticks()).c_str());
            lines.push_back(progress);
            if (head.at_end())
                lines.push_back(r.cut_short ? "end of the recording (it was cut short); q ends"
                                            : "end of the recording; q ends");
            else if (paused)
                lines.push_back("paused: space plays, the right arrow steps one tick");
            else
                lines.push_back(std::string("playing at ") + (speed == 0 ? "1/2" : std::to_string(1 << (speed - 1))) +
                                "x: space pauses, 1 2 3 4 set the speed");
            // Made anew for each frame, which puts the first line back at the top.
            words t(*w.platform, w.p.osk);
            for (const std::string& s : lines)
                t.line("%s", s.c_str());
            w.platform->issue_draw();
            w.platform->end_frame();
        }
        // Each pass counts as a frame whether or not it could be drawn, so the loop keeps its pace
        // while the window cannot be drawn to.
        const double wait = frames.next() - seconds_now();
        if (wait > 0)
            SDL_Delay(static_cast<uint32_t>(wait * 1000));
    }
    return 0;
}

}  // namespace duel
