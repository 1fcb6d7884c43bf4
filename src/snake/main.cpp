/*
 * Runs the snake game from start-up to exit status: steering, the body mesh, collisions, the frame
 * loop and the drawing calls. game_frame drives each turn: it pumps events, lets simulate_snake
 * take at most one fixed step towards the pointer, and, if a frame could begin, has world_pass
 * draw the world and apply the rules before the text goes on top. The snake is a strip of vertex
 * pairs ordered tail to head, together with ring buffers of past head positions and headings whose
 * history_index marks the oldest entry, the tail. Stepping, growing and drawing all rely on those
 * arrays staying in step. run_game opens the platform, builds the context and state, and loops
 * until game_frame returns false.
 */
#include "main.h"

#include "cmain.h"
#include "shell_platform.h"
#include "input.h"
#include "oldskool_graphics.h"
#include "tessel_graphics_basic.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace snake {

// ---------------------------------------------------------------------------
// Plane geometry

dvec2 dvec2_normalize(const dvec2& v)
{
    // The zero vector has no direction and comes back as zero, since dividing by its length would
    // give NaN. For example (3, 4) has length 5 and gives (0.6, 0.8).
    const double x = v[0];
    const double y = v[1];
    const double len = std::sqrt(x * x + y * y);
    if (len == 0)
        return dvec2(0.0, 0.0);
    return dvec2(x / len, y / len);
}

dvec2 translate(const dvec2& v, const dvec2& offset) { return dvec2_add(v, offset); }

dvec2 scale(const dvec2& v, double s) { return dvec2_mul(v, s); }

// The C runtime's functions, passed as the maths policy to the _with templates; rotate, steer,
// set_snake_vert and step_snake all go through it.
double crt_maths::sin(double x) { return std::sin(x); }
double crt_maths::cos(double x) { return std::cos(x); }
double crt_maths::atan2(double y, double x) { return std::atan2(y, x); }

dvec2 rotate(const dvec2& v, double angle) { return rotate_with<crt_maths>(v, angle); }

// Segment i lies between vertex pairs i and i + 1. The last two corners are swapped relative to
// storage so that the four run round the outline instead of crossing it: segment 0 is 0, 1, 3, 2.
quad grab_quad(std::span<const dvec2> snake_verts, std::size_t i)
{
    return {snake_verts[2 * i], snake_verts[2 * i + 1], snake_verts[2 * i + 3], snake_verts[2 * i + 2]};
}

// ---------------------------------------------------------------------------
// Mesh

std::vector<dvec2> make_new_verts()
{
    // A body of n segments needs n + 1 vertex pairs, one more than its history has entries. All
    // pairs start at the field's centre, so the new body has no length and unfolds as steps push
    // new pairs in.
    std::vector<dvec2> verts(2 * (initial_length + 1));
    for (std::size_t r = 0; r <= initial_length; ++r)
        set_snake_vert(verts, 2 * r, field_centre, 0);
    return verts;
}

namespace {
// Two triangles for each segment, over the same corners and in the same order as grab_quad:
// segment 0 gives 0, 1, 3 and 0, 3, 2. T must be able to hold 2n + 1; make_new_inds checks that
// before choosing it.
template <typename T>
std::vector<T> segment_indices(std::size_t n)
{
    std::vector<T> inds(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const T a = static_cast<T>(2 * i);
        const T b = static_cast<T>(2 * i + 1);
        const T c = static_cast<T>(2 * i + 3);
        const T d = static_cast<T>(2 * i + 2);
        T* out = &inds[6 * i];
        out[0] = a; out[1] = b; out[2] = c;
        out[3] = a; out[4] = c; out[5] = d;
    }
    return inds;
}
}  // namespace

// Indices are 16 bits wide up to n = 32767, whose largest index is 65535, and 32 bits wide beyond.
// is_wide has to agree with the filled vector, as the draw call picks its index type from it.
index_array make_new_inds(std::size_t n)
{
    index_array inds;
    // The largest index is 2n + 1.
    if (2 * n + 1 <= UINT16_MAX) {
        inds.narrow = segment_indices<uint16_t>(n);
    } else {
        if (2 * n + 1 > UINT32_MAX)
            throw std::length_error("snake too long to index");
        inds.wide = segment_indices<uint32_t>(n);
        inds.is_wide = true;
    }
    return inds;
}

void set_snake_vert(std::span<dvec2> verts, std::size_t i, const dvec2& p, double h)
{
    set_snake_vert_with<crt_maths>(verts, i, p, h);
}

// Moves the strip on by one step: the oldest pair drops off the front, the rest move down by one
// pair, and the new head's pair goes into the freed end. The span must hold at least one pair.
void make_snake_verts(std::span<dvec2> verts, const dvec2& p, double h)
{
    // The ranges overlap, which a forward copy allows because the destination starts before the
    // source.
    std::copy(verts.begin() + 2, verts.end(), verts.begin());
    set_snake_vert(verts, verts.size() - 2, p, h);
}

// Narrows the vertices to packed x, y floats for the drawing layer. Resizing the caller's vector
// lets its storage be reused from one frame to the next.
void snake_body_floats(std::span<const dvec2> verts, std::vector<float>& out)
{
    out.resize(2 * verts.size());
    float* dst = out.data();
    for (const dvec2& v : verts) {
        dst[0] = static_cast<float>(v[0]);
        dst[1] = static_cast<float>(v[1]);
        dst += 2;
    }
}

// ---------------------------------------------------------------------------
// Apple and end caps

random_source::random_source(uint64_t seed, uint64_t stream)
{
    // The increment has to be odd for the 64-bit generator to reach its full period; the shift and
    // the set bit make it so for any stream number.
    inc_ = (stream << 1u) | 1u;
    next_u32();
    state_ += seed;
    next_u32();
}

// One PCG32 step: the output is made from the old state, while the state moves on by a multiply
// and an add modulo 2^64.
uint32_t random_source::next_u32()
{
    const uint64_t old = state_;
    state_ = old * 6364136223846793005ULL + inc_;
    const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18u) ^ old) >> 27u);
    const uint32_t rot = static_cast<uint32_t>(old >> 59u);
    // Rotates right by the top five bits of the old state. The mask turns a left shift of 32,
    // undefined for a 32-bit value, into 0 when rot is 0.
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
}

// Uniform in [0, 1): the top 53 of 64 random bits, scaled by 2^-53, so the result is exact and
// never reaches 1. The high word is drawn first, and swapping the two draws would change the
// sequence.
double random_source::next_double()
{
    const uint64_t hi = next_u32();
    const uint64_t lo = next_u32();
    const uint64_t x = (hi << 32) | lo;
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

random_source make_random(uint64_t seed, uint64_t stream) { return random_source(seed, stream); }

dvec2 apple_position(double r1, double r2)
{
    return dvec2(1.333 * (0.025 + 0.95 * r1), 0.025 + 0.95 * r2);
}

dvec2 roll_apple(random_source& rng)
{
    // Two statements fix the order, x before y; as arguments of a single call the draws could be
    // evaluated in either order.
    const double r1 = rng.next_double();
    const double r2 = rng.next_double();
    return apple_position(r1, r2);
}

// The corners run counterclockwise with y upwards, starting at the lower left.
quad apple_box(const dvec2& a)
{
    const double x = a[0];
    const double y = a[1];
    return {dvec2(x - 0.02, y - 0.02), dvec2(x + 0.02, y - 0.02), dvec2(x + 0.02, y + 0.02),
            dvec2(x - 0.02, y + 0.02)};
}

// Points of a unit half-circle and a triangle fan that fills it. Unflipped, the angles run from
// -pi/2 to pi/2 and the disc bulges towards +x; flipped, they run from pi/2 to 3pi/2 and it bulges
// towards -x.
hemisphere_data get_hemisphere_data(int n, bool flipped)
{
    if (n < 2)
        throw std::invalid_argument("a half-disc needs at least two points");
    hemisphere_data h;
    h.verts.resize(2 * static_cast<std::size_t>(n));
    h.inds.resize(3 * static_cast<std::size_t>(n - 2));
    const double offset = flipped ? 0 - half_pi : half_pi;
    for (int i = 0; i < n; ++i) {
        // Dividing by n - 1 puts the last point exactly half a turn from the first, and is why at
        // least two points are required.
        const double theta = pi * (static_cast<double>(i) / (n - 1));
        const double a = theta - offset;
        h.verts[2 * i] = static_cast<float>(std::cos(a));
        h.verts[2 * i + 1] = static_cast<float>(std::sin(a));
    }
    // Each triangle joins the last point to two neighbours on the arc, which makes n - 2
    // triangles: 30 points give 28 triangles and 84 indices. Two points give none.
    for (int t = 0; t + 2 < n; ++t) {
        h.inds[3 * t] = static_cast<uint16_t>(n - 1);
        h.inds[3 * t + 1] = static_cast<uint16_t>(t);
        h.inds[3 * t + 2] = static_cast<uint16_t>(t + 1);
    }
    return h;
}

// ---------------------------------------------------------------------------
// Simulation

double wrap_angle(double x)
{
    if (!std::isfinite(x))
        return x;
    if (x > pi || x <= -pi) {
        // One whole number of turns off, however far x lies: the same few
        // operations for any angle, so a heading's age costs nothing.
        constexpr double two_pi = 2 * pi;
        // Past this a double no longer holds where in its turn an angle lies.
        constexpr double meaningless = 1e15;
        if (x > meaningless || x < -meaningless)
            return 0;
        const double q = x * (1 / two_pi);
        // Rounds the number of turns to the nearest whole one; the cast truncates, so the half is
        // added away from zero. For x = 7, q is about 1.114, k is 1 and the result is about 0.717.
        // The checks after the subtraction put back results that land on -pi or just past either
        // end, as 3 pi does.
        const double k = static_cast<double>(static_cast<int64_t>(q < 0 ? q - 0.5 : q + 0.5));
        x = x - k * two_pi;
        if (x > pi)
            x = x - two_pi;
        else if (x <= -pi)
            x = x + two_pi;
    }
    return x;
}

std::vector<dvec2> make_new_pos_history() { return std::vector<dvec2>(initial_length, field_centre); }

std::vector<double> make_new_heading_history() { return std::vector<double>(initial_length, 0.0); }

// Turns window pixels into field coordinates, flipping y because pixel rows count downwards. In an
// 800 by 600 window, pixel (400, 150) becomes half of field_width and 0.75. A window without area
// is measured as the default size, which avoids dividing by zero.
dvec2 pointer_to_field(int mx, int my, int width, int height)
{
    if (width <= 0 || height <= 0) {
        width = window_width;
        height = window_height;
    }
    return dvec2(field_width * mx * (1.0 / width), 1 - static_cast<double>(my) / height);
}

double steer(const dvec2& head_pos, double heading, const dvec2& target)
{
    return steer_with<crt_maths>(head_pos, heading, target);
}

sim_result step_snake(const dvec2& target, double t1, const dvec2& head_pos, double heading,
                      std::span<dvec2> snake_verts, std::span<dvec2> pos_history,
                      std::span<double> heading_history, std::size_t history_index)
{
    const head_step next = next_head<crt_maths>(target, head_pos, heading);
    return advance_snake(next.pos, next.heading, t1, head_pos, heading, snake_verts, pos_history, heading_history,
                         history_index);
}

// Pushes the new head into the mesh and the old head into the history. The old head overwrites the
// oldest entry, and the index then moves on to the entry that is now oldest, which is the tail
// position world_pass draws.
sim_result advance_snake(const dvec2& new_head, double new_heading, double t1, const dvec2& head_pos,
                         double heading, std::span<dvec2> snake_verts, std::span<dvec2> pos_history,
                         std::span<double> heading_history, std::size_t history_index)
{
    make_snake_verts(snake_verts, new_head, new_heading);
    pos_history[history_index] = head_pos;
    heading_history[history_index] = heading;
    return {new_head, new_heading, (history_index + 1) % pos_history.size(), t1};
}

// Lengthens the body by `count` segments at the tail without moving anything. The oldest pair and
// the oldest history entry are repeated `count` times, so the added segments have no area at first
// and the tail stands still for that many steps while the head moves on. old_len must not be 0.
grown_snake grow_snake(std::span<const dvec2> snake_verts, std::span<const dvec2> pos_history,
                       std::span<const double> heading_history, std::size_t history_index, std::size_t count)
{
    const std::size_t old_len = pos_history.size();
    const std::size_t new_len = old_len + count;
    grown_snake g;
    g.pos_history.resize(new_len);
    g.heading_history.resize(new_len);
    g.snake_verts.assign(2 * (new_len + 1), dvec2());
    std::copy(snake_verts.begin(), snake_verts.end(), g.snake_verts.begin() + static_cast<std::ptrdiff_t>(2 * count));
    g.snake_inds = make_new_inds(new_len);
    const std::size_t s = history_index % old_len;
    for (std::size_t i = 0; i < count; ++i) {
        g.snake_verts[2 * i] = snake_verts[0];
        g.snake_verts[2 * i + 1] = snake_verts[1];
        // The copies start at history_index itself, so the caller's index still points at the
        // oldest entry. With old_len 3, count 2 and index 1, slots 1 and 2 take copies of old slot
        // 1, and slots 3, 4 and 0 then take old slots 1, 2 and 0.
        const std::size_t j = (history_index + i) % new_len;
        g.pos_history[j] = pos_history[s];
        g.heading_history[j] = heading_history[s];
    }
    for (std::size_t i = 0; i < old_len; ++i) {
        const std::size_t j = (history_index + count + i) % new_len;
        const std::size_t k = (history_index + i) % old_len;
        g.pos_history[j] = pos_history[k];
        g.heading_history[j] = heading_history[k];
    }
    return g;
}

// Takes at most one step per call. The clock moves by exactly one step, not to `now`, so after a
// long frame the backlog is worked off one step per call.
sim_result simulate_snake(game_platform& platform, double /*dt*/, double sim_time, double now,
                          const dvec2& head_pos, double heading, std::span<dvec2> snake_verts,
                          std::span<dvec2> pos_history, std::span<double> heading_history,
                          std::size_t history_index)
{
    const double t1 = sim_time + 1.0 / steps_per_second;
    // Drained before the pointer is read, so a step steers by the newest position; this happens
    // even when no step is due.
    platform.pump_events_late();
    // Written as a negation so that a NaN time also counts as not yet due.
    if (!(now >= t1))
        return {head_pos, heading, history_index, sim_time};
    const pointer_state ptr = platform.pointer();
    const dvec2 target = pointer_to_field(ptr.x, ptr.y, ptr.width, ptr.height);
    return step_snake(target, t1, head_pos, heading, snake_verts, pos_history, heading_history, history_index);
}

// ---------------------------------------------------------------------------
// Game state and rules

game_state initial_game_state(double t0, double t1, random_source& rng)
{
    game_state s;
    s.sim_time = t0;
    s.last_frame_time = t1;
    s.collision_grace = start_grace;
    reset_snake(s);
    s.apple_pos = roll_apple(rng);
    return s;
}

// Puts mesh, history, index and head back together; their sizes and positions depend on one
// another, so none may be reset alone.
void reset_snake(snake_body& b)
{
    b.snake_verts = make_new_verts();
    b.snake_inds = make_new_inds(initial_length);
    b.pos_history = make_new_pos_history();
    b.heading_history = make_new_heading_history();
    b.history_index = 0;
    b.head_pos = field_centre;
    b.heading = 0;
}

void grow_by_eating(snake_body& b)
{
    // history_index, head_pos and heading are left alone: grow_snake lays out the new ring around
    // the same index. It builds separate arrays, so the old ones are replaced only after they have
    // been read.
    grown_snake g = grow_snake(b.snake_verts, b.pos_history, b.heading_history, b.history_index, eat_growth);
    b.snake_verts = std::move(g.snake_verts);
    b.snake_inds = std::move(g.snake_inds);
    b.pos_history = std::move(g.pos_history);
    b.heading_history = std::move(g.heading_history);
}

// The apple, the simulation clock and the frame time carry over; only the body and the start grace
// begin again.
void restart_game(game_state& s)
{
    reset_snake(s);
    s.collision_grace = start_grace;
}

// A head exactly on the border is still inside.
bool head_outside_field(const dvec2& p)
{
    return p[0] > field_width || p[0] < 0 || p[1] > field_height || p[1] < 0;
}

// For each edge, a normal (nx, ny) and the value c it takes along that edge. With counterclockwise
// corners a point is outside or on the edge when nx * x + ny * y >= c. The unit square's first
// edge, from (0, 1) to (0, 0), gives (-1, 0) and c = 0, so x = -1 is outside.
quad_edges edges_of(const quad& q)
{
    quad_edges e;
    const dvec2* prev = &q[3];
    for (std::size_t j = 0; j < 4; ++j) {
        // The same expressions as the separating-axis walk, so the same bits
        // (both files are built without fused multiply-add, see CMakeLists.txt).
        const dvec2& cur = q[j];
        e.nx[j] = cur[1] - (*prev)[1];
        e.ny[j] = (*prev)[0] - cur[0];
        e.c[j] = e.nx[j] * (*prev)[0] + e.ny[j] * (*prev)[1];
        prev = &cur;
    }
    return e;
}

// A quick rejection using the points' bounding box. True proves that one edge has every point
// outside it; false settles nothing, and the caller must run the full test.
bool outside_an_edge(const quad_edges& e, std::span<const dvec2> points)
{
    // A point with a NaN coordinate is outside every edge in the walk (its
    // "< c" is false), so leaving it out of the box changes nothing.
    // Two boxes, of the even and the odd points, so that consecutive
    // comparisons do not wait for each other; then their union.
    double lo[2][2] = {{HUGE_VAL, HUGE_VAL}, {HUGE_VAL, HUGE_VAL}};
    double hi[2][2] = {{-HUGE_VAL, -HUGE_VAL}, {-HUGE_VAL, -HUGE_VAL}};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const dvec2& p = points[i];
        double* l = lo[i & 1];
        double* h = hi[i & 1];
        for (std::size_t c = 0; c < 2; ++c) {
            l[c] = p[c] < l[c] ? p[c] : l[c];
            h[c] = p[c] > h[c] ? p[c] : h[c];
        }
    }
    const double minx = lo[1][0] < lo[0][0] ? lo[1][0] : lo[0][0];
    const double miny = lo[1][1] < lo[0][1] ? lo[1][1] : lo[0][1];
    const double maxx = hi[1][0] > hi[0][0] ? hi[1][0] : hi[0][0];
    const double maxy = hi[1][1] > hi[0][1] ? hi[1][1] : hi[0][1];
    return box_outside_an_edge(e, minx, miny, maxx, maxy);
}

// For the edge with normal (-1, 0) and c = 0, a box spanning x from -3 to -1 is judged by its
// right side: 1 >= 0, so it is outside. One spanning -3 to 2 gives -2 and is not.
bool box_outside_an_edge(const quad_edges& e, double minx, double miny, double maxx, double maxy)
{
    for (std::size_t j = 0; j < 4; ++j) {
        // The box corner where nx * x + ny * y is least. Rounded products
        // and sums never decrease when an operand grows, so no point of the
        // box computes less than the corner: if the corner is outside, so is
        // every point.
        const double x = e.nx[j] >= 0 ? minx : maxx;
        const double y = e.ny[j] >= 0 ? miny : maxy;
        if (e.nx[j] * x + e.ny[j] * y >= e.c[j])
            return true;
    }
    return false;
}

// Segments are numbered from the tail, so leaving out the last five skips the head and its
// neighbours. With length 20, segments 0 to 14 are tested; a body of five or fewer cannot hit
// itself.
bool self_collision(std::span<const dvec2> snake_verts, std::size_t length, const quad& head_quad)
{
    // The head's own segment and the four before it always touch it.
    const std::size_t tested = length > 5 ? length - 5 : 0;
    const quad_edges head = edges_of(head_quad);
    // Runs of segments whose side points all lie outside one edge of the
    // head cannot touch it: the full test would find that edge for each.
    constexpr std::size_t run = 16;
    bool hit = false;
    for (std::size_t first = 0; first < tested; first += run) {
        const std::size_t n = std::min(run, tested - first);
        // n segments share n + 1 vertex pairs. With 20 segments to test, the second run starts at
        // 16, holds 4 and reads the 10 points from index 32.
        if (outside_an_edge(head, snake_verts.subspan(2 * first, 2 * (n + 1))))
            continue;
        // A hit is remembered and the scan goes on, so the result does not depend on the order of
        // the segments.
        for (std::size_t i = first; i < first + n; ++i)
            if (convex_sat_collision(head_quad, grab_quad(snake_verts, i)))
                hit = true;
    }
    return hit;
}

bool hits_own_body(const snake_body& b, const quad& head_quad)
{
    return self_collision(b.snake_verts, b.length(), head_quad);
}

// Unlike self_collision, this tests every segment up to the other snake's head, since none of them
// belongs to the snake being tested.
bool hits_body(const snake_body& other, const quad& head_quad)
{
    for (std::size_t i = 0; i < other.length(); ++i)
        if (convex_sat_collision(head_quad, grab_quad(other.snake_verts, i)))
            return true;
    return false;
}

dvec2 head_of(const snake_body& b) { return b.head_pos; }

void restart_body(snake_body& b) { reset_snake(b); }

bool eat_apple(game_state& s, const quad& head_quad, random_source& rng)
{
    // Binding to the base type selects the overload that takes the body, grace and apple
    // separately.
    snake_body& b = s;
    return eat_apple(b, s.collision_grace, s.apple_pos, head_quad, rng);
}

// Runs the shared player rules on a list of one. The player holds pointers into s, so the rules
// change the game state directly, while head_quad is passed as a copy.
void apply_world_rules(game_state& s, const quad& head_quad, random_source& rng, profiler& prof)
{
    rules_player<snake_body> player{&s, &s.collision_grace, head_quad};
    apply_rules(std::span(&player, 1), s.apple_pos, rng, &prof);
}

// ---------------------------------------------------------------------------
// Display forms and the frame

namespace {
std::string_view finish(std::span<char> buf, char* end)
{
    return std::string_view(buf.data(), static_cast<std::size_t>(end - buf.data()));
}

// Copies as much text as fits and cuts off the rest; the returned pointer marks where the next
// piece goes.
char* put(char* first, char* last, std::string_view text)
{
    const std::size_t n = std::min(text.size(), static_cast<std::size_t>(last - first));
    std::memcpy(first, text.data(), n);
    return first + n;
}

// A number that does not fit is left out whole, because to_chars leaves the range unspecified on
// failure; returning `first` keeps those bytes out of the result.
char* put(char* first, char* last, double v)
{
    auto r = std::to_chars(first, last, v);
    return r.ec == std::errc() ? r.ptr : first;
}
}  // namespace

std::string_view format_value(std::span<char> buf, double v)
{
    char* last = buf.data() + buf.size();
    return finish(buf, put(buf.data(), last, v));
}

// Each part is fitted separately, so a short buffer loses what has no room without being overrun.
std::string_view format_value(std::span<char> buf, const dvec2& v)
{
    char* last = buf.data() + buf.size();
    char* p = put(buf.data(), last, "(");
    p = put(p, last, v[0]);
    p = put(p, last, ", ");
    p = put(p, last, v[1]);
    p = put(p, last, ")");
    return finish(buf, p);
}

std::string_view format_value(std::span<char> buf, std::size_t v)
{
    char* last = buf.data() + buf.size();
    auto r = std::to_chars(buf.data(), last, v);
    return finish(buf, r.ec == std::errc() ? r.ptr : buf.data());
}

std::string_view format_value(std::span<char> buf, const std::optional<double>& v)
{
    if (!v)
        return finish(buf, put(buf.data(), buf.data() + buf.size(), no_value_text));
    return format_value(buf, *v);
}

game_context make_game_context(profiler prof)
{
    // Every section the frame times, ready before the first frame: some run
    // only later (collision, once the start grace is over), and steady play
    // allocates nothing.
    for (std::string_view key : {"begin-frame", "draw-snake", "draw-ends", "make-snake-verts", "collision",
                                 "draw-text", "issue-draw", "end-frame"})
        prof.prepare(key);
    // The seed and stream are fixed, so every run draws the same sequence of apples.
    return game_context{std::move(prof), make_random(666, 1), true, {}};
}

namespace {
// label then value, NUL-terminated, in g.line.
template <typename T>
const char* text_line(game_context& g, std::string_view label, const T& value)
{
    // One byte is held back from the label and value, so the terminator has room even when the
    // line is full. The next call overwrites the returned text.
    std::span<char> buf(g.line.data(), g.line.size() - 1);
    char* p = put(buf.data(), buf.data() + buf.size(), label);
    std::span<char> rest(p, static_cast<std::size_t>(buf.data() + buf.size() - p));
    const std::string_view v = format_value(rest, value);
    p[v.size()] = '\0';
    return g.line.data();
}
}  // namespace

// Writes the readings in rows 16 units apart. The figures for draw-text, issue-draw and end-frame
// come from earlier frames, because those sections have not finished when this runs. The last row
// is the frame time in milliseconds.
void draw_text_pass(game_context& g, const game_state& s, game_platform& platform, double dt)
{
    const profiler& prof = g.prof;
    platform.draw_text(text_line(g, "Pos: ", s.head_pos), 0);
    platform.draw_text(text_line(g, "Apple pos: ", s.apple_pos), 16);
    platform.draw_text(text_line(g, "Length: ", s.length()), 32);
    platform.draw_text(text_line(g, "Heading: ", s.heading), 48);
    platform.draw_text(text_line(g, "Begin Frame Time: ", profiler_average_time(prof, "begin-frame")), 96);
    platform.draw_text(text_line(g, "Draw Snake Time: ", profiler_average_time(prof, "draw-snake")), 112);
    platform.draw_text(text_line(g, "  Draw Ends: ", profiler_average_time(prof, "draw-ends")), 128);
    platform.draw_text(text_line(g, "  Make Snake Verts Time: ", profiler_average_time(prof, "make-snake-verts")), 144);
    platform.draw_text(text_line(g, "  Collision Time: ", profiler_average_time(prof, "collision")), 160);
    platform.draw_text(text_line(g, "Draw Text Time: ", profiler_average_time(prof, "draw-text")), 176);
    platform.draw_text(text_line(g, "Issue Draw Time: ", profiler_average_time(prof, "issue-draw")), 192);
    platform.draw_text(text_line(g, "End Frame Time: ", profiler_average_time(prof, "end-frame")), 208);
    platform.draw_text(text_line(g, "Deltime: ", 1000 * dt), 224);
}

// Draws first and applies the rules last, so a frame shows the snake and apple as they were before
// any eating or restart in that frame.
void world_pass(game_context& g, game_state& s, game_platform& platform)
{
    const std::size_t n = s.length();
    platform.begin_world();
    platform.draw_apple(s.apple_pos);
    profile(g.prof, "draw-ends", [&] {
        platform.draw_end_cap(s.head_pos, s.heading, false);
        // After a step the index points at the oldest entry, the tail's position; its cap is
        // flipped to face away from the body.
        const std::size_t k = s.history_index % n;
        platform.draw_end_cap(s.pos_history[k], s.heading_history[k], true);
    });
    profile(g.prof, "make-snake-verts",
            [&] { set_snake_vert(s.snake_verts, s.snake_verts.size() - 2, s.head_pos, s.heading); });
    // A copy of the foremost segment, taken after its front pair is refreshed. It stays valid when
    // the rules replace the vertex array by growing or restarting the snake.
    const quad head_quad = grab_quad(s.snake_verts, n - 1);
    platform.draw_snake_body(s.snake_verts, s.snake_inds);
    apply_world_rules(s, head_quad, g.apple_rng, g.prof);
}

bool game_frame(game_context& g, game_state& s, game_platform& platform, double now)
{
    // The short circuit keeps begin_frame from being called when pumping reports that no frame may
    // begin, as the shell requires.
    const bool frame_began =
        platform.pump_events() && profile(g.prof, "begin-frame", [&] { return platform.begin_frame(); });
    const double dt = now - s.last_frame_time;
    // The step runs whether or not a frame began, while the world rules run inside world_pass and
    // so need one.
    const sim_result r = simulate_snake(platform, dt, s.sim_time, now, s.head_pos, s.heading, s.snake_verts,
                                        s.pos_history, s.heading_history, s.history_index);
    s.head_pos = r.head_pos;
    s.heading = r.heading;
    s.history_index = r.history_index;
    s.sim_time = r.sim_time;
    // Checked after the step, whose late pump may have brought in the key press.
    if (platform.quit_pressed())
        g.keep_running = false;
    if (frame_began) {
        profile(g.prof, "draw-snake", [&] { world_pass(g, s, platform); });
        platform.begin_text();
        profile(g.prof, "draw-text", [&] { draw_text_pass(g, s, platform, dt); });
        profile(g.prof, "issue-draw", [&] { platform.issue_draw(); });
        profile(g.prof, "end-frame", [&] { platform.end_frame(); });
    }
    s.last_frame_time = now;
    // Counts frames, not steps or seconds, and stops at 0.
    s.collision_grace = std::max(0, s.collision_grace - 1);
    return g.keep_running && platform.running();
}

// A number keeps its low 32 bits, so 4294967297 becomes 1; true is success (0) and false is
// failure (1). An exit without a value, as after normal play, is 0.
int exit_status(const exit_value& v)
{
    if (const int64_t* n = std::get_if<int64_t>(&v))
        return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(*n)));
    if (const bool* b = std::get_if<bool>(&v))
        return *b ? 0 : 1;
    return 0;
}

// ---------------------------------------------------------------------------
// The real platform: the shell, the input state and the drawing layer

namespace {

void draw_apple(OldskoolContext* osk, const dvec2& apple_pos)
{
    const quad box = apple_box(apple_pos);
    float positions[8];
    for (std::size_t i = 0; i < 4; ++i) {
        positions[2 * i] = static_cast<float>(box[i][0]);
        positions[2 * i + 1] = static_cast<float>(box[i][1]);
    }
    static constexpr float colours[12] = {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0};
    static constexpr uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    osVertexPointer(osk, 2, OS_FLOAT, 8 / 2, 0, positions, 0);
    osColorPointer(osk, 3, OS_FLOAT, 12 / 3, 0, colours, 0);
    osDrawElements(osk, OS_TRIANGLES, 6, OS_UNSIGNED_SHORT, indices);
    // The snake's arrays that follow take no colour from the apple.
    osColorPointer(osk, 3, OS_FLOAT, 0, 0, nullptr, 0);
}

// The cap is a unit half-disc, so scaling by half_width gives it that radius. The extra half turn
// makes the same points serve for the tail, and the matrix push and pop keep the placement from
// reaching later draws.
void draw_end_cap(OldskoolContext* osk, const hemisphere_data& cap, const dvec2& p, double angle, bool flip)
{
    static constexpr float z_axis[3] = {0, 0, 1};
    static constexpr float radius[3] = {half_width, half_width, half_width};
    const float at[3] = {static_cast<float>(p[0]), static_cast<float>(p[1]), 0};
    osPushMatrix(osk);
    osTranslate3fv(osk, at);
    osRotate3fv(osk, static_cast<float>(angle), z_axis);
    if (flip)
        osRotate3fv(osk, static_cast<float>(pi), z_axis);
    osScale3fv(osk, radius);
    osVertexPointer(osk, 2, OS_FLOAT, static_cast<int>(cap.verts.size() / 2), 0, cap.verts.data(), 0);
    osDrawElements(osk, OS_TRIANGLES, static_cast<int>(cap.inds.size()), OS_UNSIGNED_SHORT, cap.inds.data());
    osPopMatrix(osk);
}

// `floats` is the caller's buffer, refilled on each call. The index type passed must match
// is_wide, or the indices would be read at the wrong width.
void draw_snake_body(OldskoolContext* osk, std::span<const dvec2> verts, const index_array& inds,
                     std::vector<float>& floats)
{
    snake_body_floats(verts, floats);
    osVertexPointer(osk, 2, OS_FLOAT, static_cast<int>(floats.size() / 2), 0, floats.data(), 0);
    osDrawElements(osk, OS_TRIANGLES, static_cast<int>(inds.size()),
                   inds.is_wide ? OS_UNSIGNED_INT : OS_UNSIGNED_SHORT, inds.data());
}

}  // namespace

// Starts the frame's drawing afresh with a black clear and a projection in field units, y upwards;
// it must come before the other world draws.
void drawing_platform::begin_world()
{
    static constexpr float black[4] = {0, 0, 0, 1};
    osReset(osk_);
    osClearColor4fv(osk_, black);
    osClearDepth(osk_, 1);
    osLoadIdentity(osk_);
    osVulkanSquish(osk_);
    osOrtho(osk_, 0, 1.3333f, 0, 1, -1, 1);
}

void drawing_platform::draw_apple(const dvec2& apple_pos) { snake::draw_apple(osk_, apple_pos); }

void drawing_platform::draw_end_cap(const dvec2& p, double angle, bool flip)
{
    snake::draw_end_cap(osk_, cap_, p, angle, flip);
}

void drawing_platform::draw_snake_body(std::span<const dvec2> verts, const index_array& inds)
{
    snake::draw_snake_body(osk_, verts, inds, floats_);
}

// Switches to a projection with the origin at the top left and y downwards, so draw_text rows
// count from the top. It spans the fixed default window size, so text scales with the window.
// There is no osReset here, as the world has just been drawn through the same context.
void drawing_platform::begin_text()
{
    static constexpr float white[3] = {1, 1, 1};
    osLoadIdentity(osk_);
    osVulkanSquish(osk_);
    osOrtho(osk_, 0, window_width, window_height, 0, 0, 1);
    osColor3fv(osk_, white);
}

void drawing_platform::draw_text(const char* text, float y)
{
    const float at[2] = {0, y};
    osDrawText2fv(osk_, text, at);
}

// The session is declared first and so is destroyed last, after everything that uses its window
// and contexts. A failed open returns false, which exit_status turns into status 1.
exit_value run_game()
{
    platform_session p;
    if (!p.open())
        return false;  // the step that failed has said why

    const profiler_clock clock = platform_clock();
    const double ticks_per_second = static_cast<double>(clock.ticks_per_second);
    auto current_seconds = [&] { return static_cast<double>(clock.ticks()) / ticks_per_second; };

    // One start-up frame. Its drawing is not submitted, so what shows is
    // the shell's black clear.
    if (PumpEvents(p.m, p.input) && BeginFrame(p.m)) {
        static constexpr float light_blue[4] = {0.25f, 0.5f, 1.0f, 1.0f};
        osReset(p.osk);
        osClearColor4fv(p.osk, light_blue);
        osClearDepth(p.osk, 1);
        EndFrame(p.m);
    }

    game_context g = make_game_context(make_profiler(profiler_samples));
    const hemisphere_data cap = get_hemisphere_data(30, false);
    // Read after the start-up frame, so the time spent opening the window counts neither as
    // simulation backlog nor as the first frame's length.
    const double t0 = current_seconds();
    const double t1 = current_seconds();
    game_state s = initial_game_state(t0, t1, g.apple_rng);

    // The cap is declared before the platform that draws with it, and so outlives it.
    shell_platform platform(p.wind, p.osk, p.m, p.input, cap);
    while (game_frame(g, s, platform, current_seconds())) {
    }

    // An orderly end shuts the session down here, before the empty exit value is returned.
    p.shutdown();
    return std::monostate{};
}

}  // namespace snake
