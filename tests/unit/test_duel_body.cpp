// The other side's snake: rebuilt from the head's path and the events it
// equals the owner's body, and drawn behind the newest state it moves
// smoothly through a lossy, jittery network.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>

#include "duel.h"
#include "duel_test_link.h"

namespace {

using namespace duel;

// The owner's side of one match: the game's simulation and the duel's
// rules, with every record the owner would send.
struct owner {
    snake::game_state s;
    std::vector<record> records;
    std::mt19937 rng;
    dvec2 target = dvec2(1.0, 0.8);
    snake::random_source apple_rng = snake::make_random(666, 1);
    dvec2 apple;

    explicit owner(uint32_t seed) : rng(seed)
    {
        s = snake::initial_game_state(0, 0, apple_rng);
        apple = s.apple_pos;
    }

    double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng); }

    // One frame with one step; the steering target wanders, now and then
    // beyond the field's edge, and the apple now and then lies just ahead.
    void frame(double now_ms)
    {
        if (uniform() < 0.02)
            target = dvec2(-0.2 + 1.7 * uniform(), -0.2 + 1.4 * uniform());
        if (uniform() < 0.01)
            apple = dvec2(s.head_pos[0] + 0.01 * std::cos(s.heading), s.head_pos[1] + 0.01 * std::sin(s.heading));
        const snake::sim_result r = snake::step_snake(target, s.sim_time + 1.0 / 60, s.head_pos, s.heading,
                                                      s.snake_verts, s.pos_history, s.heading_history,
                                                      s.history_index);
        s.head_pos = r.head_pos;
        s.heading = r.heading;
        s.history_index = r.history_index;
        s.sim_time = r.sim_time;
        records.push_back({record_type::step, static_cast<uint32_t>(now_ms), s.head_pos, s.heading, 0});
        snake::set_snake_vert(s.snake_verts, s.snake_verts.size() - 2, s.head_pos, s.heading);
        const snake::quad head = snake::grab_quad(s.snake_verts, s.length() - 1);
        const rule_outcome o = apply_duel_rules(s, head, &apple, nullptr);
        if (o.ate) {
            records.push_back({record_type::apple_eaten, 0, {}, 0, 1});
            apple = snake::roll_apple(apple_rng);
        }
        if (o.restarted)
            records.push_back({record_type::restart, 0, {}, 0, 0});
        s.collision_grace = std::max(0, s.collision_grace - 1);
    }
};

void expect_same_body(const snake_body& b, const snake::game_state& s, int frame)
{
    ASSERT_EQ(b.length(), s.length()) << "frame " << frame;
    EXPECT_EQ(b.snake_verts, s.snake_verts) << "frame " << frame;
    EXPECT_EQ(b.pos_history, s.pos_history) << "frame " << frame;
    EXPECT_EQ(b.heading_history, s.heading_history) << "frame " << frame;
    EXPECT_EQ(b.history_index, s.history_index) << "frame " << frame;
    EXPECT_EQ(b.head_pos, s.head_pos) << "frame " << frame;
    EXPECT_EQ(b.heading, s.heading) << "frame " << frame;
    EXPECT_EQ(b.snake_inds.size(), s.snake_inds.size()) << "frame " << frame;
}

TEST(DuelBody, RebuiltFromThePathAndEventsItEqualsTheOwnersBody)
{
    for (uint32_t seed : {1u, 2u, 3u}) {
        owner o(seed);
        snake_body b = new_body();
        std::size_t replayed = 0;
        int grown = 0, restarted = 0;
        std::size_t longest = 0;
        for (int f = 0; f < 6000; ++f) {
            o.frame(f * 1000.0 / 60);
            longest = std::max(longest, o.s.length());
            for (; replayed < o.records.size(); ++replayed) {
                grown += o.records[replayed].type == record_type::apple_eaten;
                restarted += o.records[replayed].type == record_type::restart;
                replay(b, o.records[replayed]);
            }
            if (f % 50 == 0 || o.records.back().type != record_type::step)
                expect_same_body(b, o.s, f);
            if (HasFailure())
                return;
        }
        // The run went through what the rebuild must follow.
        EXPECT_GE(grown, 3) << "seed " << seed;
        EXPECT_GE(restarted, 3) << "seed " << seed;
        EXPECT_GT(longest, snake::initial_length + snake::eat_growth) << "seed " << seed;
    }
}

TEST(DuelBody, HittingTheOtherSnakesBodyRestartsOnlyAfterTheGrace)
{
    // The other snake lies across the path just ahead of this head.
    snake_body other = new_body();
    for (int i = 0; i < 40; ++i)
        replay(other, {record_type::step, 0, dvec2(0.70, 0.40 + 0.005 * i), snake::half_pi, 0});
    snake::random_source rng = snake::make_random(1, 1);
    snake::game_state s = snake::initial_game_state(0, 0, rng);
    for (int i = 0; i < 6; ++i) {
        const snake::sim_result r = snake::step_snake(dvec2(1.0, 0.5), s.sim_time + 1.0 / 60, s.head_pos, s.heading,
                                                      s.snake_verts, s.pos_history, s.heading_history,
                                                      s.history_index);
        s.head_pos = r.head_pos;
        s.heading = r.heading;
        s.history_index = r.history_index;
    }
    const snake::quad head = snake::grab_quad(s.snake_verts, s.length() - 1);
    ASSERT_TRUE(hits_body(head, other.snake_verts, other.length()));
    s.collision_grace = 1;
    EXPECT_FALSE(apply_duel_rules(s, head, nullptr, &other).restarted);
    s.collision_grace = 0;
    EXPECT_TRUE(apply_duel_rules(s, head, nullptr, &other).restarted);
    EXPECT_EQ(s.head_pos, snake::field_centre);
}

// The owner's snake steered along a winding path, its records carried by
// the scripted network at the relay's figures, and the other side drawing
// it at 60 frames a second.
TEST(DuelView, TheOtherSnakeMovesSmoothlyAndCloseBehindAtTenPercentLoss)
{
    duel_test::script s{"relay", 0.10, 0.02, 20, 60, false, -1, -1, 11};
    auto net = std::make_unique<duel_test::link>(s);
    auto view = std::make_unique<peer_view>();
    reset_view(*view);

    snake::game_state o;
    snake::random_source rng = snake::make_random(5, 1);
    o = snake::initial_game_state(0, 0, rng);
    std::vector<std::pair<double, dvec2>> path;  // owner's head by time
    const double tick_ms = 1000.0 / 60;
    double next_step = 0, next_frame = 7;
    std::size_t taken = 0;
    dvec2 last_drawn;
    bool have_last = false;
    int frames = 0, still = 0;
    double largest_move = 0, largest_gap = 0;
    for (int ms = 0; ms < 20000; ++ms) {
        if (ms >= next_step) {
            next_step += tick_ms;
            // Circles and turns, always inside the field.
            const double a = ms / 1500.0;
            const dvec2 target(0.667 + 0.35 * std::cos(a), 0.5 + 0.3 * std::sin(1.7 * a));
            const snake::sim_result r = snake::step_snake(target, 0, o.head_pos, o.heading, o.snake_verts,
                                                          o.pos_history, o.heading_history, o.history_index);
            o.head_pos = r.head_pos;
            o.heading = r.heading;
            o.history_index = r.history_index;
            path.emplace_back(ms, o.head_pos);
            ASSERT_TRUE(stream_push(net->end(0).out, {record_type::step, static_cast<uint32_t>(ms), o.head_pos,
                                                      o.heading, 0}));
            net->send(0, ms);
            net->send(1, ms);  // the other side's packets carry the acknowledgements
        }
        net->deliver(ms);
        net->acks();
        duel_test::end_point& e = net->end(1);
        for (; taken < e.got.size(); ++taken)
            ASSERT_TRUE(view_receive(*view, e.got[taken]));
        for (const auto& [local, sender] : e.clocks)
            view_clock(*view, local, sender);
        e.clocks.clear();
        if (ms < next_frame)
            continue;
        next_frame += tick_ms;
        view_advance(*view, ms, tick_ms);
        if (ms < 1000)
            continue;  // settling
        ++frames;
        if (have_last) {
            const double move = std::hypot(view->head[0] - last_drawn[0], view->head[1] - last_drawn[1]);
            largest_move = std::max(largest_move, move);
            if (move == 0)
                ++still;
        }
        last_drawn = view->head;
        have_last = true;
        // How far the drawn head is from where the owner's head was in the
        // last 400 ms.
        double gap = HUGE_VAL;
        for (auto it = path.rbegin(); it != path.rend() && it->first >= ms - 400; ++it)
            gap = std::min(gap, std::hypot(view->head[0] - it->second[0], view->head[1] - it->second[1]));
        largest_gap = std::max(largest_gap, gap);
    }
    // One step is 0.005 field units; a frame of 1/60 s moves about one.
    EXPECT_LT(largest_move, 2.5 * snake::step_length);
    EXPECT_LE(still, frames / 100) << "frames in which the other snake stood still, of " << frames;
    EXPECT_LT(largest_gap, 0.01);
}

}  // namespace
