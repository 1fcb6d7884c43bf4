// What snake_duel draws: the field with a margin and a border, both snakes
// in their colours, the apple, and lines of words.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "main.h"
#include "match.h"

typedef struct OldskoolContext OldskoolContext;

namespace duel {

// A colour as the drawing layer takes it: linear light, which the
// display's sRGB image encodes, so that a colour named in sRGB bytes is
// given here through from_srgb and shows as those bytes.
struct colour {
    float r, g, b;
};
colour from_srgb(int r, int g, int b);

inline constexpr int own_srgb[3] = {255, 255, 255};
inline constexpr int other_srgb[3] = {255, 140, 26};  // orange
inline constexpr const char* own_name = "white";
inline constexpr const char* other_name = "orange";
// Every snake's colour: white for the one this side steers (player 0's
// where nobody is steered here), the others in this order after it.
inline constexpr int player_srgb[max_players][3] = {
    {255, 255, 255}, {255, 140, 26}, {70, 160, 255}, {110, 220, 70}};
inline constexpr const char* player_names[max_players] = {"white", "orange", "blue", "green"};
using player_colours = std::array<colour, max_players>;
// Which of player_srgb player p is drawn in, seen from player me (-1: none).
int colour_index(int p, int me);
player_colours colours_seen_by(int me);

// The field drawn inside a margin of the window; the pointer read in the
// same projection.
dvec2 window_to_field(int x, int y, int width, int height);

// Both snakes, the apple, the border; each snake in the colour given.
class match_view {
public:
    explicit match_view(const snake::hemisphere_data& cap);
    void draw_world(OldskoolContext* osk, snake::game_platform& platform, const match& m,
                    const player_colours& colours);
    // The field and its border alone, between matches.
    void draw_field(OldskoolContext* osk, snake::game_platform& platform);

private:
    void draw_snake(OldskoolContext* osk, snake::game_platform& platform, const match& m, int p, const colour& c);

    int cap_vertices_;
    std::vector<float> body_colours_;  // grows with the longest snake drawn, never shrinks
    std::array<std::vector<dvec2>, max_players> verts_;
    std::array<snake::index_array, max_players> inds_;
    std::array<std::size_t, max_players> inds_length_{};
};

// Lines of words from the top of the window, inside the margin.
class words {
public:
    words(snake::game_platform& p, OldskoolContext* osk);
    void line(const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    snake::game_platform& p_;
    OldskoolContext* osk_;
    float y_;
};

}  // namespace duel
