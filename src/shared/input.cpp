#include "input.h"

#include <SDL.h>

#include <cstdlib>

#include "tessel_graphics_basic.h"
#include "tg_assert.h"

struct Input {
    SDL_Window* window;
    int mouse_x;
    int mouse_y;
    int mouse_x_rel;
    int mouse_y_rel;
    int mouse_scroll_x;
    int mouse_scroll_y;
    bool mouse_inside;  // between the window's enter and leave events
    bool has_focus;     // between its focus-gained and focus-lost events
    bool pressed_scans[SCANCODE_SPAN];
    bool down_scans[SCANCODE_SPAN];
    bool released_scans[SCANCODE_SPAN];
};

namespace {

// SDL knows more scancodes than the arrays track (its range reaches 512);
// anything past the mouse pseudo-codes has no slot.
bool tracked(int s)
{
    return s >= 0 && s < SCANCODE_SPAN;
}

// The key producing `key` on the current layout, or -1 when none is tracked.
int letter_scancode(char key)
{
    const SDL_Keycode code = static_cast<SDL_Keycode>(static_cast<signed char>(key));
    const int s = static_cast<int>(SDL_GetScancodeFromKey(code));
    // 0 is SDL's "no such key": a character without a key is never typed,
    // whatever a synthetic event may have put in slot 0.
    return s != SDL_SCANCODE_UNKNOWN && tracked(s) ? s : -1;
}

int button_scancode(Uint8 button)
{
    switch (button) {
    case SDL_BUTTON_LEFT:
        return SCANCODE_MOUSE_LEFT;
    case SDL_BUTTON_RIGHT:
        return SCANCODE_MOUSE_RIGHT;
    default:
        return -1;
    }
}

}  // namespace

extern "C" {

Input* make_input(TGWindow* win)
{
    Input* i = static_cast<Input*>(std::calloc(1, sizeof(Input)));
    TG_ASSERT(i != nullptr);
    i->window = win ? TG_GetNativeWindow(win) : nullptr;
    // The window may have had the pointer and the focus since before the
    // record was made; SDL knows up to the events it has pumped, and later
    // ones come through handle_event.
    if (i->window) {
        i->mouse_inside = SDL_GetMouseFocus() == i->window;
        i->has_focus = SDL_GetKeyboardFocus() == i->window;
    }
    return i;
}

void close_input(Input* i)
{
    std::free(i);
}

bool letter_pressed(Input* win, char key)
{
    const int s = letter_scancode(key);
    return s >= 0 && win->pressed_scans[s];
}

bool letter_down(Input* win, char key)
{
    const int s = letter_scancode(key);
    return s >= 0 && win->down_scans[s];
}

bool letter_released(Input* win, char key)
{
    const int s = letter_scancode(key);
    return s >= 0 && win->released_scans[s];
}

bool scancode_pressed(Input* win, Scancode s)
{
    TG_ASSERT((unsigned)s < SCANCODE_SPAN);
    return win->pressed_scans[s];
}

bool scancode_down(Input* win, Scancode s)
{
    TG_ASSERT((unsigned)s < SCANCODE_SPAN);
    return win->down_scans[s];
}

bool scancode_released(Input* win, Scancode s)
{
    TG_ASSERT((unsigned)s < SCANCODE_SPAN);
    return win->released_scans[s];
}

int mouse_x(Input* i)
{
    return i->mouse_x;
}

int mouse_y(Input* i)
{
    return i->mouse_y;
}

int mouse_x_rel(Input* i)
{
    return i->mouse_x_rel;
}

int mouse_y_rel(Input* i)
{
    return i->mouse_y_rel;
}

bool mouse_inside(Input* i)
{
    return i->mouse_inside;
}

bool window_has_focus(Input* i)
{
    return i->has_focus;
}

int mouse_wheel_x(Input* i)
{
    return i->mouse_scroll_x;
}

int mouse_wheel_y(Input* i)
{
    return i->mouse_scroll_y;
}

void set_relativemouse(bool flag)
{
    SDL_SetRelativeMouseMode(flag ? SDL_TRUE : SDL_FALSE);
}

void reset_events(Input* win)
{
    for (int s = 0; s < SCANCODE_SPAN; ++s) {
        win->pressed_scans[s] = false;
        win->released_scans[s] = false;
    }
    win->mouse_x_rel = 0;
    win->mouse_y_rel = 0;
    win->mouse_scroll_x = 0;
    win->mouse_scroll_y = 0;
}

void handle_event(Input* win, SDL_Event* ep)
{
    switch (ep->type) {
    case SDL_KEYDOWN: {
        const int s = static_cast<int>(ep->key.keysym.scancode);
        if (!tracked(s))
            break;
        win->down_scans[s] = true;
        // An auto-repeat clears the flag even after a first press earlier in
        // the same frame: the frame then reads as "held", not "pressed".
        win->pressed_scans[s] = ep->key.repeat == 0;
        break;
    }
    case SDL_KEYUP: {
        const int s = static_cast<int>(ep->key.keysym.scancode);
        if (!tracked(s))
            break;
        win->released_scans[s] = true;
        win->down_scans[s] = false;
        break;
    }
    case SDL_MOUSEMOTION:
        win->mouse_x = ep->motion.x;
        win->mouse_y = ep->motion.y;
        win->mouse_x_rel += ep->motion.xrel;
        win->mouse_y_rel += ep->motion.yrel;
        break;
    case SDL_MOUSEBUTTONDOWN: {
        const int s = button_scancode(ep->button.button);
        if (s < 0)
            break;
        win->down_scans[s] = true;
        win->pressed_scans[s] = true;
        break;
    }
    case SDL_MOUSEBUTTONUP: {
        const int s = button_scancode(ep->button.button);
        if (s < 0)
            break;
        win->down_scans[s] = false;
        win->released_scans[s] = true;
        break;
    }
    case SDL_MOUSEWHEEL:
        win->mouse_scroll_x += ep->wheel.x;
        win->mouse_scroll_y += ep->wheel.y;
        break;
    case SDL_WINDOWEVENT:
        // Another window of the process says nothing about this one.
        if (win->window && ep->window.windowID != SDL_GetWindowID(win->window))
            break;
        switch (ep->window.event) {
        case SDL_WINDOWEVENT_ENTER:
            win->mouse_inside = true;
            break;
        case SDL_WINDOWEVENT_LEAVE:
            win->mouse_inside = false;
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
            win->has_focus = true;
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            win->has_focus = false;
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
}

}  // extern "C"
