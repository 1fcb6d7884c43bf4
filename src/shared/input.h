// Keyboard and mouse state of one window, fed from the window system's event
// stream by the shell's event pumps and queried by the game once per frame.
//
// Per frame (between two reset_events calls, which the shell's PumpEvents
// makes before draining the queue): "pressed" means a first key-down or a
// button-down was seen, "released" a key-up or button-up was seen, "down"
// means held now. A press and a release within one frame leave pressed and
// released both set and down clear. Relative motion and wheel amounts are
// sums over the frame; the absolute pointer position is the last one seen.
#pragma once

#include <stdbool.h>

#include "export.h"
#include "scancode.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Window;
union SDL_Event;
typedef struct TGWindow TGWindow;

// Opaque: one fixed-size block, all state inline.
typedef struct Input Input;

// A new record with every flag and amount zero, bound to the window's SDL
// window. A null window is accepted and leaves the binding empty; the
// queries never use it.
SNAKE_API Input* make_input(TGWindow* win);
SNAKE_API void close_input(Input* i);

// The letter queries map the character (as a key code, widened from a
// signed 8-bit value) to the key that produces it on the current keyboard
// layout. A character with no key, or one whose key lies outside the
// tracked range, reads false. Letters are lower case: 'q' is the Q key,
// while 'Q' names no key and always reads false.
SNAKE_API bool letter_pressed(Input* win, char key);
SNAKE_API bool letter_down(Input* win, char key);
SNAKE_API bool letter_released(Input* win, char key);

// `s` must lie in [0, SCANCODE_SPAN).
SNAKE_API bool scancode_pressed(Input* win, Scancode s);
SNAKE_API bool scancode_down(Input* win, Scancode s);
SNAKE_API bool scancode_released(Input* win, Scancode s);

// The pointer in window pixels (0, 0 at the top left), from the last motion
// event; 0 until the first one. While the pointer is outside the window no
// motion comes, so they hold where it left: its crossing point, which SDL
// puts on the window's edge (x from 0 to width - 1, y from 0 to height - 1).
// While a button pressed in the window is held, the window keeps the
// pointer and its position is reported beyond the edges too (negative, or
// past the size). See mouse_inside.
SNAKE_API int mouse_x(Input* i);
SNAKE_API int mouse_y(Input* i);
// True while the window has the pointer: from the window's enter event to
// its leave event (a pointer dragged out with a button held leaves when the
// button is released). At make_input, what SDL knows then.
SNAKE_API bool mouse_inside(Input* i);
// True while the window has the keyboard focus: from its focus-gained event
// to its focus-lost event; at make_input, what SDL knows then. Keys typed
// while another window has the focus come to that window, not this one.
SNAKE_API bool window_has_focus(Input* i);
SNAKE_API int mouse_x_rel(Input* i);
SNAKE_API int mouse_y_rel(Input* i);
// Wheel amounts of the frame, summed as SDL reports them: y positive away
// from the user, x positive to the right (systems that reverse scrolling
// report them reversed).
SNAKE_API int mouse_wheel_x(Input* i);
SNAKE_API int mouse_wheel_y(Input* i);

// Process-wide: SDL's relative mouse mode is not a property of one record.
SNAKE_API void set_relativemouse(bool flag);

// Starts a new frame: clears pressed and released flags, relative motion
// and wheel sums; held keys and the pointer position carry over.
SNAKE_API void reset_events(Input* win);
// Folds one event into the state. Events other than keys, mouse buttons,
// motion, wheel and the window's enter, leave and focus events change
// nothing; window events of another window than the record's are ignored
// (a record made for no window takes them all).
SNAKE_API void handle_event(Input* win, union SDL_Event* ep);

#ifdef __cplusplus
}
#endif
