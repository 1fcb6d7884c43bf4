// The basic interface of the graphics device layer: the window, the frame
// cycle, buffers, textures, handles and the everyday recording commands.
// Every Vulkan object is hidden behind a handle; nothing here needs the
// Vulkan headers.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "export.h"
#include "tessel_image.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SDL_Window;

// The one record of the device layer; its contents are internal.
typedef struct TGWindow TGWindow;

// Handles: distinct opaque pointer-sized types holding a signed registry
// index. A negative value marks a dynamic image or buffer; lookups use the
// absolute value.
typedef struct TGImage_T* TGImage;
typedef struct TGBuffer_T* TGBuffer;
typedef struct TGSampler_T* TGSampler;
typedef struct TGPipeline_T* TGPipeline;
typedef struct TGCmdBuf_T* TGCmdBuf;

// Handle value 0 of every kind.
#ifdef __cplusplus
#define TG_NULL_HANDLE nullptr
#else
#define TG_NULL_HANDLE ((void*)0)
#endif

enum {
    TG_NULL_HANDLE_INDEX = 0,
    TG_SAMPLER_DEFAULT_INDEX = 1,
    TG_SAMPLER_NEAREST_INDEX = 2,
    TG_STATIC_SAMPLER_COUNT = 3,
};

#define TG_SAMPLER_DEFAULT ((TGSampler)(intptr_t)TG_SAMPLER_DEFAULT_INDEX)
#define TG_SAMPLER_NEAREST ((TGSampler)(intptr_t)TG_SAMPLER_NEAREST_INDEX)

// Buffer flags of TG_CreateBuffer.
enum {
    TG_VERTEX_BUFFER_BIT = 1,
    TG_INDEX_BUFFER_BIT = 2,
    TG_COPY_BUFFER_BIT = 4,
    TG_COHERENT_BUFFER_BIT = 32,
};

// Index types (Vulkan's numbering).
enum {
    TG_INDEX_16 = 0,
    TG_INDEX_32 = 1,
};

// --- Instance, device and window -------------------------------------------
// Loads the Vulkan loader and starts SDL video; 1 on failure, with the
// cause in SDL_GetError() ("volk failure" is also written to standard error
// when the loader cannot be loaded).
SNAKE_API int TG_Init(void);
SNAKE_API void TG_Quit(void);
// The window titled "Morrow" with its instance and device; null after a
// line on standard error. `msaa`, the samples of the targets, is a power of
// two: 1 gives one sample; from 2 up, a count the device lacks gives the
// nearest one it has of at least 2 (in doublings; of two equally near, the
// smaller), and a device with none of them gives no window.
SNAKE_API TGWindow* TG_CreateWindow(int w, int h, int msaa);
SNAKE_API int TG_CreateAppObjects(TGWindow* wind);
SNAKE_API void TG_DestroyWindow(TGWindow* wind);
SNAKE_API struct SDL_Window* TG_GetNativeWindow(TGWindow* wind);
SNAKE_API int TG_GetNumSamples(TGWindow* wind);

// --- Swapchain and frame cycle ---------------------------------------------
SNAKE_API int TG_CreateSwapchain(TGWindow* wind);
SNAKE_API void TG_DestroySwapchain(TGWindow* wind);
SNAKE_API int TG_RecreateSwapchain(TGWindow* wind);
SNAKE_API void TG_WaitIdle(TGWindow* wind);
// Waits for the frame slot and acquires a swapchain image; false when no
// frame can be recorded. An acquisition that fails for another reason than
// an out-of-date swapchain writes "failed to acquire swapchain image: " and
// the error's name the first time that error comes, and returns only at the
// next tick of the window's 1/60 s grid, so a loop that retries every pass
// does not spin.
SNAKE_API bool TG_BeginFrame(TGWindow* wind);
SNAKE_API void TG_EndFrame(TGWindow* wind);
SNAKE_API TGCmdBuf TG_FetchCmdBuf(TGWindow* wind);
SNAKE_API void TG_SubmitCmdBuf(TGWindow* wind, TGCmdBuf buf);
SNAKE_API bool TG_GetFrameParity(TGWindow* wind);
SNAKE_API void TG_SetResized(TGWindow* wind, bool resized);
SNAKE_API bool TG_GetResized(TGWindow* wind);
SNAKE_API bool TG_SwapchainCreated(TGWindow* wind);
SNAKE_API void TG_GetDrawableSize(TGWindow* wind, int* w, int* h);
SNAKE_API TGImage TG_GetSwapImage(TGWindow* wind);
SNAKE_API TGImage TG_GetPrimaryImage(TGWindow* wind);
SNAKE_API TGImage TG_GetPrimaryDepth(TGWindow* wind);
SNAKE_API int TG_GetSwapFormat(TGWindow* wind);
SNAKE_API int TG_GetPrimaryImageFormat(TGWindow* wind);
SNAKE_API int TG_GetPrimaryDepthFormat(TGWindow* wind);

// --- Handles ----------------------------------------------------------------
SNAKE_API void TG_DestroyImage(TGWindow* wind, TGImage img);
SNAKE_API void TG_DestroyBuffer(TGWindow* wind, TGBuffer buf);
SNAKE_API void TG_DestroySampler(TGWindow* wind, TGSampler sampler);
SNAKE_API void TG_DestroyPipeline(TGWindow* wind, TGPipeline pipe);
SNAKE_API TGSampler TG_EnumToSampler(int e);

// --- Buffers and textures ---------------------------------------------------
// Static buffers, filled before the call returns. TG_NULL_HANDLE, after one
// line on standard error, when the buffer cannot be made or filled (also
// for len 0).
SNAKE_API TGBuffer TG_CreateStaticVertexBuffer(TGWindow* wind, const void* data, size_t len);
SNAKE_API TGBuffer TG_CreateStaticIndexBuffer(TGWindow* wind, const void* data, size_t len);
// A dynamic buffer; `data` must be null. TG_NULL_HANDLE, after one line on
// standard error, when it cannot be made (also for len 0).
SNAKE_API TGBuffer TG_CreateBuffer(TGWindow* wind, const void* data, size_t len, int flags);
SNAKE_API void TG_BufferSubData(TGWindow* wind, TGBuffer _buffer, size_t offset, size_t len,
                                const void* data);
// A one-layer BGRA8 texture with its mip levels, uploaded before the call
// returns. TG_NULL_HANDLE, after one line on standard error, when its
// staging buffer, image or upload commands cannot be made or the upload
// did not run (also for an image of no texels). The texels are declared
// UNORM but sampled as sRGB: the image is made in the sRGB format.
SNAKE_API TGImage TG_CreateStaticTexture(TGWindow* wind, const TG_TextureData* tex,
                                         TGSampler sampler);
SNAKE_API TGImage TG_CreateStaticTextureFromDDS(TGWindow* wind, const void* tex, size_t len,
                                                TGSampler sampler);
SNAKE_API TGImage TG_CreateDepthTexture(TGWindow* wind, int format, int w, int h, int nsamples);

// --- Basic recording --------------------------------------------------------
// `region` must be null: the whole swapchain extent.
SNAKE_API void TG_CmdSetViewport(TGWindow* wind, TGCmdBuf cmdbuf, void* region);
SNAKE_API void TG_CmdSetScissor(TGWindow* wind, TGCmdBuf cmdbuf, void* region);
SNAKE_API void TG_CmdBindPipeline(TGWindow* wind, TGCmdBuf _cmdbuf, TGPipeline _pipe);
SNAKE_API void TG_CmdPushConstants(TGWindow* wind, TGCmdBuf _cmdbuf, TGPipeline _pipe,
                                   size_t offset, size_t size, const void* data);
SNAKE_API void TG_CmdBindVertexBuffer(TGWindow* wind, TGCmdBuf _cmdbuf, int idx, TGBuffer _buffer,
                                      size_t _offset);
SNAKE_API void TG_CmdBindIndexBuffer(TGWindow* wind, TGCmdBuf _cmdbuf, TGBuffer _buffer,
                                     size_t offset, int index_type);
SNAKE_API void TG_CmdDrawArrays(TGWindow* wind, TGCmdBuf _cmdbuf, int num_verts, int num_instances,
                                int first_vert, int first_instance);
SNAKE_API void TG_CmdDrawElements(TGWindow* wind, TGCmdBuf _cmdbuf, int num_indices,
                                  int num_instances, int first_index, int vertex_offset,
                                  int first_instance);
SNAKE_API void TG_CmdClearColorfv(TGWindow* wind, TGCmdBuf _cmdbuf, int index, const float* color);
SNAKE_API void TG_CmdClearDepth(TGWindow* wind, TGCmdBuf _cmdbuf, float depth);

#ifdef __cplusplus
}
#endif
