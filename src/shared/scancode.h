// Key identities for the input queries: SDL scancodes (physical key
// positions, USB HID usage numbers), with the two mouse buttons given
// pseudo-scancodes just above the keyboard range so one set of arrays serves
// keys and buttons alike.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum Scancode {
    SCANCODE_ESCAPE = 41,
    SCANCODE_TAB = 43,
    SCANCODE_LCTRL = 224,
    SCANCODE_LSHIFT = 225,
    SCANCODE_LALT = 226,
    SCANCODE_RCTRL = 228,
    SCANCODE_RSHIFT = 229,
    SCANCODE_RALT = 230,
    SCANCODE_MOUSE_LEFT = 284,
    SCANCODE_MOUSE_RIGHT = 285,
    // Entries in each flag array of the input state; every valid scancode
    // lies below it.
    SCANCODE_SPAN = 286,
} Scancode;

#ifdef __cplusplus
}
#endif
