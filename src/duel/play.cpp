/*
 * Runs a networked match on two threads that share the connection and a small input record under
 * one mutex. The window's thread samples pointer and space into that record and draws the match;
 * the network thread turns the record into a tick's input, runs the ticks, feeds the recording and
 * waits for the next datagram or tick. The text over the picture is built by match_lines, which
 * has one wording for two players and another for more. The network thread is joined before the
 * closing figures are printed.
 */
#include "play.h"

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include "addresses.h"
#include "ending.h"

namespace duel {

namespace {
constexpr double trace_interval_s = 0.25;
// A watcher this many ticks behind runs on without waiting for the clock.
constexpr uint64_t catch_up_ticks = 36;
// At 60 ticks a second this is 90 ticks. Multiplying before dividing matters: 3 / 2 on its own
// would be 1 in integers.
constexpr uint64_t shown_ticks = ticks_per_second * 3 / 2;  // a point or a crash stays up this long

// A negative me is an onlooker, who gets names by role; otherwise names are relative to me. Any
// index that is not the first choice gets the second name, so this suits matches of two only.
std::string name_of(int p, int me)
{
    if (me < 0)
        return p == 0 ? std::string("host (") + own_name + ")" : std::string("joining player (") + other_name + ")";
    return p == me ? std::string("you (") + own_name + ")" : std::string("the other player (") + other_name + ")";
}

// Reads the live match through c, so the caller must hold the mutex shared with the network
// thread. lines belongs to the caller and is emptied here, which lets its storage serve frame
// after frame.
void draw(window& w, match_view& view, const connection& c, double now, const std::vector<std::string>& addresses,
          std::vector<std::string>& lines)
{
    lines.clear();
    if (const match_link* l = c.link()) {
        const int me = l->sim().local_player();
        view.draw_world(w.p.osk, *w.platform, l->sim().state(), colours_seen_by(me));
        match_lines(l->sim().state(), me, lines);
        char rtt[64];
        std::snprintf(rtt, sizeof rtt, c.is_host() && c.players() > 2 ? "slowest round trip %.0f ms" : "round trip %.0f ms",
                      c.rtt_ms());
        lines.push_back(rtt);
    } else if (c.is_watcher() && c.watched().started()) {
        view.draw_world(w.p.osk, *w.platform, c.watched().state(), colours_seen_by(-1));
        match_lines(c.watched().state(), -1, lines);
    } else {
        view.draw_field(w.p.osk, *w.platform);
    }
    status_lines(c, now, addresses, lines);
    words t(*w.platform, w.p.osk);
    // Passing the text through "%s" keeps a percent sign in it from being read as a format.
    for (const std::string& s : lines)
        t.line("%s", s.c_str());
}
}  // namespace

namespace {
// The lines of a match of three or four: each player by colour.
void many_lines(const match& m, int me, std::vector<std::string>& out)
{
    const match_record& r = m.record();
    const int n = m.players();
    // An onlooker's me of -1 equals no player, so everyone is then named by colour.
    auto name = [&](int p) {
        return p == me ? std::string("you (white)") : std::string(player_names[colour_index(p, me)]);
    };
    std::string line;
    for (int p = 0; p < n; ++p)
        line += name(p) + ": " + std::to_string(r.score[p]) + "   ";
    out.push_back(line + "first to " + std::to_string(r.to));
    if (r.matches > 0) {
        line = "matches won:";
        for (int p = 0; p < n; ++p)
            line += (p ? ", " : " ") + name(p) + " " + std::to_string(r.wins[p]);
        out.push_back(line);
    }
    switch (r.ph) {
    case phase::countdown:
        // Rounds up to whole seconds: at 60 ticks a second, 61 ticks left show 2, and 60 down to 1
        // show 1.
        out.push_back("starting in " + std::to_string((r.countdown + ticks_per_second - 1) / ticks_per_second));
        break;
    case phase::playing:
        for (int p = 0; p < n; ++p) {
            // Zero stands for no point yet; without that test every player would seem to have
            // scored during the first 90 ticks. A point at tick 100 shows up to tick 189.
            if (r.scored_at[p] && r.tick < r.scored_at[p] + shown_ticks)
                out.push_back(name(p) + " scored");
            if (r.crashed_at[p] && r.tick < r.crashed_at[p] + shown_ticks)
                out.push_back(name(p) + " crashed");
        }
        break;
    case phase::over: {
        out.push_back(r.winner < 0 ? std::string("a draw") : name(r.winner) + " won");
        int ready = 0;
        // One bit per player: with three players, a ready of binary 101 counts 2. The shift binds
        // tighter than the &.
        for (int p = 0; p < n; ++p)
            ready += r.ready >> p & 1;
        // An onlooker has no bit, and shifting by -1 would be undefined, so this test must come
        // before the shift.
        if (me >= 0)
            out.push_back((r.ready >> me & 1 ? "waiting for the others to press space (" : "press space for a new match (") +
                          std::to_string(ready) + " of " + std::to_string(n) + " ready)");
        break;
    }
    }
}
}  // namespace

// Appends to out without clearing it, so lines already there stay in front.
void match_lines(const match& m, int me, std::vector<std::string>& out)
{
    if (m.players() > 2) {
        many_lines(m, me, out);
        return;
    }
    const match_record& r = m.record();
    // The viewer's own score comes first, or player 0's for an onlooker. b = 1 - a is a valid
    // index only because larger matches have returned above.
    const int a = me < 0 ? 0 : me;
    const int b = 1 - a;
    char line[200];
    std::snprintf(line, sizeof line, "%s: %u   %s: %u   first to %u", name_of(a, me).c_str(), r.score[a],
                  name_of(b, me).c_str(), r.score[b], r.to);
    out.push_back(line);
    if (r.wins[0] + r.wins[1] > 0 || r.matches > 0) {
        std::snprintf(line, sizeof line, "matches won: %s %u, %s %u", me < 0 ? "host" : "you", r.wins[a],
                      me < 0 ? "joining player" : "the other player", r.wins[b]);
        out.push_back(line);
    }
    switch (r.ph) {
    case phase::countdown:
        std::snprintf(line, sizeof line, "starting in %u", (r.countdown + ticks_per_second - 1) / ticks_per_second);
        out.push_back(line);
        break;
    case phase::playing:
        for (int p : {a, b}) {
            const bool me_p = me >= 0 && p == me;
            if (r.scored_at[p] && r.tick < r.scored_at[p] + shown_ticks)
                out.push_back(me < 0 ? name_of(p, me) + " scored" : me_p ? "you scored" : "the other player scored");
            if (r.crashed_at[p] && r.tick < r.crashed_at[p] + shown_ticks)
                out.push_back(me < 0 ? name_of(p, me) + " crashed" : me_p ? "you crashed" : "the other player crashed");
        }
        break;
    case phase::over:
        if (r.winner < 0)
            out.push_back("a draw");
        else if (me < 0)
            out.push_back(name_of(r.winner, me) + " won");
        else
            out.push_back(r.winner == me ? "you won" : "the other player won");
        if (me >= 0) {
            const bool mine = r.ready >> me & 1;
            const bool theirs = r.ready >> (1 - me) & 1;
            // Own readiness decides first; the other player's is mentioned only while this one has
            // still to press.
            if (mine)
                out.push_back("waiting for the other player to press space");
            else if (theirs)
                out.push_back("the other player is ready: press space");
            else
                out.push_back("press space for a new match");
        }
        break;
    }
}

namespace {
// What the window hands the network's thread: the pointer and space as
// last sampled.
struct shared_input {
    // While this is false the network thread ignores at and steers straight on.
    bool entered = false;
    dvec2 at;
    // Stays set until a tick has taken it, so a press between two ticks is not lost.
    bool space = false;
    // The window's frames since the last trace line, and their time.
    int frames = 0;
    double frames_s = 0;
};

// The network and the ticks, on a thread of their own: datagrams are read
// as they arrive and answered with the next tick's message, and the ticks
// keep their clock, however long the window takes over a frame.
class network_thread {
public:
    network_thread(connection& c, recording& rec, std::mutex& m, shared_input& in)
        : c_(c), rec_(rec), m_(m), in_(in), thread_([this] { loop(); })
    {
    }
    // The loop needs the mutex to finish its pass, so destroying this object while holding it
    // would deadlock.
    ~network_thread()
    {
        stop_ = true;
        thread_.join();
    }

private:
    void loop()
    {
        double next_trace = seconds_now();
        int passes = 0;
        double work_s = 0, work_max_s = 0;
        while (!stop_) {
            // Declared outside the locked block because the wait uses it after the lock is
            // released.
            double until;
            {
                std::lock_guard<std::mutex> lock(m_);
                const double now = seconds_now();
                // Datagrams are taken in before run, so the ticks of this pass can use what has
                // just arrived.
                c_.receive(now);
                input local{};
                if (const match_link* l = c_.link()) {
                    if (in_.entered) {
                        local = quantize(in_.at, in_.space);
                    } else {
                        local = straight_input(l->sim().state(), l->sim().local_player());
                        // quantize is skipped on this path, so the space button has to be copied
                        // by hand.
                        local.buttons = in_.space ? button_space : 0;
                    }
                }
                if (c_.run(now, local) > 0)
                    in_.space = false;
                rec_.keep_up(now);
                // now was read after the lock was won, so time spent waiting for the window's
                // thread is not counted as work.
                const double work = seconds_now() - now;
                ++passes;
                work_s += work;
                work_max_s = std::max(work_max_s, work);
                if (c_.opts().trace && now >= next_trace) {
                    connection::timing t;
                    t.work_us = passes ? work_s / passes * 1e6 : 0;
                    t.work_max_us = work_max_s * 1e6;
                    t.passes = passes;
                    t.frame_ms = in_.frames ? in_.frames_s / in_.frames * 1000 : 0;
                    c_.trace(now, t);
                    passes = 0;
                    work_s = work_max_s = 0;
                    in_.frames = 0;
                    in_.frames_s = 0;
                    // Keeps a steady beat without a burst after a stall: due at 10.00 and run at
                    // 10.05, the next is 10.25; run at 11.00, it is 11.00, not three overdue
                    // lines.
                    next_trace = std::max(next_trace + trace_interval_s, now);
                }
                const match_link* l = c_.link();
                // Never asks to wait longer than one tick, so a stop request and fresh input are
                // noticed soon even without a match.
                until = now + std::min(l ? l->until_next_tick() : 1.0, 1.0 / ticks_per_second);
                if (c_.is_watcher() && c_.watched().behind() > catch_up_ticks)
                    until = now;  // catching up: straight on
            }
            // Only this thread uses the node, so the wait needs no lock.
            c_.wait(seconds_now(), until);
        }
    }

    connection& c_;
    recording& rec_;
    std::mutex& m_;
    shared_input& in_;
    // Atomic because it is written and read without the mutex.
    std::atomic<bool> stop_{false};
    // Must stay the last member: members are initialised in declared order, and the thread starts
    // using the others at once.
    std::thread thread_;
};
}  // namespace

int run_play(window& w, connection& c, recording& rec)
{
    const std::vector<std::string> addresses = c.is_host() ? local_ipv4_addresses() : std::vector<std::string>{};

    match_view view(w.cap);
    frame_pacer frames(c.opts().max_fps);
    std::vector<std::string> lines;
    std::mutex m;
    shared_input in;
    int status = 0;
    // Negative means no finished frame is waiting to be counted.
    double last_frame_s = -1;
    {
        // This inner scope ends the thread before the figures are read without a lock below. m and
        // in are declared earlier, so they outlive it.
        network_thread net(c, rec, m, in);
        while (true) {
            const double now = seconds_now();
            frames.drawn(now);
            const bool drawable = w.pump();
            dvec2 at;
            const bool entered = w.pointer(at);
            // Waiting for the display happens outside the lock; only reading
            // the match into the frame happens under it.
            const bool frame = drawable && w.platform->begin_frame();
            {
                std::lock_guard<std::mutex> lock(m);
                in.entered = entered;
                in.at = at;
                // The old value is kept with an or: when frames come faster than ticks, a plain
                // assignment would wipe a press before any tick saw it.
                in.space = in.space || w.peek_space();
                // A frame's time is known only after the lock is released, so it is handed over on
                // the next turn of the loop.
                if (last_frame_s >= 0) {
                    ++in.frames;
                    in.frames_s += last_frame_s;
                    last_frame_s = -1;
                }
                // Cleared once copied, or the same press would be set again after a tick had used
                // it.
                w.clear_space();
                if (frame)
                    draw(w, view, c, now, addresses, lines);
                if (c.end_at() > 0 && now >= c.end_at())
                    status = 1;
            }
            if (frame) {
                w.platform->issue_draw();
                w.platform->end_frame();
                last_frame_s = seconds_now() - now;
            }
            if (status != 0 || w.quit_asked() || end_on_signals::asked())
                break;
            const double wait = frames.next() - seconds_now();
            // Rounds up, so 3.2 ms becomes 4; cutting down to 3 would wake the loop before the
            // frame is due.
            if (wait > 0)
                SDL_Delay(static_cast<uint32_t>(std::ceil(wait * 1000)));
        }
    }
    if (c.opts().trace)
        c.print_figures();
    return status;
}

}  // namespace duel
