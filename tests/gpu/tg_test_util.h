// Helpers for the device layer's GPU tests: reading back what the X server
// shows in a window, and recording a frame the way the application shell
// does (layout barriers, multisampled rendering resolved into the
// swapchain image, present layout).
#pragma once

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "tessel_graphics.h"

namespace tgtest {

// 0xRRGGBB pixels of a window as the X server has them.
struct Screen {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[(size_t)y * (size_t)w + (size_t)x]; }
};

inline int mask_shift(unsigned long mask)
{
    int s = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        s++;
    }
    return s;
}

inline Screen read_window(SDL_Window* window)
{
    Screen out;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy)
        return out;
    XWindowAttributes attrs;
    XGetWindowAttributes(dpy, info.info.x11.window, &attrs);
    XImage* img = XGetImage(dpy, info.info.x11.window, 0, 0, (unsigned)attrs.width,
                            (unsigned)attrs.height, AllPlanes, ZPixmap);
    if (img) {
        out.w = attrs.width;
        out.h = attrs.height;
        out.px.resize((size_t)out.w * (size_t)out.h);
        int rs = mask_shift(img->red_mask), gs = mask_shift(img->green_mask),
            bs = mask_shift(img->blue_mask);
        for (int y = 0; y < out.h; y++)
            for (int x = 0; x < out.w; x++) {
                unsigned long p = XGetPixel(img, x, y);
                uint32_t r = (uint32_t)((p & img->red_mask) >> rs) & 0xff;
                uint32_t g = (uint32_t)((p & img->green_mask) >> gs) & 0xff;
                uint32_t b = (uint32_t)((p & img->blue_mask) >> bs) & 0xff;
                out.px[(size_t)y * (size_t)out.w + (size_t)x] = (r << 16) | (g << 8) | b;
            }
        XDestroyImage(img);
    }
    XCloseDisplay(dpy);
    return out;
}

// Presentation reaches the X server asynchronously: read until `ready`
// holds, for at most a few seconds, and return the last reading.
inline Screen read_window_when(SDL_Window* window, const std::function<bool(const Screen&)>& ready)
{
    Screen s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        s = read_window(window);
        if (s.w > 0 && ready(s))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
}

inline void pump()
{
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
    }
}

// The start of a frame as the shell records it: three layout barriers,
// then rendering into the multisampled targets with clears, resolving
// into the acquired swapchain image.
inline void begin_rendering(TGWindow* wind, TGCmdBuf cmd, const float clear[4])
{
    TGImageBarrier barriers[3] = {};
    const TGImage images[3] = {TG_GetPrimaryImage(wind), TG_GetSwapImage(wind),
                               TG_GetPrimaryDepth(wind)};
    for (int i = 0; i < 3; i++) {
        barriers[i].old_layout = TG_IMAGE_LAYOUT_UNDEFINED;
        barriers[i].new_layout = i == 2 ? TG_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                        : TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        barriers[i].src_access = 0;
        barriers[i].dst_access = i == 2 ? TG_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT
                                        : TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        barriers[i].image = images[i];
        barriers[i].aspect = i == 2 ? TG_IMAGE_ASPECT_DEPTH_BIT : TG_IMAGE_ASPECT_COLOR_BIT;
        barriers[i].nlevels = 1;
        barriers[i].nlayers = 1;
    }
    TG_CmdPipelineBarrier(wind, cmd, TG_STAGE_TOP_OF_PIPE_BIT, TG_STAGE_ALL_COMMANDS_BIT, 0,
                          nullptr, 0, nullptr, 3, barriers);
    TGAttachment color = {};
    color.image = TG_GetPrimaryImage(wind);
    color.load_op = TG_ATTACHMENT_CLEAR;
    color.store_op = TG_ATTACHMENT_STORE;
    for (int i = 0; i < 4; i++)
        color.clear_color[i] = clear[i];
    color.resolve_op = TG_RESOLVE_AVERAGE;
    color.resolve_image = TG_GetSwapImage(wind);
    TGAttachment depth = {};
    depth.image = TG_GetPrimaryDepth(wind);
    depth.load_op = TG_ATTACHMENT_CLEAR;
    depth.store_op = TG_ATTACHMENT_STORE;
    depth.clear_depth = 1.0f;
    depth.clear_stencil = 0;
    depth.resolve_op = TG_RESOLVE_NONE;
    depth.resolve_image = TG_NULL_HANDLE;
    TG_CmdBeginRenderPass(wind, cmd, 1, &color, &depth, nullptr);
}

inline void end_rendering(TGWindow* wind, TGCmdBuf cmd)
{
    TG_CmdEndRenderPass(wind, cmd);
    TGImageBarrier b = {};
    b.old_layout = TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    b.new_layout = TG_IMAGE_LAYOUT_PRESENT_SRC;
    b.src_access = TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    b.dst_access = 0;
    b.image = TG_GetSwapImage(wind);
    b.aspect = TG_IMAGE_ASPECT_COLOR_BIT;
    b.nlevels = 1;
    b.nlayers = 1;
    TG_CmdPipelineBarrier(wind, cmd, TG_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                          TG_STAGE_BOTTOM_OF_PIPE_BIT, 0, nullptr, 0, nullptr, 1, &b);
}

// One whole frame; `draw` records inside rendering. False when
// TG_BeginFrame refused the frame.
inline bool frame(TGWindow* wind, const float clear[4],
                  const std::function<void(TGCmdBuf)>& draw = nullptr)
{
    if (!TG_BeginFrame(wind))
        return false;
    TGCmdBuf cmd = TG_FetchCmdBuf(wind);
    begin_rendering(wind, cmd, clear);
    if (draw)
        draw(cmd);
    end_rendering(wind, cmd);
    TG_SubmitCmdBuf(wind, cmd);
    TG_EndFrame(wind);
    return true;
}

}  // namespace tgtest
