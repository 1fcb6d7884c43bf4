// The rules of the world and whole frames, driven through a fake platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "main.h"
#include "oldskool_graphics.h"
#include "../record_only_platform.h"

using namespace snake;

// Heap allocations made while counting is on (see NoHeapAllocationInSteadyFrames).
static std::atomic<bool> g_counting{false};
// Counts calls of operator new only. Memory taken directly with malloc does not show up here.
static std::atomic<long> g_allocations{0};

// Replaces the global operator for the whole test program, so it also serves the standard library
// and the test framework. The flag keeps their allocations out of the count.
void* operator new(std::size_t n)
{
    if (g_counting)
        ++g_allocations;
    // malloc(0) may return null, which would look like exhausted memory, so a request for 0 bytes
    // asks for 1.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair an inlined free with the
// new expression and warn about a mismatch that is not there.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
// The size is not needed, as free finds the block by its pointer. Both forms must end in free
// because the memory came from malloc.
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Writes down the name of each call in order and answers with the values a test has set. With the
// defaults a frame runs to its end and the game goes on.
class FakePlatform : public game_platform {
public:
    bool pump_result = true;
    bool begin_result = true;
    bool running_result = true;
    bool quit = false;
    // Position first, then window size: the right edge at half height of an 800 by 600 window.
    pointer_state ptr{800, 300, 800, 600};  // straight ahead from the start
    std::vector<std::string> log;
    std::vector<std::pair<std::string, float>> texts;
    // Off for the allocation tests, since the strings and the growing vectors of the log would be
    // counted too.
    bool logging = true;

    void note(const char* what)
    {
        if (logging)
            log.emplace_back(what);
    }
    // Noted before the answer is given, so a refused call still appears in the log. The other
    // calls with an answer do the same.
    bool pump_events() override { note("pump"); return pump_result; }
    void pump_events_late() override { note("late"); }
    bool begin_frame() override { note("begin"); return begin_result; }
    void issue_draw() override { note("issue"); }
    void end_frame() override { note("end"); }
    bool running() override { note("running?"); return running_result; }
    bool quit_pressed() override { note("quit?"); return quit; }
    pointer_state pointer() override { note("pointer"); return ptr; }
    void begin_world() override { note("world"); }
    void draw_apple(const dvec2&) override { note("apple"); }
    void draw_end_cap(const dvec2&, double, bool flip) override { note(flip ? "tail" : "head"); }
    void draw_snake_body(std::span<const dvec2>, const index_array&) override { note("body"); }
    void begin_text() override { note("text"); }
    // Lines of text go to their own list with their height, so the call log shows only the single
    // "text" entry of begin_text.
    void draw_text(const char* text, float y) override
    {
        if (logging)
            texts.emplace_back(text, y);
    }
};

// The interval of one simulation step, used as the frame interval too, so that a frame normally
// advances the snake once.
constexpr double step = 1.0 / 60;

// The order of the members matters: s is built with the random source inside g, so g must be
// declared before it.
struct Game {
    FakePlatform platform;
    game_context g;
    game_state s;
    double now = 100;

    Game() : g(make_game_context(make_profiler(5))), s(initial_game_state(100, 100, g.apple_rng)) {}

    // The clock moves first, so the first frame already sees one step of elapsed time.
    bool frame()
    {
        now += step;
        return game_frame(g, s, platform, now);
    }
};

// The snake after n steps straight along +x from the centre, with its head
// ring placed as a drawn frame places it.
game_state moved_state(int n)
{
    random_source rng = make_random(666, 1);
    game_state s = initial_game_state(0, 0, rng);
    for (int i = 0; i < n; ++i) {
        // The target lies at the height of the start point, (0.667, 0.5), so the heading stays 0.
        // The returned position, heading and history index must be stored, as the next step starts
        // from them.
        const sim_result r = step_snake(dvec2(1.3, 0.5), 0, s.head_pos, s.heading, s.snake_verts, s.pos_history,
                                        s.heading_history, s.history_index);
        s.head_pos = r.head_pos;
        s.heading = r.heading;
        s.history_index = r.history_index;
    }
    // The last two side points form the head ring: with 146 points it starts at 144. Until it is
    // set, the head quad would not end at the current head position.
    set_snake_vert(s.snake_verts, s.snake_verts.size() - 2, s.head_pos, s.heading);
    return s;
}

// The last segment lies between the last two rings, for 72 segments number 71 with the points 142
// to 145.
quad head_quad_of(const game_state& s) { return grab_quad(s.snake_verts, s.length() - 1); }

// A snake that has turned left at the full rate for 72 steps: a tight coil
// whose head lies on its own body.
game_state coiled_state()
{
    random_source rng = make_random(666, 1);
    game_state s = initial_game_state(0, 0, rng);
    for (int i = 0; i < 72; ++i) {
        // The target is computed anew from each head position and heading, always square to the
        // left. A fixed target would let the snake straighten out once it faced it.
        const dvec2 left = s.head_pos + rotate(dvec2(0.1, 0), s.heading + half_pi);
        const sim_result r = step_snake(left, 0, s.head_pos, s.heading, s.snake_verts, s.pos_history,
                                        s.heading_history, s.history_index);
        s.head_pos = r.head_pos;
        s.heading = r.heading;
        s.history_index = r.history_index;
    }
    set_snake_vert(s.snake_verts, s.snake_verts.size() - 2, s.head_pos, s.heading);
    // Far from the coil, so that the apple cannot be eaten and its position can show whether a
    // restart rolled a new one.
    s.apple_pos = dvec2(0.1, 0.9);
    return s;
}

TEST(SnakeRules, FieldEdgesAreInside)
{
    struct Case {
        dvec2 head;
        bool out;
    };
    // The limits are 1.333 and 1 exactly, with no tolerance: -1e-300 is already outside, and
    // 1.3333 is too, because the width is not 4/3.
    const Case cases[] = {
        {dvec2(1.333, 0.5), false}, {dvec2(0.5, 1), false},      {dvec2(0, 0), false},
        {dvec2(0, 1), false},       {dvec2(1.3331, 0.5), true},  {dvec2(-1e-12, 0.5), true},
        {dvec2(0.5, 1.0000001), true}, {dvec2(0.5, -1e-300), true}, {dvec2(1.3333, 0.5), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(head_outside_field(c.head), c.out) << c.head[0] << ", " << c.head[1];
}

TEST(SnakeRules, EatingGrowsAndGivesGrace)
{
    game_state s = moved_state(10);
    random_source rng = make_random(666, 1);
    // A second generator with the same seed foretells the apple without using up a draw of the one
    // under test.
    const dvec2 next_apple = [] { random_source r = make_random(666, 1); return roll_apple(r); }();
    s.apple_pos = s.head_pos;
    // With any grace left the collision test would be skipped, and its timing section with it.
    s.collision_grace = 0;
    profiler prof = make_profiler(5);
    apply_world_rules(s, head_quad_of(s), rng, prof);
    // An apple adds 30 segments to the 72. The arrays follow from that: 2 * (102 + 1) = 206 side
    // points and 6 * 102 = 612 indices.
    EXPECT_EQ(s.length(), 102u);
    EXPECT_EQ(s.snake_verts.size(), 206u);
    EXPECT_EQ(s.snake_inds.size(), 612u);
    EXPECT_EQ(s.collision_grace, 30);
    EXPECT_EQ(s.apple_pos, next_apple);
    EXPECT_EQ(s.history_index, 10u);
    // The self-collision test ran before the apple was eaten.
    EXPECT_TRUE(profiler_average_time(prof, "collision").has_value());
}

TEST(SnakeRules, AppleOutOfReachIsNotEaten)
{
    game_state s = moved_state(10);
    random_source rng = make_random(1, 1);
    // The apple square and the body both reach 0.02 from their centre line, so they meet at a
    // distance of 0.04. This offset leaves a gap of 0.0001.
    s.apple_pos = s.head_pos + dvec2(0.0, 0.0401);  // the squares only come near
    EXPECT_FALSE(eat_apple(s, head_quad_of(s), rng));
    EXPECT_EQ(s.length(), 72u);
}

TEST(SnakeRules, HeadOnTheStartPointEatsNothing)
{
    // Before the first step the head segment has no length.
    random_source rng = make_random(666, 1);
    game_state s = initial_game_state(0, 0, rng);
    s.apple_pos = s.head_pos;
    // All rings still coincide, so the head quad has no area. It counts as a miss even with the
    // apple exactly on it.
    EXPECT_FALSE(eat_apple(s, head_quad_of(s), rng));
}

TEST(SnakeRules, EatingAndLeavingTheFieldInOneFrameRestartsWithTheNewApple)
{
    game_state s = moved_state(10);
    // Puts the head at x = 1.3335, just past the edge at 1.333. Mesh, history and head move by the
    // same amount, so the head quad stays in step with the head.
    const dvec2 shift(1.3335 - s.head_pos[0], 0);
    for (dvec2& v : s.snake_verts)
        v = v + shift;
    for (dvec2& p : s.pos_history)
        p = p + shift;
    s.head_pos = s.head_pos + shift;
    s.apple_pos = s.head_pos;
    // An arbitrary mark, to show below that a restart leaves the simulation clock alone.
    s.sim_time = 42;
    random_source rng = make_random(666, 1);
    random_source same = make_random(666, 1);
    profiler prof = make_profiler(5);
    apply_world_rules(s, head_quad_of(s), rng, prof);
    // Equal to the first roll of the twin generator: eating rolled once and the restart kept that
    // apple. A second roll would give another position.
    EXPECT_EQ(s.apple_pos, roll_apple(same));
    // The growth from the apple is gone again after the restart.
    EXPECT_EQ(s.length(), 72u);
    EXPECT_EQ(s.collision_grace, 72);
    EXPECT_EQ(s.head_pos, field_centre);
    EXPECT_EQ(s.heading, 0.0);
    EXPECT_EQ(s.history_index, 0u);
    EXPECT_EQ(s.snake_verts, make_new_verts());
    EXPECT_EQ(s.sim_time, 42.0);
}

TEST(SnakeRules, SelfCollisionOnlyWithoutGrace)
{
    const game_state coiled = coiled_state();
    // These two conditions make the rest conclusive: the coil does hit itself and its head is
    // inside the field, so a restart below can only come from the self-collision.
    ASSERT_TRUE(self_collision(coiled.snake_verts, coiled.length(), head_quad_of(coiled)));
    ASSERT_FALSE(head_outside_field(coiled.head_pos));

    // A grace of 1 protects as fully as one of 30.
    for (int grace : {1, 30}) {
        game_state s = coiled;
        s.collision_grace = grace;
        random_source rng = make_random(666, 1);
        profiler prof = make_profiler(5);
        apply_world_rules(s, head_quad_of(s), rng, prof);
        EXPECT_EQ(s.head_pos, coiled.head_pos) << grace;
        EXPECT_EQ(s.collision_grace, grace) << "the rules leave the count to the frame";
        // No average exists, so the test was skipped altogether and not merely ignored.
        EXPECT_EQ(profiler_average_time(prof, "collision"), std::nullopt) << grace;
    }
    game_state s = coiled;
    s.collision_grace = 0;
    random_source rng = make_random(666, 1);
    profiler prof = make_profiler(5);
    apply_world_rules(s, head_quad_of(s), rng, prof);
    EXPECT_EQ(s.head_pos, field_centre);
    EXPECT_EQ(s.collision_grace, 72);
    // A restart after a collision keeps the apple where it was.
    EXPECT_EQ(s.apple_pos, coiled.apple_pos);
    EXPECT_TRUE(profiler_average_time(prof, "collision").has_value());
}

TEST(SnakeRules, TheLastFiveSegmentsAreNotTested)
{
    // Ten long, separate segments along x; the head square sits inside
    // segment k only. Segments 0 to N - 6 = 4 are tested.
    std::vector<dvec2> verts(22);
    // Ten segments need eleven rings, two points each, which gives the 22 above.
    for (std::size_t r = 0; r <= 10; ++r)
        set_snake_vert(verts, 2 * r, dvec2(10.0 * r, 0), 0);
    for (std::size_t k = 0; k < 10; ++k) {
        // The middle of segment k, which runs from 10k to 10k + 10. The square is only 0.04 wide
        // and cannot reach a neighbour.
        const quad head = apple_box(dvec2(10.0 * k + 5, 0));
        EXPECT_EQ(self_collision(verts, 10, head), k <= 4) << k;
    }
    // For 5 segments the last one to test would be 5 - 6, below zero, so nothing is tested
    // although the square lies inside segment 0.
    EXPECT_FALSE(self_collision(verts, 5, apple_box(dvec2(5, 0)))) << "too short to test";
}

TEST(SnakeRules, EverySegmentCountsWhereverItsRunBegins)
{
    // Forty segments along x, far apart; the head square sits inside
    // segment k only, so each run of segments is in turn the one that hits.
    const std::size_t n = 40;
    std::vector<dvec2> verts(2 * (n + 1));
    for (std::size_t r = 0; r <= n; ++r)
        set_snake_vert(verts, 2 * r, dvec2(10.0 * r, 0), 0);
    for (std::size_t k = 0; k < n; ++k) {
        const quad head = apple_box(dvec2(10.0 * k + 5, 0));
        // Written as a sum because k and n are unsigned. Segment 34 is the last that hits (39 <
        // 40), and 35 is the first left out.
        EXPECT_EQ(self_collision(verts, n, head), k + 5 < n) << k;
    }
}

// The far-segment shortcut may only ever say what the full test says. Quads
// and point sets from a small integer grid (touching, collinear, repeated
// and clockwise corners come up often), scaled, nudged by one unit in the
// last place, with a few infinite and NaN coordinates; whenever the
// bounding-box check calls the points outside an edge of the quad, the
// full test must find no collision.
TEST(SnakeRules, FarSegmentShortcutNeverDisagreesWithTheFullTest)
{
    // A fixed seed with a generator the standard defines exactly, so a failing round can be
    // repeated.
    std::mt19937_64 gen(20261215);
    // A plain remainder is used because the results of the standard distributions differ between
    // libraries. n must be above 0.
    auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<uint64_t>(n)); };
    // Infinities turn differences into NaN, 1e300 overflows when multiplied, and the last value is
    // the smallest positive double.
    const double specials[] = {HUGE_VAL, -HUGE_VAL, NAN, 0.0, -0.0, 1e300, -1e300, 5e-324};
    auto coordinate = [&](double scale, double shift) {
        double v = pick(5) * scale + shift;
        if (pick(4) == 0)
            v = std::nextafter(v, pick(2) ? HUGE_VAL : -HUGE_VAL);
        // With 16 coordinates a round, a chance of 1 in 200 puts a special value into about one
        // round in thirteen.
        if (pick(200) == 0)
            v = specials[pick(8)];
        return v;
    };
    int shortcuts = 0, collisions = 0;
    for (int round = 0; round < 200000; ++round) {
        // Each scale has a chance of one third. Scale 1 without a shift gives exact integers,
        // while 0.005, 0.1 and the shift of 0.3 have no exact binary form and bring in rounding.
        const double scale = pick(3) == 0 ? 0.005 : pick(2) ? 1.0 : 0.1;
        const double shift = pick(2) ? 0.0 : 0.3;
        quad a, b;
        for (dvec2& p : a)
            p = dvec2(coordinate(scale, shift), coordinate(scale, shift));
        for (dvec2& p : b)
            p = dvec2(coordinate(scale, shift), coordinate(scale, shift));
        if (pick(8) == 0)
            b[static_cast<std::size_t>(pick(4))] = b[static_cast<std::size_t>(pick(4))];  // repeated corner
        if (pick(8) == 0)
            a = {dvec2(0, 0), dvec2(scale, 0), dvec2(scale, scale), dvec2(0, scale)};  // a proper square
        const bool full = convex_sat_collision(a, b);
        collisions += full;
        // The check goes one way only: when the shortcut finds nothing, the full test may still
        // answer either way.
        if (outside_an_edge(edges_of(a), b)) {
            ++shortcuts;
            ASSERT_FALSE(full) << "round " << round;
        }
    }
    // Both answers came up often enough to mean something.
    EXPECT_GT(shortcuts, 20000);
    EXPECT_GT(collisions, 20000);
}

TEST(SnakeFrame, SimulationStepsAtMostOncePerCall)
{
    FakePlatform p;
    random_source rng = make_random(666, 1);
    game_state s = initial_game_state(0, 0, rng);
    const double t1 = 5 + 1.0 / 60;
    // Returns the result without storing it in s, so head, heading and index start from the same
    // values in every call.
    auto sim = [&](double sim_time, double now) {
        return simulate_snake(p, 0, sim_time, now, s.head_pos, s.heading, s.snake_verts, s.pos_history,
                              s.heading_history, s.history_index);
    };
    // The largest double below the due time: one rounding unit early is still too early for a
    // step.
    sim_result r = sim(5, std::nextafter(t1, 0));
    EXPECT_EQ(r.sim_time, 5.0);
    EXPECT_EQ(r.history_index, 0u);
    // Late events are pumped even when no step is due, but the pointer is read only for a step.
    EXPECT_EQ(p.log, (std::vector<std::string>{"late"}));
    r = sim(5, t1);
    EXPECT_EQ(r.sim_time, t1);
    EXPECT_EQ(r.history_index, 1u);
    EXPECT_EQ(p.log, (std::vector<std::string>{"late", "late", "pointer"}));
    // Far behind: still one step per call.
    r = sim(5, 1000);
    // The clock moves by one step to t1, not to 1000, so a long stall is not caught up within one
    // call.
    EXPECT_EQ(r.sim_time, t1);
}

TEST(SnakeFrame, DrawOrderAndSections)
{
    Game g;
    EXPECT_TRUE(g.frame());
    const std::vector<std::string> want = {"pump", "begin", "late", "pointer", "quit?", "world", "apple", "head",
                                           "tail", "body", "text", "issue", "end", "running?"};
    // The whole list is compared, so an extra, lost or swapped call fails. The simulation runs
    // after begin and before the world is drawn.
    EXPECT_EQ(g.platform.log, want);
    for (const char* key : {"begin-frame", "draw-snake", "draw-ends", "make-snake-verts", "draw-text", "issue-draw",
                            "end-frame"})
        EXPECT_TRUE(profiler_average_time(g.g.prof, key).has_value()) << key;
    // A new snake starts with grace, so the first frame has no collision test to time.
    EXPECT_FALSE(profiler_average_time(g.g.prof, "collision").has_value());
}

TEST(SnakeFrame, TextLinesOfTheFirstFrame)
{
    Game g;
    const double last = g.now;
    // The start of the interval that the last line of text shows.
    g.s.last_frame_time = last;
    g.frame();
    const auto& t = g.platform.texts;
    ASSERT_EQ(t.size(), 13u);
    // The four times read "false" because nothing has been measured when the text is composed: the
    // collision test is under grace, and the text, issue and end sections have not finished yet.
    const std::pair<std::string, float> fixed[] = {
        {"Apple pos: (0.9169013835432905, 0.29874088260315423)", 16},
        {"Length: 72", 32},
        {"Heading: 0", 48},
        {"  Collision Time: false", 160},
        {"Draw Text Time: false", 176},
        {"Issue Draw Time: false", 192},
        {"End Frame Time: false", 208},
    };
    // One step moves the head by 0.005, from 0.667 to 0.672.
    EXPECT_EQ(t[0].first, "Pos: (0.672, 0.5)");
    EXPECT_EQ(t[0].second, 0);
    EXPECT_EQ(t[1], fixed[0]);
    EXPECT_EQ(t[2], fixed[1]);
    EXPECT_EQ(t[3], fixed[2]);
    const std::pair<const char*, float> timed[] = {
        {"Begin Frame Time: ", 96}, {"Draw Snake Time: ", 112}, {"  Draw Ends: ", 128},
        {"  Make Snake Verts Time: ", 144},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the line begins with the label.
        EXPECT_EQ(t[4 + i].first.rfind(timed[i].first, 0), 0u) << t[4 + i].first;
        // These sections have already run in this frame. Their durations vary, so all that can be
        // checked is that a number is shown.
        EXPECT_NE(t[4 + i].first, std::string(timed[i].first) + "false");
        EXPECT_EQ(t[4 + i].second, timed[i].second);
    }
    for (std::size_t i = 3; i < 7; ++i)
        EXPECT_EQ(t[5 + i], fixed[i]);
    EXPECT_EQ(t[12].second, 224);
    EXPECT_EQ(t[12].first.substr(0, 9), "Deltime: ");
    // Milliseconds, about 16.67. Exact equality works because the text holds enough digits to give
    // back the same double.
    EXPECT_EQ(std::stod(t[12].first.substr(9)), 1000 * (g.now - last));
}

TEST(SnakeFrame, DisplayForms)
{
    char buf[64];
    EXPECT_EQ(format_value(buf, 0.1), "0.1");
    EXPECT_EQ(format_value(buf, 12.8), "12.8");
    EXPECT_EQ(format_value(buf, 1.0 / 3), "0.3333333333333333");
    EXPECT_EQ(format_value(buf, dvec2(0.667, -0.5)), "(0.667, -0.5)");
    EXPECT_EQ(format_value(buf, std::size_t{102}), "102");
    EXPECT_EQ(format_value(buf, std::optional<double>()), "false");
    EXPECT_EQ(format_value(buf, std::optional<double>(2.5)), "2.5");
    // Round trip: the full value is shown.
    const double v = 0.1 + 0.2;
    EXPECT_EQ(std::stod(std::string(format_value(buf, v))), v);
    // A short buffer truncates rather than overruns.
    char tiny[4];
    // The full text "(0.125, 0.5)" has 12 characters. The returned view must stay within the 4
    // bytes.
    EXPECT_LE(format_value(tiny, dvec2(0.125, 0.5)).size(), 4u);
}

TEST(SnakeFrame, CollisionTimeAppearsWhenTheGraceRunsOut)
{
    Game g;
    g.platform.logging = false;
    // The rules run before the count goes down, so frame 72 still sees a grace of 1 and only frame
    // 73 sees 0.
    for (int frame = 1; frame <= 72; ++frame) {
        g.frame();
        ASSERT_FALSE(profiler_average_time(g.g.prof, "collision").has_value()) << frame;
    }
    EXPECT_EQ(g.s.collision_grace, 0);
    g.frame();
    EXPECT_TRUE(profiler_average_time(g.g.prof, "collision").has_value());
    EXPECT_EQ(g.s.collision_grace, 0);
}

TEST(SnakeFrame, QuitKeyFinishesTheFrame)
{
    Game g;
    g.platform.quit = true;
    EXPECT_FALSE(g.frame());
    EXPECT_EQ(g.platform.log.back(), "end");  // drawn in full; Running not asked
    EXPECT_FALSE(g.g.keep_running);
}

TEST(SnakeFrame, ClosedWindowEndsAfterTheFrame)
{
    Game g;
    g.platform.running_result = false;
    EXPECT_FALSE(g.frame());
    const std::vector<std::string>& log = g.platform.log;
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "issue");
    EXPECT_EQ(log[log.size() - 2], "end");
    EXPECT_EQ(log.back(), "running?");
}

TEST(SnakeFrame, FrameNotBegunAppliesNoRule)
{
    // The two ways a frame can fail to begin: the pump refuses and begin is not called at all, or
    // begin itself refuses.
    for (bool pump : {false, true}) {
        Game g;
        g.platform.pump_result = pump;
        g.platform.begin_result = false;
        g.s = moved_state(10);
        g.s.head_pos = dvec2(1.4, 0.5);  // outside the field
        // Sets the clock level with the state, so the frame below is worth exactly one step and
        // takes the history index from 10 to 11.
        g.s.sim_time = g.now;
        g.s.last_frame_time = g.now;
        EXPECT_TRUE(g.frame());
        EXPECT_NE(g.s.head_pos, field_centre) << pump;
        EXPECT_EQ(g.s.history_index, 11u) << "the simulation still advances";
        // The grace falls from 72 even in a frame that is not drawn.
        EXPECT_EQ(g.s.collision_grace, 71);
        for (const std::string& call : g.platform.log)
            EXPECT_TRUE(call != "world" && call != "issue" && call != "end") << call;
        EXPECT_EQ(std::count(g.platform.log.begin(), g.platform.log.end(), "begin"), pump ? 1 : 0);
        // The next drawn frame restarts.
        g.platform.pump_result = g.platform.begin_result = true;
        g.frame();
        EXPECT_EQ(g.s.head_pos, field_centre);
    }
}

TEST(SnakeFrame, GraceCountsDownAndStopsAtZero)
{
    Game g;
    g.platform.logging = false;
    g.s.collision_grace = 2;
    g.frame();
    EXPECT_EQ(g.s.collision_grace, 1);
    g.frame();
    EXPECT_EQ(g.s.collision_grace, 0);
    g.frame();
    EXPECT_EQ(g.s.collision_grace, 0);
}

TEST(SnakeFrame, PointerSteersTheSnake)
{
    Game g;
    g.platform.logging = false;
    // Pointer heights run downward from the top of the window, while y in the field grows upward,
    // so 0 here means up.
    g.platform.ptr = {400, 0, 800, 600};  // straight above the start
    for (int i = 0; i < 20; ++i)
        g.frame();
    EXPECT_NEAR(g.s.heading, half_pi, 0.1);
    // Twenty steps of 0.005 make a path of 0.1, so over half of it must have gone upward despite
    // the turn.
    EXPECT_GT(g.s.head_pos[1], 0.55);
}

TEST(SnakeFrame, NoHeapAllocationInSteadyFrames)
{
    Game g;
    g.platform.logging = false;
    g.frame();
    // From the second frame on, through the end of the start grace, when
    // the collision section first runs.
    g_allocations = 0;
    g_counting = true;
    // At 0.005 a step, 121 frames bring the head to about 1.272, short of the edge at 1.333. The
    // first apple, at height 0.299, lies well off the path at 0.5.
    for (int i = 0; i < 120; ++i)
        g.frame();
    // Switched off before the checks, as the test framework may allocate.
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_TRUE(profiler_average_time(g.g.prof, "collision").has_value());
    EXPECT_EQ(g.s.length(), 72u) << "the snake stayed alive and whole";
}

// The same through the game's own drawing half, into a drawing context
// with no device: the body's floats, the layer's arrays and commands all
// keep their memory from frame to frame.
TEST(SnakeFrame, NoHeapAllocationInSteadyFramesWithTheDrawingLayer)
{
    OldskoolContext* k = osCreateContextRecord(nullptr);
    give_stand_in_textures(k);
    const hemisphere_data cap = get_hemisphere_data(30, false);
    record_only_platform platform(k, cap, {800, 300, 800, 600});
    game_context g = make_game_context(make_profiler(5));
    game_state s = initial_game_state(100, 100, g.apple_rng);
    double now = 100;
    // More than the 72 frames of grace, so every section, the collision test included, has run
    // once before counting starts.
    for (int i = 0; i < 80; ++i)
        game_frame(g, s, platform, now += step);
    // Compared separately because the counter sees only operator new, not memory a layer might
    // obtain in another way.
    const size_t vertsize = k->vertsize, indsize = k->indsize, cmdsize = k->cmdsize;
    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 40; ++i)
        game_frame(g, s, platform, now += step);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0);
    EXPECT_EQ(k->vertsize, vertsize);
    EXPECT_EQ(k->indsize, indsize);
    EXPECT_EQ(k->cmdsize, cmdsize);
    // Shows that geometry was recorded, so unchanged sizes do not come from drawing nothing.
    EXPECT_GT(k->numverts, 0);
    EXPECT_EQ(s.length(), 72u) << "the snake stayed alive and whole";
    osFreeContextRecord(k);
}

TEST(SnakeRun, ExitStatusMapping)
{
    struct Case {
        exit_value v;
        int status;
    };
    // Integers keep their low 32 bits, so 0x100000007 gives 7. A bool maps to success or failure,
    // with false as 1, and an empty or floating-point value counts as success. The int64_t braces
    // select the integer alternative of the variant.
    const Case cases[] = {
        {int64_t{3}, 3}, {int64_t{0}, 0}, {int64_t{0x100000007}, 7}, {false, 1},
        {true, 0},       {std::monostate{}, 0}, {2.5, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exit_status(c.v), c.status) << c.v.index();
}

}  // namespace
