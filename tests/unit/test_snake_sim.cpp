// Steering, stepping, the ring buffers and growth.
#include <gtest/gtest.h>

#include <cmath>

#include "main.h"

using namespace snake;

namespace {

// Checks the snake simulation through plain calls: wrapping angles, steering, mapping the pointer,
// stepping and growing. SnakeArrays carries the state of one snake, and its step method feeds the
// result of each call into the next. Positions and headings sit in ring buffers read from a shared
// index, while vertices lie in a straight line from tail to head, two to a ring. The growth tests
// compare old and new arrays through that index, so they rely on the order that the stepping tests
// pin down.
TEST(SnakeSim, WrapAngle)
{
    struct Case {
        double in, out;
    };
    const Case cases[] = {
        {0.5, 0.5}, {pi, pi}, {-pi, pi}, {3 * pi, pi}, {-3 * pi, pi}, {-3.5 * pi, half_pi},
        {2 * pi + 0.25, 0.25}, {pi + 0.15, -pi + 0.15}, {-pi - 0.15, pi - 0.15},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(wrap_angle(c.in), c.out, 1e-12) << c.in;
    EXPECT_EQ(wrap_angle(pi), pi);  // the bound itself is kept, exactly
    EXPECT_EQ(wrap_angle(-pi), pi);
    // At 1e15 neighbouring doubles are already 0.125 apart, so only the range is checked here, not
    // a value. The range is half open: -pi itself must not come out.
    for (double x : {1e300, -1e300, 1e15, -7e12}) {
        const double w = wrap_angle(x);
        EXPECT_TRUE(w > -pi && w <= pi) << x;
    }
    // An infinite angle has to stay infinite; std::fmod alone would turn it into NaN.
    EXPECT_TRUE(std::isinf(wrap_angle(INFINITY)));
    EXPECT_TRUE(std::isnan(wrap_angle(NAN)));
}

TEST(SnakeSim, SteerClampsTheTurn)
{
    const dvec2 head(0.5, 0.5);
    const dvec2 ahead(0.9, 0.5);    // straight along +x
    const dvec2 behind(0.1, 0.5);   // at angle pi
    const dvec2 above(0.5, 0.9);    // at angle pi/2
    struct Case {
        const char* what;
        double heading;
        dvec2 target;
        double want;
    };
    // The last case crosses the seam: from pi - 0.05 towards about -2.498 the raw difference is
    // about -5.59, which wraps to +0.69 and is clamped to 0.15. The sum pi + 0.1 then wraps to -pi
    // + 0.1.
    const Case cases[] = {
        {"small turn applied as is", 0.1, ahead, 0.0},
        {"exactly 0.15 is not clamped", -0.15, ahead, 0.0},
        {"exactly -0.15 is not clamped", 0.15, ahead, 0.0},
        {"just over 0.15 is clamped", -0.1500001, ahead, -0.1500001 + 0.15},
        {"large left turn", 0, above, 0.15},
        {"large right turn", half_pi + 1, above, half_pi + 1 - 0.15},
        {"pointer on the head aims at angle 0", 1.0, head, 0.85},
        {"a difference of exactly pi turns left", 0, behind, 0.15},
        {"a turn past pi comes back within (-pi, pi]", pi - 0.05, behind + dvec2(0, -0.3), -pi + 0.1},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(steer(head, c.heading, c.target), c.want) << c.what;
}

TEST(SnakeSim, PointerMapping)
{
    struct Case {
        const char* what;
        int mx, my, w, h;
        dvec2 want;
    };
    // The field is 1.333 wide and 1 high with y pointing up, so window y is flipped. In the
    // doubled window x = 400 / 1600 * 1.333 = 0.33325 and y = 1 - 300 / 1200 = 0.75. The window
    // with no area gives the same point from 200 / 800 and 150 / 600, with no division by zero.
    const Case cases[] = {
        {"bottom right", 800, 600, 800, 600, dvec2(1.333, 0)},
        {"top left", 0, 0, 800, 600, dvec2(0, 1)},
        {"centre", 400, 300, 800, 600, dvec2(0.6665, 0.5)},
        {"doubled window, same place", 400, 300, 1600, 1200, dvec2(0.33325, 0.75)},
        {"window with no area maps as the created size", 200, 150, 0, 0, dvec2(0.33325, 0.75)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pointer_to_field(c.mx, c.my, c.w, c.h), c.want) << c.what;
}

struct SnakeArrays {
    std::vector<dvec2> verts = make_new_verts();
    std::vector<dvec2> pos = make_new_pos_history();
    std::vector<double> headings = make_new_heading_history();
    // The slot the next step overwrites, which is also the oldest sample once the buffer has
    // filled.
    std::size_t index = 0;
    dvec2 head = field_centre;
    double heading = 0;
    double sim_time = 10;

    // Advances by one sixtieth of a second. The three arrays change in place, but head, heading,
    // index and time come back in the result and must be stored, or the next step would start from
    // the old head and write the same slot again.
    void step(const dvec2& target)
    {
        const sim_result r = step_snake(target, sim_time + 1.0 / 60, head, heading, verts, pos, headings, index);
        head = r.head_pos;
        heading = r.heading;
        index = r.history_index;
        sim_time = r.sim_time;
    }
};

TEST(SnakeSim, OneStepFromTheInitialState)
{
    SnakeArrays s;
    const std::vector<dvec2> before = s.verts;
    s.step(dvec2(0.667, 1.0));  // straight up: a full left turn
    EXPECT_DOUBLE_EQ(s.heading, 0.15);
    // The head moves 0.005 along the heading after the turn, not the one it had before.
    EXPECT_EQ(s.head, dvec2(0.005 * std::cos(0.15), 0.005 * std::sin(0.15)) + field_centre);
    EXPECT_EQ(s.index, 1u);
    // The history receives the head and heading from before the move.
    EXPECT_EQ(s.pos[0], field_centre);
    EXPECT_EQ(s.headings[0], 0.0);
    EXPECT_DOUBLE_EQ(s.sim_time, 10 + 1.0 / 60);
    for (std::size_t i = 0; i < 144; ++i)
        EXPECT_EQ(s.verts[i], before[i]) << i;
    // Vertices 144 and 145 form ring 72, the head ring. Their midpoint must be the new head, 0.005
    // from the start at angle 0.15.
    const dvec2 centre = 0.5 * (s.verts[144] + s.verts[145]);
    EXPECT_NEAR(std::hypot(centre[0] - 0.667, centre[1] - 0.5), 0.005, 1e-15);
    EXPECT_NEAR(std::atan2(centre[1] - 0.5, centre[0] - 0.667), 0.15, 1e-12);
}

TEST(SnakeSim, SeventyTwoStepsFillTheHistoryOnce)
{
    SnakeArrays s;
    std::vector<dvec2> heads;
    std::vector<double> headings;
    // Head and heading are noted before each step because that is what the step stores. After 72
    // steps the index is back at 0, so slot i holds the sample of step i.
    for (int i = 0; i < 72; ++i) {
        heads.push_back(s.head);
        headings.push_back(s.heading);
        s.step(dvec2(0.1, 0.9));
    }
    EXPECT_EQ(s.index, 0u);
    EXPECT_EQ(s.pos, heads);
    EXPECT_EQ(s.headings, headings);
    // Ring r was built from the r-th oldest sample; ring 72 is the head.
    for (std::size_t r = 1; r < 72; ++r) {
        std::vector<dvec2> ring(2);
        set_snake_vert(ring, 0, heads[r], headings[r]);
        EXPECT_EQ(s.verts[2 * r], ring[0]) << r;
        EXPECT_EQ(s.verts[2 * r + 1], ring[1]) << r;
    }
    std::vector<dvec2> head_ring(2);
    // The current head is not in the history yet, so its ring is built from the live head and
    // heading.
    set_snake_vert(head_ring, 0, s.head, s.heading);
    EXPECT_EQ(s.verts[144], head_ring[0]);
}

TEST(SnakeSim, GrowthGoesToTheTail)
{
    SnakeArrays s;
    for (int i = 0; i < 80; ++i)  // wraps once, leaves the oldest slot at 8
        s.step(dvec2(0.2 + 0.01 * i, 0.8));
    ASSERT_EQ(s.index, 8u);

    // Growing by 30 gives 72 + 30 = 102 samples and 103 rings, hence 206 vertices, and six indices
    // for each of the 102 gaps between rings, hence 612.
    const grown_snake g = grow_snake(s.verts, s.pos, s.headings, s.index, 30);
    ASSERT_EQ(g.pos_history.size(), 102u);
    ASSERT_EQ(g.heading_history.size(), 102u);
    ASSERT_EQ(g.snake_verts.size(), 206u);
    ASSERT_EQ(g.snake_inds.size(), 612u);
    // Read from the unchanged index: 30 copies of the old oldest sample, then
    // the old samples from oldest to newest (so 31 equal samples lead).
    for (std::size_t i = 0; i < 102; ++i) {
        // The new buffer wraps at 102 and the old one at 72. With index 8, i = 30 compares new
        // slot 38 with old slot 8, and i = 101 compares new slot 7 with old slot 7.
        const std::size_t j = (s.index + i) % 102;
        const std::size_t k = (s.index + (i < 30 ? 0 : i - 30)) % 72;
        EXPECT_EQ(g.pos_history[j], s.pos[k]) << i;
        EXPECT_EQ(g.heading_history[j], s.headings[k]) << i;
    }
    for (std::size_t r = 0; r < 103; ++r) {
        // Vertices are not a ring buffer, so no index is involved: old ring 0 is repeated 30 times
        // in front and old ring r moves to r + 30.
        const std::size_t old = r < 30 ? 0 : r - 30;
        EXPECT_EQ(g.snake_verts[2 * r], s.verts[2 * old]) << r;
        EXPECT_EQ(g.snake_verts[2 * r + 1], s.verts[2 * old + 1]) << r;
    }
}

TEST(SnakeSim, GrowthByZeroCopies)
{
    SnakeArrays s;
    for (int i = 0; i < 5; ++i)
        s.step(dvec2(1, 1));
    const grown_snake g = grow_snake(s.verts, s.pos, s.headings, s.index, 0);
    EXPECT_EQ(g.snake_verts, s.verts);
    EXPECT_EQ(g.pos_history, s.pos);
    EXPECT_EQ(g.heading_history, s.headings);
    EXPECT_EQ(g.snake_inds.narrow, make_new_inds(72).narrow);
}

TEST(SnakeSim, GrownSnakeUnfoldsAsItMoves)
{
    SnakeArrays s;
    for (int i = 0; i < 80; ++i)
        s.step(dvec2(1.2, 0.5 + 0.005 * i));
    const std::vector<dvec2> old = s.verts;
    grown_snake g = grow_snake(s.verts, s.pos, s.headings, s.index, 30);
    // The grown arrays replace the old ones while the index stays at 8, as growth lays out the
    // samples to be read from there.
    s.verts = g.snake_verts;
    s.pos = g.pos_history;
    s.headings = g.heading_history;
    for (int i = 0; i < 30; ++i) {
        // Rings 0 to 30 start out equal and each step shifts one away, so after 29 steps rings 0
        // and 1 still match and after 30 they differ.
        EXPECT_EQ(s.verts[0], s.verts[2]) << "still folded after " << i << " steps";
        s.step(dvec2(1.2, 0.5));
    }
    // The 30 copies have been shifted out: the old rings are back at the tail.
    EXPECT_EQ(s.verts[0], old[0]);
    EXPECT_EQ(s.verts[2], old[2]);
    EXPECT_NE(s.verts[0], s.verts[2]);
    EXPECT_EQ(s.index, (8u + 30u) % 102);
}

}  // namespace
