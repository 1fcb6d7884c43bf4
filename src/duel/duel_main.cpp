// snake_duel: two players, each steering a snake with the pointer as in the
// game, on one field over UDP.
//
//   snake_duel [--trace] host PORT
//   snake_duel [--trace] join ADDRESS:PORT
//
// The host places the apple and waits for one player; each side owns its
// snake, applies the game's rules to it and tells the other what happened.
// With --trace, one line of figures goes to standard output every 250 ms.
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>

#include <SDL.h>

#include "duel.h"
#include "main.h"
#include "oldskool_graphics.h"
#include "session.h"
#include "shell_platform.h"
#include "tg_assert.h"

namespace duel {
namespace {

constexpr float peer_colour[3] = {1.0f, 0.55f, 0.1f};  // orange beside the white of one's own
constexpr uint64_t trace_interval_ms = 250;

// Draws the other snake in its colour through the game's own drawing: a
// colour array for as many vertices as each draw takes, and the head ring
// moved to the drawn head for the body's draw only.
class peer_drawer {
public:
    explicit peer_drawer(const snake::hemisphere_data& cap) : cap_vertices_(static_cast<int>(cap.verts.size() / 2))
    {
        for (int i = 0; i < cap_vertices_; ++i)
            cap_colours_.insert(cap_colours_.end(), peer_colour, peer_colour + 3);
    }

    void draw(OldskoolContext* osk, snake::game_platform& platform, snake_body& b, const dvec2& head,
              double heading)
    {
        const int body_vertices = static_cast<int>(b.snake_verts.size());
        while (body_colours_.size() < 3 * static_cast<std::size_t>(body_vertices))
            body_colours_.insert(body_colours_.end(), peer_colour, peer_colour + 3);
        const std::size_t head_ring = b.snake_verts.size() - 2;
        snake::set_snake_vert(b.snake_verts, head_ring, head, heading);
        osColorPointer(osk, 3, OS_FLOAT, body_vertices, 0, body_colours_.data(), 0);
        platform.draw_snake_body(b.snake_verts, b.snake_inds);
        // Back to the last step shown: the next step slides this ring on.
        snake::set_snake_vert(b.snake_verts, head_ring, b.head_pos, b.heading);
        osColorPointer(osk, 3, OS_FLOAT, cap_vertices_, 0, cap_colours_.data(), 0);
        platform.draw_end_cap(head, heading, false);
        const std::size_t k = b.history_index % b.length();
        platform.draw_end_cap(b.pos_history[k], b.heading_history[k], true);
        osColorPointer(osk, 3, OS_FLOAT, 0, 0, nullptr, 0);
    }

private:
    int cap_vertices_;
    std::vector<float> cap_colours_;
    std::vector<float> body_colours_;  // grows with the longest snake drawn, never shrinks
};

// Everything one side carries from frame to frame.
struct duel_state {
    snake::game_state self;
    snake::random_source apple_rng = snake::make_random(666, 1);
    bool has_apple = false;
    dvec2 apple;
    uint32_t apple_id = 0;
    uint32_t score_self = 0;
    uint32_t score_peer = 0;
    peer_view peer;
};

class duel_program {
public:
    duel_program(const arguments& args, snake::shell_platform& platform, OldskoolContext* osk,
                 const snake::hemisphere_data& cap)
        : args_(args), platform_(platform), osk_(osk), drawer_(cap),
          link_(std::make_unique<session>(args.r, args.ip, args.port)), d_(std::make_unique<duel_state>())
    {
        reset_view(d_->peer);
    }

    void start(double t0, double t1)
    {
        d_->self = snake::initial_game_state(t0, t1, d_->apple_rng);
        if (args_.r == role::host) {
            d_->has_apple = true;
            d_->apple = d_->self.apple_pos;
        }
        start_ms_ = now_ms();
    }

    // One frame; false when the program should end.
    bool frame()
    {
        const uint64_t jiffy = current_jiffy();
        const double now = seconds(jiffy);
        const double local_ms = now * 1000;
        snake::game_state& s = d_->self;

        const bool frame_began = platform_.pump_events() && platform_.begin_frame();
        link_->poll(jiffy, inbox_);
        take(inbox_);
        inbox_.clear();

        const double dt = now - s.last_frame_time;
        const snake::sim_result r = snake::simulate_snake(platform_, dt, s.sim_time, now, s.head_pos, s.heading,
                                                          s.snake_verts, s.pos_history, s.heading_history,
                                                          s.history_index);
        const bool stepped = r.sim_time != s.sim_time;
        s.head_pos = r.head_pos;
        s.heading = r.heading;
        s.history_index = r.history_index;
        s.sim_time = r.sim_time;
        if (stepped)
            tell({record_type::step, sender_ms(), s.head_pos, s.heading, 0});
        if (platform_.quit_pressed())
            keep_running_ = false;

        if (link_->state() == link_state::playing)
            view_advance(d_->peer, local_ms, 1000 * dt);

        if (frame_began) {
            world_pass();
            platform_.begin_text();
            text_pass(jiffy);
            platform_.issue_draw();
            platform_.end_frame();
        }
        link_->send(current_jiffy(), sender_ms());
        s.last_frame_time = now;
        s.collision_grace = std::max(0, s.collision_grace - 1);
        if (args_.trace)
            trace(jiffy);
        return keep_running_ && platform_.running();
    }

private:
    static double seconds(uint64_t jiffy)
    {
        return static_cast<double>(jiffy) / static_cast<double>(jiffies_per_second());
    }
    static uint64_t now_ms() { return current_jiffy() * 1000 / jiffies_per_second(); }
    uint32_t sender_ms() const { return static_cast<uint32_t>(now_ms() - start_ms_); }

    void tell(const record& r) { link_->push(r); }

    void place_apple()
    {
        d_->apple = snake::roll_apple(d_->apple_rng);
        d_->has_apple = true;
        ++d_->apple_id;
        tell({record_type::new_apple, 0, d_->apple, 0, d_->apple_id});
    }

    // What the link brought: a new session starts both sides afresh.
    void take(const inbox& in)
    {
        if (in.lost) {
            reset_view(d_->peer);
            if (args_.r == role::join)
                d_->has_apple = false;
        }
        if (in.started) {
            snake::restart_game(d_->self);
            d_->score_self = 0;
            d_->score_peer = 0;
            reset_view(d_->peer);
            if (args_.r == role::host)
                place_apple();
            else
                d_->has_apple = false;
        }
        for (const record& r : in.records) {
            view_receive(d_->peer, r);
            switch (r.type) {
            case record_type::new_apple:
                if (args_.r == role::join) {
                    d_->apple = r.pos;
                    d_->apple_id = r.value;
                    d_->has_apple = true;
                }
                break;
            case record_type::apple_eaten:
                // The other player ate the apple this side placed, not one
                // already replaced.
                if (args_.r == role::host && r.value == d_->apple_id)
                    place_apple();
                break;
            case record_type::score:
                d_->score_peer = r.value;
                break;
            default:
                break;
            }
        }
        for (const inbox::clock_sample& c : in.clocks)
            view_clock(d_->peer, c.local_ms, c.sender_ms);
    }

    bool peer_shown() const { return link_->state() == link_state::playing && d_->peer.started; }

    void world_pass()
    {
        snake::game_state& s = d_->self;
        const std::size_t n = s.length();
        platform_.begin_world();
        if (d_->has_apple)
            platform_.draw_apple(d_->apple);
        if (peer_shown())
            drawer_.draw(osk_, platform_, d_->peer.body, d_->peer.head, d_->peer.heading);
        platform_.draw_end_cap(s.head_pos, s.heading, false);
        const std::size_t k = s.history_index % n;
        platform_.draw_end_cap(s.pos_history[k], s.heading_history[k], true);
        snake::set_snake_vert(s.snake_verts, s.snake_verts.size() - 2, s.head_pos, s.heading);
        const snake::quad head_quad = snake::grab_quad(s.snake_verts, n - 1);
        platform_.draw_snake_body(s.snake_verts, s.snake_inds);
        rules(head_quad);
    }

    // The game's rules for this side's snake, with the other snake's body
    // as one more thing to hit. This side decides and tells the other.
    void rules(const snake::quad& head_quad)
    {
        const rule_outcome o = apply_duel_rules(d_->self, head_quad, d_->has_apple ? &d_->apple : nullptr,
                                                peer_shown() ? &d_->peer.body : nullptr);
        if (o.ate) {
            ++d_->score_self;
            tell({record_type::apple_eaten, 0, d_->apple, 0, d_->apple_id});
            tell({record_type::score, 0, {}, 0, d_->score_self});
            if (args_.r == role::host)
                place_apple();
            else
                d_->has_apple = false;  // until the host places the next
        }
        if (o.restarted)
            tell({record_type::restart, 0, {}, 0, 0});
    }

    void text_pass(uint64_t jiffy)
    {
        char line[160];
        float y = 0;
        auto put = [&](const char* text) {
            platform_.draw_text(text, y);
            y += 16;
        };
        std::snprintf(line, sizeof line, "%s  you (white): %u   other (orange): %u",
                      args_.r == role::host ? "Host" : "Join", d_->score_self, d_->score_peer);
        put(line);
        switch (link_->state()) {
        case link_state::waiting:
            if (args_.r == role::host)
                std::snprintf(line, sizeof line, "Waiting for a player on port %u", args_.port);
            else
                std::snprintf(line, sizeof line, "Waiting: joining %u.%u.%u.%u:%u", args_.ip[0], args_.ip[1],
                              args_.ip[2], args_.ip[3], args_.port);
            break;
        case link_state::playing:
            std::snprintf(line, sizeof line, "Playing, round trip %.0f ms", link_->rtt_ms());
            break;
        case link_state::lost:
            std::snprintf(line, sizeof line, "Peer lost: last heard %.1f s ago, %s",
                          seconds(link_->silent_jiffies(jiffy)),
                          args_.r == role::host ? "waiting for a new player" : "reconnecting");
            break;
        }
        put(line);
        const drop_counts& d = link_->drops();
        std::snprintf(line, sizeof line, "Dropped unread: %llu",
                      static_cast<unsigned long long>(d.stranger + d.foreign + d.too_short + d.stale_session +
                                                      d.bad_tag + d.malformed + d.out_of_order));
        put(line);
    }

    void trace(uint64_t jiffy)
    {
        const uint64_t t_ms = jiffy * 1000 / jiffies_per_second();
        if (t_ms < next_trace_ms_)
            return;
        next_trace_ms_ = next_trace_ms_ + trace_interval_ms > t_ms ? next_trace_ms_ + trace_interval_ms
                                                                   : t_ms + trace_interval_ms;
        trace_values v;
        v.t_ms = t_ms;
        v.r = args_.r;
        v.state = link_->state();
        v.self = d_->self.head_pos;
        v.has_peer = peer_shown();
        v.peer = d_->peer.head;
        v.has_apple = d_->has_apple;
        v.apple = d_->apple;
        v.score_self = d_->score_self;
        v.score_peer = d_->score_peer;
        v.rtt_ms = link_->rtt_ms();
        char line[256];
        const std::size_t n = format_trace(line, v);
        std::fwrite(line, 1, n, stdout);
        std::fflush(stdout);
    }

    const arguments& args_;
    snake::shell_platform& platform_;
    OldskoolContext* osk_;
    peer_drawer drawer_;
    std::unique_ptr<session> link_;
    std::unique_ptr<duel_state> d_;
    inbox inbox_;
    bool keep_running_ = true;
    uint64_t start_ms_ = 0;
    uint64_t next_trace_ms_ = 0;
};

int run(const arguments& args)
{
    snake::platform_session p;
    p.wind = Startup();
    if (!p.wind)
        return 1;  // Startup has said why
    p.osk = osCreate(p.wind);
    if (!p.osk)
        return 1;  // osCreate has said why
    p.m = StartupApp(p.wind, p.osk);
    p.input = make_input(p.wind);
    set_relativemouse(false);

    const snake::hemisphere_data cap = snake::get_hemisphere_data(30, false);
    snake::shell_platform platform(p.wind, p.osk, p.m, p.input, cap);
    {
        duel_program program(args, platform, p.osk, cap);
        const double t0 = static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second());
        const double t1 = static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second());
        program.start(t0, t1);
        while (program.frame()) {
        }
    }
    p.shutdown();
    return 0;
}

}  // namespace
}  // namespace duel

int main(int argc, char** argv)
{
    duel::arguments args;
    if (!duel::parse_arguments(argc, argv, args)) {
        std::fputs("usage: snake_duel [--trace] host PORT | snake_duel [--trace] join ADDRESS:PORT\n", stderr);
        return 2;
    }
    SDL_SetMainReady();
    try {
        return duel::run(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    } catch (...) {
        std::fputs("error: unknown failure\n", stderr);
    }
    return 1;
}
