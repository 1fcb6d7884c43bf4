#include "cmain.h"

#include <SDL.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "oldskool_graphics.h"
#include "tessel_graphics.h"
#include "tessel_graphics_vulkan.h"
#include "tg_assert.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif
#if defined(__linux__)
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#endif

namespace {

// --- Termination requests from the system ----------------------------------
// SIGINT and SIGTERM (Ctrl+C, kill, timeout), or on Windows Ctrl+C,
// Ctrl+Break and closing the console, end the game the way closing its
// window does. The handler only sets this flag; the event pumps read it.
std::atomic<int> g_stop_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set from a signal handler");

#if defined(_WIN32)

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI on_console_event(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_stop_requested.store(1);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        // The process is ended as soon as this returns: hold the system off
        // while the main thread finishes its frame and shuts down. Its exit
        // ends this thread; the system gives up waiting after a few seconds.
        g_stop_requested.store(1);
        Sleep(INFINITE);
        return TRUE;
    default:
        return FALSE;
    }
}

void watch_stop_requests()
{
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void unwatch_stop_requests()
{
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

#else

struct sigaction g_old_sigint, g_old_sigterm;
bool g_signals_watched = false;

extern "C" void on_stop_signal(int)
{
    g_stop_requested.store(1);
}

void watch_stop_requests()
{
    if (g_signals_watched)
        return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    // A second request finds the default action again and ends the process
    // at once, should the orderly end hang.
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    // A signal that the process was started with ignored (a background job
    // of a shell, nohup) stays ignored.
    for (auto [sig, old] : {std::pair{SIGINT, &g_old_sigint}, std::pair{SIGTERM, &g_old_sigterm}}) {
        sigaction(sig, nullptr, old);
        if (old->sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
    g_signals_watched = true;
}

void unwatch_stop_requests()
{
    if (!g_signals_watched)
        return;
    sigaction(SIGINT, &g_old_sigint, nullptr);
    sigaction(SIGTERM, &g_old_sigterm, nullptr);
    g_signals_watched = false;
}

#endif

// --- X errors ------------------------------------------------------------------
// SDL translates window coordinates while it reads events; a window manager
// that reparents the window may destroy the frame window it asks about
// first, and the X server answers BadWindow, which Xlib's default handler
// turns into the end of the process. Such errors name a window of another
// client that is gone, and are dropped here. Every other error, and any
// BadWindow naming the game's own window (which lives until Shutdown), goes
// to the handler that was in place before.
#if defined(__linux__)

using SetErrorHandlerFn = XErrorHandler (*)(XErrorHandler);
SetErrorHandlerFn g_set_x_error_handler = nullptr;
XErrorHandler g_previous_x_handler = nullptr;
bool g_x_handler_installed = false;
XID g_own_x_window = 0;

int on_x_error(Display* display, XErrorEvent* e)
{
    if (e->error_code == BadWindow && e->resourceid != g_own_x_window)
        return 0;
    return g_previous_x_handler ? g_previous_x_handler(display, e) : 0;
}

// After SDL's video start-up, and only when its driver is X11: the handler
// kept to pass errors on to is SDL's, which in turn passes them to the one
// the program had. Xlib is taken from the process as SDL loaded it, so the
// platform layer adds no link dependency of its own.
void install_x_error_filter()
{
    const char* driver = SDL_GetCurrentVideoDriver();
    if (g_x_handler_installed || !driver || SDL_strcmp(driver, "x11") != 0)
        return;
    // The handle is never closed: Xlib stays loaded for the rest of the
    // process, should SDL ever unload it.
    static void* const xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (xlib && !g_set_x_error_handler)
        g_set_x_error_handler = reinterpret_cast<SetErrorHandlerFn>(dlsym(xlib, "XSetErrorHandler"));
    if (!g_set_x_error_handler)
        return;
    g_previous_x_handler = g_set_x_error_handler(on_x_error);
    g_x_handler_installed = true;
}

void note_own_x_window(TGWindow* wind)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(TG_GetNativeWindow(wind), &info) && info.subsystem == SDL_SYSWM_X11)
        g_own_x_window = info.info.x11.window;
}

// Before SDL's video shut-down, which puts back the handler SDL found: SDL's
// own handler must be in place again by then, or SDL would leave it
// installed, and a later start-up would have SDL keep it as the handler
// to pass errors on to, which is itself.
void remove_x_error_filter()
{
    if (!g_x_handler_installed)
        return;
    g_set_x_error_handler(g_previous_x_handler);
    g_previous_x_handler = nullptr;
    g_x_handler_installed = false;
    g_own_x_window = 0;
}

#else

void install_x_error_filter() {}
void note_own_x_window(TGWindow*) {}
void remove_x_error_filter() {}

#endif

// --- Frames and events ---------------------------------------------------------

constexpr int window_width = 800;
constexpr int window_height = 600;
constexpr int wanted_samples = 8;

TGImageBarrier whole_image_barrier(TGImage image, int aspect, int old_layout, int new_layout,
                                   int src_access, int dst_access)
{
    TGImageBarrier b{};
    b.old_layout = old_layout;
    b.new_layout = new_layout;
    b.src_access = src_access;
    b.dst_access = dst_access;
    b.image = image;
    b.aspect = aspect;
    b.base_level = 0;
    b.nlevels = 1;
    b.base_layer = 0;
    b.nlayers = 1;
    return b;
}

void drain_events(MainState* m, Input* input)
{
    if (g_stop_requested.load())
        m->running = false;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        // SDL_QUIT goes there too and is ignored by the input state: only
        // closing the window or a termination request from the system ends
        // the game. Of the window events, the input state takes the
        // pointer's entering and leaving and the keyboard focus.
        handle_event(input, &e);
        if (e.type != SDL_WINDOWEVENT)
            continue;
        switch (e.window.event) {
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
            // Not every driver reports a resized window as out of date or
            // suboptimal: the next TG_EndFrame rebuilds the swapchain.
            m->resize_event = true;
            TG_SetResized(m->wind, true);
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            m->minimized = true;
            break;
        case SDL_WINDOWEVENT_RESTORED:
            m->minimized = false;
            break;
        case SDL_WINDOWEVENT_CLOSE:
            m->running = false;
            break;
        default:
            break;
        }
    }
}

// --- Start-up ------------------------------------------------------------------

struct WindowWanted {
    const char* title;
    int width, height, samples;
    bool validation;  // on whenever the layer is installed
};

WindowWanted default_window()
{
    return {"Morrow", window_width, window_height, wanted_samples, true};
}

// What a start-up that fails after the window exists does with the device
// objects it made: leaves them (Startup), or destroys them and ends SDL
// (StartupWith). A failure before there is a window ends SDL either way,
// whatever video driver it fell back to, so that a later start-up begins
// afresh; what the start-up installed in the process (signal handlers, the
// X error filter) is always taken back.
enum class Failure { keep_objects, destroy_objects };

// SDL's own handlers for termination requests would only turn them into a
// quit event, which does not end the game: the shell has its own. SDL reads
// the hint while it starts, so it is set for that time only.
int init_without_sdl_signal_handlers()
{
    const char* found = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    const std::string before = found ? found : "";
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    const int r = TG_Init();
    if (found)
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, before.c_str());
    else
        SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    return r;
}

TGWindow* bring_up(const WindowWanted& want, Failure failure)
{
    // A request that came after the last start-up's final pump is not for
    // this one.
    g_stop_requested.store(0);
    watch_stop_requests();
    if (init_without_sdl_signal_handlers() != 0) {
        // The cause is SDL's or the loader's, kept as SDL's error text, which
        // ending SDL clears: it is set again for the caller.
        const char* found = SDL_GetError();
        const std::string cause = found && *found ? found : "unknown cause";
        std::fputs("failed to init\n", stderr);
        std::fprintf(stderr, "%s\n", cause.c_str());
        TG_Quit();
        SDL_SetError("%s", cause.c_str());
        unwatch_stop_requests();
        return nullptr;
    }
    install_x_error_filter();
    const char* message = nullptr;
    TGWindow* wind = TG_CreateWindowImpl(want.width, want.height, want.samples, want.title, want.validation);
    if (!wind) {
        message = "failed to make window\n";
    } else {
        note_own_x_window(wind);
        if (TG_CreateAppObjects(wind) != 0)
            message = "failed to make vulkan objects\n";
        else if (TG_CreateSwapchain(wind) != 0)
            message = "failed to make swapchain related objects\n";
    }
    if (!message)
        return wind;
    std::fputs(message, stderr);
    const bool keep = failure == Failure::keep_objects && wind;
    if (!keep && wind)
        TG_DestroyWindow(wind);
    remove_x_error_filter();
    if (!keep)
        TG_Quit();
    unwatch_stop_requests();
    return nullptr;
}

// While no frame can be begun (minimised, or no drawable area) nothing
// paces the game loop, which still runs its simulation, one 1/60 s step at
// most per pass. The pump then sleeps until the next tick of the window's
// 1/60 s grid (the one the device layer's waits end on too) instead of
// letting the loop spin: the loop passes 60 times a second, the simulation
// keeps up with the clock, and every pass drains the window's events, so a
// restore, a close or a termination request is taken within a tick.
// Sleeping, rather than waiting for events, spares a pass of the event
// pump, which costs as much as the rest of the pass.
void wait_while_idle(MainState* m)
{
    // A close or a termination request already seen: the loop ends at once.
    if (g_stop_requested.load())
        m->running = false;
    if (!m->running)
        return;
    TG_WaitForNextTick(m->wind);
}

}  // namespace

extern "C" {

TGWindow* Startup(void)
{
    return bring_up(default_window(), Failure::keep_objects);
}

MainState* StartupWith(const StartupDesc* desc)
{
    const StartupDesc none{};
    if (!desc)
        desc = &none;
    WindowWanted w = default_window();
    TG_ASSERT(desc->width >= 0 && desc->height >= 0);
    TG_ASSERT(desc->samples == 0 || (desc->samples >= 2 && (desc->samples & (desc->samples - 1)) == 0));
    TG_ASSERT(desc->validation == STARTUP_VALIDATION_WHEN_INSTALLED ||
              desc->validation == STARTUP_VALIDATION_OFF);
    if (desc->title)
        w.title = desc->title;
    if (desc->width)
        w.width = desc->width;
    if (desc->height)
        w.height = desc->height;
    if (desc->samples)
        w.samples = desc->samples;
    w.validation = desc->validation != STARTUP_VALIDATION_OFF;
    TGWindow* wind = bring_up(w, Failure::destroy_objects);
    if (!wind)
        return nullptr;
    OldskoolContext* osk = desc->font_path ? osCreateWithFont(wind, desc->font_path) : osCreate(wind);
    if (!osk) {
        Shutdown(wind);
        return nullptr;
    }
    return StartupApp(wind, osk);
}

MainState* StartupApp(TGWindow* wind, OldskoolContext* osk)
{
    MainState* m = static_cast<MainState*>(std::malloc(sizeof(MainState)));
    TG_ASSERT(m != nullptr);
    m->wind = wind;
    m->running = true;
    m->minimized = false;
    m->resize_event = false;
    m->osk = osk;
    m->cmdbuf = TG_NULL_HANDLE;
    return m;
}

bool PumpEvents(MainState* m, Input* input)
{
    m->resize_event = false;
    reset_events(input);
    drain_events(m, input);
    if (m->minimized) {
        wait_while_idle(m);
        return false;
    }
    if (!TG_SwapchainCreated(m->wind)) {
        // Dropped while the window had no drawable area; a rebuild is only
        // worth trying once both sides are back.
        int w = 0, h = 0;
        TG_GetDrawableSize(m->wind, &w, &h);
        if (w != 0 && h != 0)
            TG_RecreateSwapchain(m->wind);
    }
    if (TG_SwapchainCreated(m->wind))
        return true;
    wait_while_idle(m);
    return false;
}

void PumpEventsLate(MainState* m, Input* input)
{
    drain_events(m, input);
}

bool BeginFrame(MainState* m)
{
    TGWindow* wind = m->wind;
    if (!TG_BeginFrame(wind))
        return false;
    m->cmdbuf = TG_FetchCmdBuf(wind);

    const TGImage colour = TG_GetPrimaryImage(wind);
    const TGImage swap = TG_GetSwapImage(wind);
    const TGImage depth = TG_GetPrimaryDepth(wind);

    // Every frame overwrites all three images whole, so their old contents
    // are discarded (from undefined layout).
    TGImageBarrier barriers[3] = {
        whole_image_barrier(colour, TG_IMAGE_ASPECT_COLOR_BIT, TG_IMAGE_LAYOUT_UNDEFINED,
                            TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                            TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT),
        whole_image_barrier(swap, TG_IMAGE_ASPECT_COLOR_BIT, TG_IMAGE_LAYOUT_UNDEFINED,
                            TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
                            TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT),
        whole_image_barrier(depth, TG_IMAGE_ASPECT_DEPTH_BIT, TG_IMAGE_LAYOUT_UNDEFINED,
                            TG_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0,
                            TG_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT),
    };
    TG_CmdPipelineBarrier(wind, m->cmdbuf, TG_STAGE_TOP_OF_PIPE_BIT, TG_STAGE_ALL_COMMANDS_BIT, 0,
                          nullptr, 0, nullptr, 3, barriers);

    TGAttachment colour_att{};
    colour_att.image = colour;
    colour_att.load_op = TG_ATTACHMENT_CLEAR;
    colour_att.store_op = TG_ATTACHMENT_STORE;
    colour_att.clear_color[0] = 0.0f;
    colour_att.clear_color[1] = 0.0f;
    colour_att.clear_color[2] = 0.0f;
    colour_att.clear_color[3] = 1.0f;
    colour_att.resolve_op = TG_RESOLVE_AVERAGE;
    colour_att.resolve_image = swap;

    TGAttachment depth_att{};
    depth_att.image = depth;
    depth_att.load_op = TG_ATTACHMENT_CLEAR;
    depth_att.store_op = TG_ATTACHMENT_STORE;
    depth_att.clear_depth = 1.0f;
    depth_att.clear_stencil = 0;
    depth_att.resolve_op = TG_RESOLVE_NONE;
    depth_att.resolve_image = TG_NULL_HANDLE;

    TG_CmdBeginRenderPass(wind, m->cmdbuf, 1, &colour_att, &depth_att, nullptr);
    return true;
}

void IssueDraw(MainState* m)
{
    osSubmit(m->osk, m->cmdbuf, TG_GetFrameParity(m->wind));
}

void EndFrame(MainState* m)
{
    TGWindow* wind = m->wind;
    TG_CmdEndRenderPass(wind, m->cmdbuf);

    TGImageBarrier to_present = whole_image_barrier(
        TG_GetSwapImage(wind), TG_IMAGE_ASPECT_COLOR_BIT, TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
        TG_IMAGE_LAYOUT_PRESENT_SRC, TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, 0);
    TG_CmdPipelineBarrier(wind, m->cmdbuf, TG_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                          TG_STAGE_BOTTOM_OF_PIPE_BIT, 0, nullptr, 0, nullptr, 1, &to_present);

    TG_SubmitCmdBuf(wind, m->cmdbuf);
    TG_EndFrame(wind);
}

bool Running(MainState* m)
{
    return m->running;
}

void ShutdownApp(MainState* m)
{
    TG_WaitIdle(m->wind);
    std::free(m);
}

void Shutdown(TGWindow* wind)
{
    // The reverse of bring_up.
    TG_DestroyWindow(wind);
    remove_x_error_filter();
    TG_Quit();
    unwatch_stop_requests();
}

}  // extern "C"
