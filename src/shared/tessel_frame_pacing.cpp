// Frame callbacks of a Wayland window (see tessel_frame_pacing.h). The
// Wayland client library is taken from the process as SDL loaded it, so the
// platform layer adds no link dependency of its own.
#include "tessel_frame_pacing.h"

#include <SDL2/SDL.h>

void sleep_until_next_tick(tick_grid& grid)
{
    const std::chrono::steady_clock::time_point tick = next_grid_tick(grid);
    // Whole milliseconds, rounded up, so that the tick has passed on return.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(tick - std::chrono::steady_clock::now());
    if (left.count() > 0)
        SDL_Delay(static_cast<Uint32>(left.count()));
}

#if defined(__linux__) && defined(SDL_VIDEO_DRIVER_WAYLAND)

#include <SDL2/SDL_syswm.h>
#include <dlfcn.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

struct wl_display;
struct wl_surface;
struct wl_proxy;
struct wl_event_queue;
struct wl_interface;

namespace {

// wl_surface.frame, the request that asks for a frame callback.
constexpr uint32_t wl_surface_frame_opcode = 3;

struct wayland_client {
    wl_event_queue* (*display_create_queue)(wl_display*);
    void (*event_queue_destroy)(wl_event_queue*);
    void* (*proxy_create_wrapper)(void*);
    void (*proxy_wrapper_destroy)(void*);
    void (*proxy_set_queue)(wl_proxy*, wl_event_queue*);
    wl_proxy* (*proxy_marshal_constructor)(wl_proxy*, uint32_t, const wl_interface*, ...);
    int (*proxy_add_listener)(wl_proxy*, void (**)(void), void*);
    void (*proxy_destroy)(wl_proxy*);
    int (*display_prepare_read_queue)(wl_display*, wl_event_queue*);
    int (*display_dispatch_queue_pending)(wl_display*, wl_event_queue*);
    int (*display_read_events)(wl_display*);
    void (*display_cancel_read)(wl_display*);
    int (*display_flush)(wl_display*);
    int (*display_get_fd)(wl_display*);
    const wl_interface* callback_interface;
};

template <typename F>
bool load(void* lib, F& fn, const char* name)
{
    fn = reinterpret_cast<F>(dlsym(lib, name));
    return fn != nullptr;
}

// The library as SDL loaded it, or null when it is not in the process. The
// handle is never closed: the library stays loaded for the rest of the
// process, should SDL ever unload it.
const wayland_client* wayland_client_library()
{
    static const wayland_client* const loaded = []() -> const wayland_client* {
        void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!lib)
            return nullptr;
        static wayland_client c;
        bool ok = load(lib, c.display_create_queue, "wl_display_create_queue") &&
                  load(lib, c.event_queue_destroy, "wl_event_queue_destroy") &&
                  load(lib, c.proxy_create_wrapper, "wl_proxy_create_wrapper") &&
                  load(lib, c.proxy_wrapper_destroy, "wl_proxy_wrapper_destroy") &&
                  load(lib, c.proxy_set_queue, "wl_proxy_set_queue") &&
                  load(lib, c.proxy_marshal_constructor, "wl_proxy_marshal_constructor") &&
                  load(lib, c.proxy_add_listener, "wl_proxy_add_listener") &&
                  load(lib, c.proxy_destroy, "wl_proxy_destroy") &&
                  load(lib, c.display_prepare_read_queue, "wl_display_prepare_read_queue") &&
                  load(lib, c.display_dispatch_queue_pending, "wl_display_dispatch_queue_pending") &&
                  load(lib, c.display_read_events, "wl_display_read_events") &&
                  load(lib, c.display_cancel_read, "wl_display_cancel_read") &&
                  load(lib, c.display_flush, "wl_display_flush") &&
                  load(lib, c.display_get_fd, "wl_display_get_fd");
        c.callback_interface = static_cast<const wl_interface*>(dlsym(lib, "wl_callback_interface"));
        return ok && c.callback_interface ? &c : nullptr;
    }();
    return loaded;
}

}  // namespace

struct frame_pacer {
    const wayland_client* wl;
    wl_display* display;
    // The window's surface, as a wrapper whose new objects (the callbacks)
    // belong to the pacer's own event queue: SDL's dispatching never sees
    // them, and waiting for them never dispatches SDL's events.
    wl_proxy* surface;
    wl_event_queue* queue;
    wl_proxy* awaited;  // the callback of the last presented image
    wl_proxy* asked;    // asked for, not yet known to be committed
    bool broken;        // the connection failed: pacing is given up
};

namespace {

void on_frame_done(void* data, wl_proxy* callback, uint32_t /*time*/)
{
    frame_pacer* p = static_cast<frame_pacer*>(data);
    p->wl->proxy_destroy(callback);
    if (p->awaited == callback)
        p->awaited = nullptr;
    if (p->asked == callback)
        p->asked = nullptr;
}

// wl_callback's listener: one event, done.
void (*const frame_listener[1])(void) = {reinterpret_cast<void (*)(void)>(on_frame_done)};

void drop(frame_pacer* p, wl_proxy*& callback)
{
    if (callback)
        p->wl->proxy_destroy(callback);
    callback = nullptr;
}

}  // namespace

frame_pacer* frame_pacer_create(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_WAYLAND)
        return nullptr;
    const wayland_client* wl = wayland_client_library();
    if (!wl || !info.info.wl.display || !info.info.wl.surface)
        return nullptr;
    frame_pacer* p = static_cast<frame_pacer*>(std::calloc(1, sizeof(frame_pacer)));
    if (!p)
        return nullptr;
    p->wl = wl;
    p->display = info.info.wl.display;
    p->queue = wl->display_create_queue(p->display);
    p->surface = static_cast<wl_proxy*>(wl->proxy_create_wrapper(info.info.wl.surface));
    if (!p->queue || !p->surface) {
        frame_pacer_destroy(p);
        return nullptr;
    }
    wl->proxy_set_queue(p->surface, p->queue);
    return p;
}

void frame_pacer_destroy(frame_pacer* p)
{
    if (!p)
        return;
    drop(p, p->awaited);
    drop(p, p->asked);
    if (p->surface)
        p->wl->proxy_wrapper_destroy(p->surface);
    if (p->queue)
        p->wl->event_queue_destroy(p->queue);
    std::free(p);
}

void frame_pacer_before_present(frame_pacer* p)
{
    if (!p || p->broken || p->asked)
        return;
    p->asked = p->wl->proxy_marshal_constructor(p->surface, wl_surface_frame_opcode,
                                                p->wl->callback_interface, nullptr);
    if (p->asked)
        p->wl->proxy_add_listener(p->asked, const_cast<void (**)(void)>(frame_listener), p);
}

void frame_pacer_after_present(frame_pacer* p, bool presented)
{
    if (!p)
        return;
    if (!presented) {
        // The request stays in the surface's pending state and would come
        // with whatever commits it next; nothing waits for it.
        drop(p, p->asked);
        return;
    }
    // The image before this one had its callback; a compositor that sends
    // callbacks only for the latest commit may drop older ones.
    drop(p, p->awaited);
    p->awaited = p->asked;
    p->asked = nullptr;
}

bool frame_pacer_wait(frame_pacer* p, tick_grid& grid)
{
    if (!p || p->broken || !p->awaited)
        return true;
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = next_grid_tick(grid);
    const wayland_client* wl = p->wl;
    while (p->awaited) {
        if (wl->display_prepare_read_queue(p->display, p->queue) != 0) {
            if (wl->display_dispatch_queue_pending(p->display, p->queue) < 0)
                break;
            continue;
        }
        wl->display_flush(p->display);
        // Whole milliseconds, rounded up: a timeout of 0 would not wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) {
            wl->display_cancel_read(p->display);
            return false;
        }
        pollfd fd{};
        fd.fd = wl->display_get_fd(p->display);
        fd.events = POLLIN;
        const int ready = poll(&fd, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            // Events of SDL's queue are read too; SDL dispatches them when it
            // next pumps.
            if (wl->display_read_events(p->display) < 0)
                break;
        } else {
            wl->display_cancel_read(p->display);
        }
        if (wl->display_dispatch_queue_pending(p->display, p->queue) < 0)
            break;
        if (ready < 0)
            return !p->awaited;  // a signal: let the caller look at it
    }
    if (!p->awaited)
        return true;
    // The connection failed; presentation will report it. Waiting again
    // would spin.
    p->broken = true;
    drop(p, p->awaited);
    return true;
}

#else

frame_pacer* frame_pacer_create(SDL_Window*)
{
    return nullptr;
}
void frame_pacer_destroy(frame_pacer*) {}
void frame_pacer_before_present(frame_pacer*) {}
void frame_pacer_after_present(frame_pacer*, bool) {}
bool frame_pacer_wait(frame_pacer*, tick_grid&)
{
    return true;
}

#endif
