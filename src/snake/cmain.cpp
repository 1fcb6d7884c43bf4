#include "cmain.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>

#include "oldskool_graphics.h"
#include "tessel_graphics.h"
#include "tg_assert.h"

namespace {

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
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type != SDL_WINDOWEVENT) {
            // SDL_QUIT lands here too and is ignored by the input state:
            // only closing the window ends the game.
            handle_event(input, &e);
            continue;
        }
        switch (e.window.event) {
        case SDL_WINDOWEVENT_RESIZED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_MAXIMIZED:
            m->resize_event = true;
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

}  // namespace

extern "C" {

TGWindow* Startup(void)
{
    if (TG_Init() != 0) {
        std::fputs("failed to init\n", stderr);
        return nullptr;
    }
    TGWindow* wind = TG_CreateWindow(window_width, window_height, wanted_samples);
    if (!wind) {
        std::fputs("failed to make window\n", stderr);
        return nullptr;
    }
    if (TG_CreateAppObjects(wind) != 0) {
        std::fputs("failed to make vulkan objects\n", stderr);
        return nullptr;
    }
    if (TG_CreateSwapchain(wind) != 0) {
        std::fputs("failed to make swapchain related objects\n", stderr);
        return nullptr;
    }
    return wind;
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
    if (m->minimized)
        return false;
    if (!TG_SwapchainCreated(m->wind)) {
        // Dropped while the window had no drawable area; a rebuild is only
        // worth trying once both sides are back.
        int w = 0, h = 0;
        TG_GetDrawableSize(m->wind, &w, &h);
        if (w != 0 && h != 0)
            TG_RecreateSwapchain(m->wind);
    }
    return TG_SwapchainCreated(m->wind);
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
}

void Shutdown(TGWindow* wind)
{
    TG_DestroyWindow(wind);
    TG_Quit();
}

}  // extern "C"
