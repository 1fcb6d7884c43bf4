#pragma once
// Pacing of presentation on window systems whose presentation can block
// without bound. With FIFO on Wayland, presenting waits for the frame
// callback of the previous image, and a compositor sends none to a surface
// nobody sees (another workspace, a scratchpad, a minimised window): the
// game would stop inside presentation, deaf to its window and to
// termination requests. The device layer instead asks for a frame callback
// of its own with every image it presents, and presents the next image only
// once that callback has come, waiting for it a bounded time.
//
// On other window systems frame_pacer_create returns null and the device
// layer presents as it always does.

#include <chrono>

struct SDL_Window;

// The grid of 1/60 s ticks on which every wait of a game loop that cannot
// show a frame ends, one grid per window: the shell's sleep while the window
// is minimised or has no drawable area, the device layer's sleep after a
// failed image acquisition, and the wait for a frame callback below. A loop
// that comes back to any of them at once after each wait passes 60 times a
// second on average, however long its own work between waits takes, and
// reads its events and termination requests that often.
constexpr std::chrono::steady_clock::duration frame_tick = std::chrono::microseconds(16667);

struct tick_grid {
    std::chrono::steady_clock::time_point last;  // where the last wait ended
};

// Where the next wait on the grid ends: the tick after the last one, or,
// for a caller that is off the grid (its first wait, or the first after a
// while without waiting), a new grid from now.
inline std::chrono::steady_clock::time_point next_grid_tick(tick_grid& grid)
{
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    grid.last += frame_tick;
    if (grid.last < now - frame_tick || grid.last > now + frame_tick)
        grid.last = now + frame_tick;
    return grid.last;
}

// Sleeps until the next tick of the grid.
void sleep_until_next_tick(tick_grid& grid);

struct frame_pacer;

// Null when the window is not a Wayland one or the Wayland client library
// is not loaded in the process (the layer loads nothing itself).
frame_pacer* frame_pacer_create(SDL_Window* window);
// Before the window goes: drops a callback still awaited.
void frame_pacer_destroy(frame_pacer* pacer);

// Called just before an image is presented: the callback asked for here is
// committed together with that image.
void frame_pacer_before_present(frame_pacer* pacer);
// Called after presenting; an image that was not presented committed
// nothing, so its callback will never come and is dropped.
void frame_pacer_after_present(frame_pacer* pacer, bool presented);

// Waits for the callback of the last presented image, at most until the
// next tick of the window's grid. True when the callback has come (or none
// is awaited): the next image may be presented without blocking. False on
// timeout or when a signal interrupts the wait.
bool frame_pacer_wait(frame_pacer* pacer, tick_grid& grid);
