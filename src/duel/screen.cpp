/*
 * Draws a match in field units, where y runs from 0 to 1 upwards, and turns window points back
 * into those units. Each draw_world call clears nothing of its own but sets the projection through
 * draw_field, then draws the apple and the snakes in player order. Both snakes and their end caps
 * take their colour from one shared array, refilled for each snake, so a snake must be drawn
 * completely before the next begins. Words go on top, each line placed below the one before it.
 */
#include "screen.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "oldskool_graphics.h"

namespace duel {

namespace {
// The field's extent as the game projects it, and the margin around it
// in field units (the same share of the window's width and height).
constexpr float field_w = 1.3333f;
constexpr float margin_y = 0.035f;
constexpr float margin_x = margin_y * field_w;
constexpr float border = 0.004f;
constexpr float text_left = 36;  // inside the border
constexpr float text_top = 30;

// Undoes the sRGB curve: a straight line near black, a power above it. Byte 150 is 0.588 of full
// scale and comes out as about 0.305.
float linear(int byte)
{
    const double c = byte / 255.0;
    return static_cast<float>(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

void draw_border(OldskoolContext* osk)
{
    const float x0 = -border, y0 = -border, x1 = field_w + border, y1 = 1 + border;
    // Four bars around the field, outside it.
    const float bars[4][4] = {{x0, y0, x1, 0}, {x0, 1, x1, y1}, {x0, 0, 0, 1}, {field_w, 0, x1, 1}};
    // Four bars of four corners: 16 vertices with 2 coordinates and 3 colour parts each, and 6
    // indices for the two triangles of a bar.
    float positions[32];
    float colours[48];
    uint16_t indices[24];
    const float grey = linear(150);
    for (int b = 0; b < 4; ++b) {
        const float* r = bars[b];
        const float corners[8] = {r[0], r[1], r[2], r[1], r[2], r[3], r[0], r[3]};
        for (int k = 0; k < 8; ++k)
            positions[8 * b + k] = corners[k];
        for (int k = 0; k < 12; ++k)
            colours[12 * b + k] = grey;
        // The bar's first vertex. Bar 2 starts at 8, so its triangles are 8, 9, 10 and 8, 10, 11.
        const uint16_t o = static_cast<uint16_t>(4 * b);
        const uint16_t quad[6] = {o, static_cast<uint16_t>(o + 1), static_cast<uint16_t>(o + 2), o,
                                  static_cast<uint16_t>(o + 2), static_cast<uint16_t>(o + 3)};
        for (int k = 0; k < 6; ++k)
            indices[6 * b + k] = quad[k];
    }
    osVertexPointer(osk, 2, OS_FLOAT, 16, 0, positions, 0);
    osColorPointer(osk, 3, OS_FLOAT, 16, 0, colours, 0);
    osDrawElements(osk, OS_TRIANGLES, 24, OS_UNSIGNED_SHORT, indices);
    // The colour array ends with this function, so the pointer to it is taken back before
    // returning.
    osColorPointer(osk, 3, OS_FLOAT, 0, 0, nullptr, 0);
}
}  // namespace

colour from_srgb(int r, int g, int b) { return {linear(r), linear(g), linear(b)}; }

dvec2 window_to_field(int x, int y, int width, int height)
{
    // A window without a size would mean dividing by zero, so the standard size stands in for it.
    if (width <= 0 || height <= 0) {
        width = snake::window_width;
        height = snake::window_height;
    }
    const double fx = static_cast<double>(x) / width;
    const double fy = static_cast<double>(y) / height;
    // Window y grows downwards and field y upwards, hence the subtraction. The top left corner
    // gives about (-0.047, 1.035). The extents must match those given to osOrtho in draw_field, or
    // the pointer and the picture drift apart.
    return dvec2(-margin_x + fx * (field_w + 2 * margin_x), 1 + margin_y - fy * (1 + 2 * margin_y));
}

match_view::match_view(const snake::hemisphere_data& cap) : cap_vertices_(static_cast<int>(cap.verts.size() / 2)) {}

void match_view::draw_field(OldskoolContext* osk, snake::game_platform& platform)
{
    platform.begin_world();
    osLoadIdentity(osk);
    osVulkanSquish(osk);
    osOrtho(osk, -margin_x, field_w + margin_x, -margin_y, 1 + margin_y, -1, 1);
    draw_border(osk);
}

// Swaps this side's colour with player 0's and leaves the rest alone, so no two players share one.
// With me = 2, players 0, 1, 2, 3 get entries 2, 1, 0, 3.
int colour_index(int p, int me)
{
    if (me <= 0)
        return p;
    return p == me ? 0 : p == 0 ? me : p;
}

player_colours colours_seen_by(int me)
{
    player_colours c{};
    for (int p = 0; p < max_players; ++p) {
        const int* s = player_srgb[colour_index(p, me)];
        c[p] = from_srgb(s[0], s[1], s[2]);
    }
    return c;
}

void match_view::draw_world(OldskoolContext* osk, snake::game_platform& platform, const match& m,
                            const player_colours& colours)
{
    draw_field(osk, platform);
    platform.draw_apple(m.record().apple);
    for (int p = 0; p < m.players(); ++p)
        draw_snake(osk, platform, m, p, colours[p]);
}

void match_view::draw_snake(OldskoolContext* osk, snake::game_platform& platform, const match& m, int p,
                            const colour& c)
{
    const body_record& r = m.record().bodies[p];
    const body_log& log = m.log(p);
    body_verts(log, r, verts_[p]);
    // The indices depend on the length alone, so they are kept until it changes, while the
    // vertices are worked out on every draw.
    if (inds_length_[p] != r.length()) {
        inds_[p] = snake::make_new_inds(r.length());
        inds_length_[p] = r.length();
    }
    const int vertices = static_cast<int>(verts_[p].size());
    // The array serves the body and then the caps, so it must hold the larger of the two, at three
    // floats a vertex.
    const std::size_t need = 3 * static_cast<std::size_t>(std::max(vertices, cap_vertices_));
    if (body_colours_.size() < need)
        body_colours_.resize(need);
    for (std::size_t k = 0; k + 2 < need; k += 3) {
        body_colours_[k] = c.r;
        body_colours_[k + 1] = c.g;
        body_colours_[k + 2] = c.b;
    }
    // Taken after the resize above, which may move the array.
    osColorPointer(osk, 3, OS_FLOAT, vertices, 0, body_colours_.data(), 0);
    platform.draw_snake_body(verts_[p], inds_[p]);
    osColorPointer(osk, 3, OS_FLOAT, cap_vertices_, 0, body_colours_.data(), 0);
    const sample& head = sample_at(log, r.head);
    const sample& tail = sample_at(log, r.tail);
    platform.draw_end_cap(head.pos, head.heading, false);
    platform.draw_end_cap(tail.pos, tail.heading, true);
    osColorPointer(osk, 3, OS_FLOAT, 0, 0, nullptr, 0);
}

words::words(snake::game_platform& p, OldskoolContext* osk) : p_(p), osk_(osk), y_(text_top) { p_.begin_text(); }

// Text beyond 199 characters is cut off. The format is read by printf's rules, so text made
// elsewhere has to be passed as an argument to "%s".
void words::line(const char* format, ...)
{
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const float at[2] = {text_left, y_};
    osDrawText2fv(osk_, text, at);
    y_ += 20;
}

}  // namespace duel
