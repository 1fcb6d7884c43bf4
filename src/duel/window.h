// The one window of snake_duel: the platform session, the pointer and keys
// read as a player's input, and the frame rate.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include <SDL.h>

#include "match.h"
#include "screen.h"
#include "shell_platform.h"
#include "udp.h"

namespace duel {

inline double seconds_now()
{
    return static_cast<double>(current_jiffy()) / static_cast<double>(jiffies_per_second());
}

struct window {
    snake::platform_session p;
    std::unique_ptr<snake::shell_platform> platform;
    snake::hemisphere_data cap = snake::get_hemisphere_data(30, false);

    bool open(const std::string& title)
    {
        if (!p.open())
            return false;  // the step that failed has said why
        SDL_SetWindowTitle(TG_GetNativeWindow(p.wind), title.c_str());
        platform = std::make_unique<snake::shell_platform>(p.wind, p.osk, p.m, p.input, cap);
        return true;
    }

    // Takes the events that came since the last call; false when the
    // window has nothing to draw on now (minimised).
    bool pump()
    {
        const bool drawable = platform->pump_events();
        note_keys();
        return drawable;
    }
    // Takes events that came during the frame, keeping the frame's flags.
    void pump_late()
    {
        platform->pump_events_late();
        note_keys();
    }

    // Space counts when held at the tick or pressed at any moment since the
    // last tick that took it (clear_space): a tap between two ticks is not
    // lost.
    bool peek_space() { return scancode_down(p.input, static_cast<Scancode>(SDL_SCANCODE_SPACE)) || space_pressed_; }
    void clear_space() { space_pressed_ = false; }
    bool key_pressed(int sdl_scancode) { return scancode_pressed(p.input, static_cast<Scancode>(sdl_scancode)); }
    bool quit_asked() { return q_pressed_ || !platform->running(); }

    // Where the pointer points in the field, or nothing while it has never
    // been inside the window.
    bool pointer(dvec2& at)
    {
        pointer_entered_ = pointer_entered_ || mouse_inside(p.input);
        if (!pointer_entered_)
            return false;
        const snake::pointer_state ptr = platform->pointer();
        at = window_to_field(ptr.x, ptr.y, ptr.width, ptr.height);
        return true;
    }

private:
    void note_keys()
    {
        space_pressed_ = space_pressed_ || scancode_pressed(p.input, static_cast<Scancode>(SDL_SCANCODE_SPACE));
        q_pressed_ = q_pressed_ || platform->quit_pressed();
    }

    bool space_pressed_ = false;
    bool q_pressed_ = false;
    bool pointer_entered_ = false;
};

// Frames at most `fps` a second.
class frame_pacer {
public:
    explicit frame_pacer(int fps) : interval_(1.0 / std::max(1, fps)) {}
    bool due(double now) const { return now >= next_; }
    void drawn(double now) { next_ = std::max(next_ + interval_, now - interval_); }
    double next() const { return next_; }

private:
    double interval_;
    double next_ = 0;
};

}  // namespace duel
