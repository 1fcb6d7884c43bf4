// The application shell: brings up the device, window and swapchain, drains
// the window system's events into the input state and the shell's flags,
// and frames each rendered image (layout barriers, a cleared multisampled
// render pass resolved into the swapchain image, submission, presentation).
//
// Per frame: PumpEvents; only if it returned true, BeginFrame; only if that
// returned true, the drawing, IssueDraw and EndFrame. PumpEventsLate may run
// any number of times in between.
#pragma once

#include <stdbool.h>

#include "export.h"
#include "input.h"
#include "oldskool_graphics_basic.h"
#include "tessel_graphics_basic.h"

#ifdef __cplusplus
extern "C" {
#endif

// One per process, freed by ShutdownApp.
typedef struct MainState {
    TGWindow* wind;  // not owned
    bool running;    // false for good once the window is asked to close, or the process to end
    bool minimized;  // between a minimise and a restore event
    // A resize, size change or maximise was seen since the last PumpEvents;
    // each such event also makes the next TG_EndFrame rebuild the swapchain.
    bool resize_event;
    OldskoolContext* osk;  // not owned
    TGCmdBuf cmdbuf;       // of the frame being recorded; null until the first frame
} MainState;

// The window (800 by 600, 8 samples wanted) with its device objects and
// swapchain; null after a message on standard error ("failed to init" is
// followed by a line with the cause). A failure before the window exists
// leaves nothing initialised (SDL is ended again, whatever video driver it
// fell back to), so a later Startup begins afresh; a failure after it leaves
// the window and what was made with it in place. Either way the handlers
// below are taken back. From here until
// Shutdown, SIGINT and SIGTERM (on Windows Ctrl+C, Ctrl+Break and closing
// the console) make Running false at the next pump, as closing the window
// does; a second one ends the process at once (POSIX). A request left over
// from an earlier start-up is forgotten here.
SNAKE_API TGWindow* Startup(void);

// What StartupWith brings up. A field left 0 or null takes Startup's value.
typedef enum StartupValidation {
    STARTUP_VALIDATION_WHEN_INSTALLED = 0,  // as Startup: on whenever the layer is installed
    STARTUP_VALIDATION_OFF = 1,             // never, installed or not
} StartupValidation;

typedef struct StartupDesc {
    const char* title;      // the window's title; null: "Morrow"
    int width, height;      // the window's first size in pixels; 0: 800 wide, 600 high
    // Samples wanted, a power of two of at least 2 (the shell resolves the
    // multisampled picture into the window). A device without that count
    // gives the nearest one it has of at least 2 (in doublings; of two
    // equally near, the smaller); one with none of them fails the start-up.
    // 0: 8.
    int samples;
    StartupValidation validation;  // the Vulkan validation layer
    const char* font_path;  // the drawing layer's font; null: found as osCreate finds "font.dds"
} StartupDesc;

// Startup as `desc` describes it (null: every default), then the drawing
// layer (osCreateWithFont with `desc->font_path`, or osCreate without one) and the shell's
// record (StartupApp): m->wind and m->osk are the window and the drawing
// context. Null after the messages of the step that failed; nothing is then
// left behind. Shut down as after Startup (ShutdownApp frees m: keep
// m->wind and m->osk first).
SNAKE_API MainState* StartupWith(const StartupDesc* desc);

SNAKE_API MainState* StartupApp(TGWindow* wind, OldskoolContext* osk);

// Starts a new input frame and drains the event queue. True when a frame may
// be begun: not minimised and a swapchain exists (one dropped while the
// window had no area is rebuilt here once the area is back).
SNAKE_API bool PumpEvents(MainState* m, Input* input);
// Drains the queue into the current input frame, with no reset and no
// swapchain check.
SNAKE_API void PumpEventsLate(MainState* m, Input* input);

// False when the device layer cannot begin a frame; then nothing is
// recorded and EndFrame must not follow. After a failed image acquisition
// it returns at the next tick of the window's 1/60 s grid (TG_BeginFrame).
SNAKE_API bool BeginFrame(MainState* m);
// Records the drawing layer's batch of this frame into the open render pass.
SNAKE_API void IssueDraw(MainState* m);
SNAKE_API void EndFrame(MainState* m);

SNAKE_API bool Running(MainState* m);
// Waits for the device to be idle and frees m.
SNAKE_API void ShutdownApp(MainState* m);
// Destroys the window and ends SDL; the SIGINT and SIGTERM dispositions and
// the X error handler are then those Startup found.
SNAKE_API void Shutdown(TGWindow* wind);

#ifdef __cplusplus
}
#endif
