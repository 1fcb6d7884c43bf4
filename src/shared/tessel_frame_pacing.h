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

// Where a wait on a grid of ticks `period` apart ends: the tick after the
// one `last` holds, or, for a caller that is off the grid (its first wait,
// or the first after a while without waiting), a new grid from now. A
// caller that waits again at once after each timeout passes once per
// period on average, however long its own work between waits takes.
inline std::chrono::steady_clock::time_point next_grid_tick(std::chrono::steady_clock::time_point& last,
                                                            std::chrono::steady_clock::duration period)
{
    const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    last += period;
    if (last < now - period || last > now + period)
        last = now + period;
    return last;
}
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
// next tick of a grid of the given period (in microseconds): a caller that
// comes back at once after a timeout passes once per period on average,
// however long its own work between waits takes. True when the callback
// has come (or none is awaited): the next image may be presented without
// blocking. False on timeout or when a signal interrupts the wait.
bool frame_pacer_wait(frame_pacer* pacer, long period_us);
