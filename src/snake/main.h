// The snake game: simulation, mesh, apple, rules, the frame and the whole
// run from start-up to shutdown.
//
// Everything that needs no window is a plain function over values or over
// game_state. The frame reaches the shell, the input state and the drawing
// layer only through game_platform, so tests drive whole frames without a
// window; run_game() plugs in the real platform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "profile.h"
#include "sat2d.h"
#include "tg_assert.h"
#include "vec.h"

typedef struct OldskoolContext OldskoolContext;

namespace snake {

inline constexpr double pi = std::numbers::pi;  // == acos(-1)
inline constexpr double half_pi = pi / 2;

inline constexpr int steps_per_second = 60;
inline constexpr double step_length = 1 * 0.005;  // speed factor times the base step
inline constexpr double max_turn = 0.15;          // radians per step
inline constexpr double half_width = 0.02;        // of the body; also the cap radius and half the apple
inline constexpr std::size_t initial_length = 72;
inline constexpr dvec2 field_centre{0.667, 0.5};
// The rules' field; the projection shows x up to 1.3333.
inline constexpr double field_width = 1.333;
inline constexpr double field_height = 1;
inline constexpr int start_grace = 72;
inline constexpr int eat_grace = 30;
inline constexpr int eat_growth = 30;
inline constexpr int profiler_samples = 5;
// The pointer mapping of a window of the created size.
inline constexpr int window_width = 800;
inline constexpr int window_height = 600;

using quad = std::array<dvec2, 4>;

// ---------------------------------------------------------------------------
// Plane geometry

// The trigonometry of the rules. The game uses the C runtime's; a match
// that two machines must agree on passes maths of its own, written with
// the basic operations only, since the runtimes differ in the last bits.
struct crt_maths {
    static double sin(double x);
    static double cos(double x);
    static double atan2(double y, double x);
};

// Unit vector along v; (0, 0) when v's length is 0 or its square underflows.
dvec2 dvec2_normalize(const dvec2& v);
dvec2 translate(const dvec2& v, const dvec2& offset);
dvec2 scale(const dvec2& v, double s);
// Counter-clockwise by angle radians.
template <class Maths>
dvec2 rotate_with(const dvec2& v, double angle)
{
    const double s = Maths::sin(angle);
    const double c = Maths::cos(angle);
    return dvec2(c * v[0] + (-1 * s) * v[1], s * v[0] + c * v[1]);
}
dvec2 rotate(const dvec2& v, double angle);
// Body segment i (between rings i and i + 1), counter-clockwise when ring
// i + 1 lies ahead of ring i.
quad grab_quad(std::span<const dvec2> snake_verts, std::size_t i);

// ---------------------------------------------------------------------------
// Mesh

// Triangle indices of the body. Past 32767 segments 16 bits no longer reach
// every side point, so the array switches to 32-bit entries.
struct index_array {
    std::vector<uint16_t> narrow;
    std::vector<uint32_t> wide;
    bool is_wide = false;

    std::size_t size() const { return is_wide ? wide.size() : narrow.size(); }
    uint32_t operator[](std::size_t i) const { return is_wide ? wide[i] : narrow[i]; }
    const void* data() const { return is_wide ? static_cast<const void*>(wide.data()) : narrow.data(); }
};

// 73 rings, all centred on the field centre with heading 0.
std::vector<dvec2> make_new_verts();
// Two triangles per segment for n segments.
index_array make_new_inds(std::size_t n);
// Writes the ring centred at p with heading h at entries i (left) and i + 1.
template <class Maths>
void set_snake_vert_with(std::span<dvec2> verts, std::size_t i, const dvec2& p, double h)
{
    verts[i] = translate(rotate_with<Maths>(scale(dvec2(0.0, 1.0), half_width), h), p);
    verts[i + 1] = translate(rotate_with<Maths>(scale(dvec2(0.0, -1.0), half_width), h), p);
}
void set_snake_vert(std::span<dvec2> verts, std::size_t i, const dvec2& p, double h);
// Drops the tail ring, moves every ring one place toward the tail and
// writes the head ring from p and h.
void make_snake_verts(std::span<dvec2> verts, const dvec2& p, double h);
// x, y of every side point as 32-bit floats, into out (resized, capacity kept).
void snake_body_floats(std::span<const dvec2> verts, std::vector<float>& out);

// ---------------------------------------------------------------------------
// Apple and end caps

// The apple's random source: a 32-bit permuted congruential generator with
// a selectable stream, and doubles built from 53 of its bits. Integer
// arithmetic only, so a seed gives the same apples on every compiler and
// platform.
class random_source {
public:
    random_source(uint64_t seed, uint64_t stream);
    uint32_t next_u32();
    // Uniform in [0, 1).
    double next_double();
    // The generator's whole state, for a checksum of a state that holds one.
    uint64_t state() const { return state_; }
    uint64_t increment() const { return inc_; }

private:
    uint64_t state_ = 0;
    uint64_t inc_ = 0;
};

random_source make_random(uint64_t seed, uint64_t stream);
// The apple for two draws in [0, 1): the field minus a 2.5 % margin.
dvec2 apple_position(double r1, double r2);
// Advances rng by two draws.
dvec2 roll_apple(random_source& rng);
// The apple's square, counter-clockwise from the lower left.
quad apple_box(const dvec2& apple_pos);

struct hemisphere_data {
    std::vector<float> verts;     // x, y per point
    std::vector<uint16_t> inds;   // fan triangles around the last point
};
// n points (n >= 2) on the unit half-circle toward +x (-x when flipped).
hemisphere_data get_hemisphere_data(int n, bool flipped);

// ---------------------------------------------------------------------------
// Simulation

// x brought into (-pi, pi] at a fixed cost; -pi becomes pi. Angles
// beyond 1e15 radians, whose place in a turn no double holds, give 0;
// infinities and NaN come back as they are.
double wrap_angle(double x);
std::vector<dvec2> make_new_pos_history();
std::vector<double> make_new_heading_history();

// The pointer, in window units with y down, as a point of the field.
// width and height are the window's size in the same units; a window with
// no area maps as one of the created size.
dvec2 pointer_to_field(int mx, int my, int width, int height);
// The heading after one step of turning from heading toward target, kept
// within (-pi, pi].
template <class Maths>
double steer_with(const dvec2& head_pos, double heading, const dvec2& target)
{
    const dvec2 dir = dvec2_normalize(dvec2_add(target, dvec2_mul(-1.0, head_pos)));
    const double target_angle = Maths::atan2(dir[1], dir[0]);
    const double d = wrap_angle(target_angle - heading);
    double turn = d;
    if ((d < 0 ? -d : d) > max_turn)
        turn = d > 0 ? max_turn : -max_turn;
    return wrap_angle(heading + turn);
}
double steer(const dvec2& head_pos, double heading, const dvec2& target);

struct head_step {
    dvec2 pos;
    double heading;
};
// Where the head goes in one step toward target: it turns, then moves one
// step length along its new heading.
template <class Maths>
head_step next_head(const dvec2& target, const dvec2& head_pos, double heading)
{
    const double h = steer_with<Maths>(head_pos, heading, target);
    return {dvec2_add(dvec2(step_length * Maths::cos(h), step_length * Maths::sin(h)), head_pos), h};
}

struct sim_result {
    dvec2 head_pos;
    double heading;
    std::size_t history_index;
    double sim_time;
};

// The body following its head for one step: the head moves to new_head
// with new_heading, the side points slide one ring toward the tail and the
// old head sample goes into the histories. Sim time becomes t1.
sim_result advance_snake(const dvec2& new_head, double new_heading, double t1, const dvec2& head_pos,
                         double heading, std::span<dvec2> snake_verts, std::span<dvec2> pos_history,
                         std::span<double> heading_history, std::size_t history_index);

// One step toward target, finishing at sim time t1: moves the head, slides
// the side points and stores the old head sample in the histories.
sim_result step_snake(const dvec2& target, double t1, const dvec2& head_pos, double heading,
                      std::span<dvec2> snake_verts, std::span<dvec2> pos_history,
                      std::span<double> heading_history, std::size_t history_index);

struct grown_snake {
    std::vector<dvec2> snake_verts;
    index_array snake_inds;
    std::vector<dvec2> pos_history;
    std::vector<double> heading_history;
};

// count more samples at the tail, folded onto the oldest one; the caller's
// history_index stays valid.
grown_snake grow_snake(std::span<const dvec2> snake_verts, std::span<const dvec2> pos_history,
                       std::span<const double> heading_history, std::size_t history_index, std::size_t count);

// ---------------------------------------------------------------------------
// Game state and rules

// One snake: its mesh, its histories and its head.
struct snake_body {
    std::vector<dvec2> snake_verts;
    index_array snake_inds;
    std::vector<dvec2> pos_history;
    std::vector<double> heading_history;
    std::size_t history_index = 0;
    dvec2 head_pos = field_centre;
    double heading = 0;

    std::size_t length() const { return pos_history.size(); }
};

// The snake of the start and of every restart: 72 samples at the centre,
// heading along +x.
void reset_snake(snake_body& b);
// The growth on eating: 30 more samples at the tail.
void grow_by_eating(snake_body& b);

// What one frame hands to the next: the snake, and around it the times,
// the grace counter and the apple.
struct game_state : snake_body {
    double sim_time = 0;
    double last_frame_time = 0;
    int collision_grace = start_grace;
    dvec2 apple_pos;
};

// The state at start-up: t0, t1 the two first clock readings; the apple is
// rng's first use.
game_state initial_game_state(double t0, double t1, random_source& rng);
// A new snake at the centre; time and apple stay.
void restart_game(game_state& s);
// Inclusive edges: 0, 1.333 and 1 are inside.
bool head_outside_field(const dvec2& head_pos);
// The head segment against segments 0 to N - 6; every one is tested.
bool self_collision(std::span<const dvec2> snake_verts, std::size_t length, const quad& head_quad);

// The edges of a quad as convex_sat_collision walks them, closing edge
// first: outward normal (nx, ny) and offset c of each.
struct quad_edges {
    std::array<double, 4> nx, ny, c;
};
quad_edges edges_of(const quad& q);
// True when every one of points lies on or outside one edge of e, shown
// with the points' bounding box alone: then convex_sat_collision of that
// quad against any polygon of these points is false. False says nothing.
bool outside_an_edge(const quad_edges& e, std::span<const dvec2> points);
// The same for points known only by a box that holds them all.
bool box_outside_an_edge(const quad_edges& e, double minx, double miny, double maxx, double maxy);
// Eats the apple when the head segment touches its square: a new apple, 30
// more samples, 30 frames of grace. True when eaten.
bool eat_apple(game_state& s, const quad& head_quad, random_source& rng);
// Self-collision (only at grace 0, timed as "collision"), eating, leaving the
// field and the restart, in that order.
void apply_world_rules(game_state& s, const quad& head_quad, random_source& rng, profiler& prof);

// The head segment against every segment of another snake's body.
bool hits_body(const snake_body& other, const quad& head_quad);
bool hits_own_body(const snake_body& b, const quad& head_quad);
dvec2 head_of(const snake_body& b);
void restart_body(snake_body& b);

// The rules for one to four snakes on one field, written once for any body
// that offers hits_own_body, hits_body, head_of, grow_by_eating and
// restart_body: the game's own snake_body and the duel's.
template <class Body>
struct rules_player {
    Body* body = nullptr;
    int* grace = nullptr;
    quad head_quad{};
    // What the rules did to this snake.
    bool ate = false;
    bool restarted = false;
};

// Eats the apple when the head segment touches its square: a new apple, 30
// more samples, 30 ticks of grace. True when eaten.
template <class Body>
bool eat_apple(Body& b, int& grace, dvec2& apple_pos, const quad& head_quad, random_source& rng)
{
    if (!convex_sat_collision(head_quad, apple_box(apple_pos)))
        return false;
    apple_pos = roll_apple(rng);
    grow_by_eating(b);
    grace = eat_grace;
    return true;
}

// For every snake, in order: collision at grace 0 (its own body, timed as
// "collision" when prof is given, and every other snake's), then eating,
// then leaving the field, and the restart after either collision. All
// collisions are judged before any snake eats or restarts, so the order of
// the players changes only who eats an apple both reach in one step.
inline constexpr std::size_t max_rules_players = 4;
template <class Body>
void apply_rules(std::span<rules_player<Body>> players, dvec2& apple_pos, random_source& rng, profiler* prof)
{
    std::array<bool, max_rules_players> collided{};
    TG_ASSERT(players.size() <= collided.size());
    for (std::size_t i = 0; i < players.size(); ++i) {
        rules_player<Body>& p = players[i];
        if (*p.grace != 0)
            continue;
        if (prof)
            profile(*prof, "collision", [&] { collided[i] = hits_own_body(*p.body, p.head_quad); });
        else
            collided[i] = hits_own_body(*p.body, p.head_quad);
        for (std::size_t j = 0; j < players.size(); ++j)
            if (j != i && hits_body(*players[j].body, p.head_quad))
                collided[i] = true;
    }
    for (std::size_t i = 0; i < players.size(); ++i) {
        rules_player<Body>& p = players[i];
        p.ate = eat_apple(*p.body, *p.grace, apple_pos, p.head_quad, rng);
        if (head_outside_field(head_of(*p.body)))
            collided[i] = true;
        p.restarted = collided[i];
        if (collided[i]) {
            restart_body(*p.body);
            *p.grace = start_grace;
        }
    }
}

// ---------------------------------------------------------------------------
// The platform as one frame sees it

struct pointer_state {
    int x = 0, y = 0;            // window units, y down
    int width = 0, height = 0;   // the window's size in the same units
};

class game_platform {
public:
    virtual ~game_platform() = default;
    virtual bool pump_events() = 0;
    virtual void pump_events_late() = 0;
    virtual bool begin_frame() = 0;
    virtual void issue_draw() = 0;
    virtual void end_frame() = 0;
    virtual bool running() = 0;
    virtual bool quit_pressed() = 0;
    virtual pointer_state pointer() = 0;
    // Resets the drawing layer, clears to black, projects the field.
    virtual void begin_world() = 0;
    virtual void draw_apple(const dvec2& apple_pos) = 0;
    virtual void draw_end_cap(const dvec2& p, double angle, bool flip) = 0;
    virtual void draw_snake_body(std::span<const dvec2> snake_verts, const index_array& snake_inds) = 0;
    // Pixel projection of an 800 by 600 window, white.
    virtual void begin_text() = 0;
    virtual void draw_text(const char* text, float y) = 0;
};

// The drawing half of the platform: the world and the text through the
// drawing layer context osk. The shell half (events, frames, pointer) is
// left to a derived class; the game's own derives the window's, and a
// record-only context with no device serves benchmarks.
class drawing_platform : public game_platform {
public:
    drawing_platform(OldskoolContext* osk, const hemisphere_data& cap) : osk_(osk), cap_(cap) {}
    void begin_world() override;
    void draw_apple(const dvec2& apple_pos) override;
    void draw_end_cap(const dvec2& p, double angle, bool flip) override;
    void draw_snake_body(std::span<const dvec2> snake_verts, const index_array& snake_inds) override;
    void begin_text() override;
    void draw_text(const char* text, float y) override;

protected:
    OldskoolContext* osk_;

private:
    const hemisphere_data& cap_;
    std::vector<float> floats_;  // the body's vertices, reused every frame
};

// At most one step of 1/60 s toward the pointer; late events are pumped on
// every call. dt is the frame time, not used by the step.
sim_result simulate_snake(game_platform& platform, double dt, double sim_time, double now,
                          const dvec2& head_pos, double heading, std::span<dvec2> snake_verts,
                          std::span<dvec2> pos_history, std::span<double> heading_history,
                          std::size_t history_index);

// Display forms of the on-screen values: shortest round-trip doubles, a
// dvec2 as "(x, y)", no value as "false".
inline constexpr std::string_view no_value_text = "false";
std::string_view format_value(std::span<char> buf, double v);
std::string_view format_value(std::span<char> buf, const dvec2& v);
std::string_view format_value(std::span<char> buf, std::size_t v);
std::string_view format_value(std::span<char> buf, const std::optional<double>& v);

// Module-level state of a running game.
struct game_context {
    profiler prof;
    random_source apple_rng;
    bool keep_running = true;
    std::array<char, 160> line{};  // one text line, reused every frame
};

game_context make_game_context(profiler prof);

// The thirteen lines of figures.
void draw_text_pass(game_context& g, const game_state& s, game_platform& platform, double dt);
// Draws the field, apple, caps and body, and applies the rules.
void world_pass(game_context& g, game_state& s, game_platform& platform);
// One whole frame at clock time now. False when the game ends.
bool game_frame(game_context& g, game_state& s, game_platform& platform, double now);

// ---------------------------------------------------------------------------
// The run

// What the game logic ends with, and the process exit status it gives:
// an integer n -> n (low 32 bits), false -> 1, anything else -> 0.
using exit_value = std::variant<std::monostate, bool, int64_t, double>;
int exit_status(const exit_value& v);

// Start-up, game loop, shutdown. False when the window or the drawing layer
// cannot be brought up (their message is printed). An exception ends the
// game after shutting down what was brought up, then propagates.
exit_value run_game();

}  // namespace snake
