// Handle registries (images, buffers, pipelines, command buffers) and the
// getters of the device layer. A handle is a registry index carried in a
// pointer-sized value; dynamic images and buffers carry it negated.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include "tessel_graphics_vulkan.h"

namespace {

// Register: reuse the most recently freed slot, else append.
int32_t register_entry(void_vector* registry, void_vector* free_list, const void* dat,
                       int32_t size)
{
    // A reused slot gives the new entry the index of a destroyed one, so an old handle kept by a
    // caller would then reach the new object.
    if (vector_len(int32_t, free_list) > 0) {
        int32_t idx = *vector_back(int32_t, free_list);
        vector_pop_back(int32_t, free_list);
        // The offset is in bytes, and the index is widened first so that the product cannot
        // overflow 32 bits: entry 20,000,000 of 128 bytes starts at 2,560,000,000.
        memcpy(void_vector_ref(registry, (int64_t)idx * size), dat, (size_t)size);
        return idx;
    }
    // The length before the push is the new entry's index. An empty registry would give 0, the
    // null handle, so slot 0 has to be occupied before real objects are registered.
    int32_t idx = void_vector_len(registry, size);
    void_vector_push_back(registry, dat, size);
    return idx;
}

// Returns a pointer into the registry, not a copy, so writes through it change the entry. The
// index is not checked here, and `size` must be the one the entry was registered with.
void* fetch_entry(void_vector* registry, const void* handle, int32_t size)
{
    return void_vector_ref(registry, (int64_t)TG_DecodeHandle(handle) * size);
}

// Index 5 becomes 5 for a static object and -5 for a dynamic one. Going through intptr_t keeps the
// sign when the value widens to a pointer.
template <typename H>
H make_handle(int32_t idx, bool positive)
{
    return (H)(intptr_t)(positive ? idx : -idx);
}

}  // namespace

extern "C" {

TGImage TG_RegisterImage(TGWindow* wind, TGImageData dat, bool static_image)
{
    int32_t idx = register_entry(&wind->images, &wind->free_images, &dat, sizeof dat);
    return make_handle<TGImage>(idx, static_image);
}

TGBuffer TG_RegisterBuffer(TGWindow* wind, TGBufferData dat, bool static_buffer)
{
    int32_t idx = register_entry(&wind->buffers, &wind->free_buffers, &dat, sizeof dat);
    return make_handle<TGBuffer>(idx, static_buffer);
}

// Samplers have no dynamic kind, so their handles stay positive, as do those of pipelines.
TGSampler TG_RegisterSampler(TGWindow* wind, VkSampler dat)
{
    int32_t idx = register_entry(&wind->samplers, &wind->free_samplers, &dat, sizeof dat);
    return make_handle<TGSampler>(idx, true);
}

TGPipeline TG_RegisterPipeline(TGWindow* wind, TGPipelineData dat)
{
    int32_t idx = register_entry(&wind->pipelines, &wind->free_pipelines, &dat, sizeof dat);
    return make_handle<TGPipeline>(idx, true);
}

TGImageData* TG_FetchImageData(TGWindow* wind, TGImage img)
{
    return (TGImageData*)fetch_entry(&wind->images, img, sizeof(TGImageData));
}

TGBufferData* TG_FetchBufferData(TGWindow* wind, TGBuffer buf)
{
    return (TGBufferData*)fetch_entry(&wind->buffers, buf, sizeof(TGBufferData));
}

VkSampler* TG_FetchSamplerData(TGWindow* wind, TGSampler sampler)
{
    return (VkSampler*)fetch_entry(&wind->samplers, sampler, sizeof(VkSampler));
}

TGPipelineData* TG_FetchPipelineData(TGWindow* wind, TGPipeline pipe)
{
    return (TGPipelineData*)fetch_entry(&wind->pipelines, pipe, sizeof(TGPipelineData));
}

TGCmdBufData* TG_FetchCmdBufData(TGWindow* wind, TGCmdBuf buf)
{
    return (TGCmdBufData*)fetch_entry(&wind->cmdbufs, buf, sizeof(TGCmdBufData));
}

void TG_DestroyImage(TGWindow* wind, TGImage img)
{
    // Returning here also keeps index 0 off the free list; otherwise a later registration could
    // receive the null handle.
    if (img == TG_NULL_HANDLE)
        return;
    TG_DestroyImageData(wind, *TG_FetchImageData(wind, img));
    // The decoded index is stored, so the list holds no negative values: handle -5 frees slot 5.
    // The entry itself is not cleared, so a handle must be destroyed only once; a second time
    // would list the slot twice and let two new images share it.
    vector_push_back(int32_t, &wind->free_images, TG_DecodeHandle(img));
}

void TG_DestroyBuffer(TGWindow* wind, TGBuffer buf)
{
    if (buf == TG_NULL_HANDLE)
        return;
    TG_DestroyBufferData(wind, *TG_FetchBufferData(wind, buf));
    vector_push_back(int32_t, &wind->free_buffers, TG_DecodeHandle(buf));
}

void TG_DestroyPipeline(TGWindow* wind, TGPipeline pipe)
{
    if (pipe == TG_NULL_HANDLE)
        return;
    TG_DestroyPipelineData(wind, *TG_FetchPipelineData(wind, pipe));
    vector_push_back(int32_t, &wind->free_pipelines, TG_DecodeHandle(pipe));
}

// A plain cast without a check: 1 gives TG_SAMPLER_DEFAULT and 2 TG_SAMPLER_NEAREST. It relies on
// those samplers sitting in slots 1 and 2 of the registry.
TGSampler TG_EnumToSampler(int e)
{
    return (TGSampler)(intptr_t)e;
}

// Frees only the storage of the lists, not the Vulkan objects their entries refer to. Those must
// be destroyed first, while their handles can still be looked up. A list added to TGWindow needs a
// line here too.
void TG_FreeRegistries(TGWindow* wind)
{
    void_vector* all[] = {
        &wind->images,          &wind->buffers,          &wind->samplers,
        &wind->pipelines,       &wind->cmdbufs,          &wind->free_images,
        &wind->free_buffers,    &wind->free_samplers,    &wind->free_pipelines,
        &wind->free_cmdbufs[0], &wind->free_cmdbufs[1],  &wind->submitted_cmdbufs[0],
        &wind->submitted_cmdbufs[1],
    };
    for (void_vector* v : all)
        vector_free(v);
}

// --- Getters -------------------------------------------------------------------

SDL_Window* TG_GetNativeWindow(TGWindow* wind)
{
    return wind->window;
}

int TG_GetNumSamples(TGWindow* wind)
{
    // Vulkan's sample count bits have the value of the count itself (4 samples is 4), so the cast
    // needs no conversion.
    return (int)wind->msaa_samples;
}

bool TG_GetFrameParity(TGWindow* wind)
{
    return wind->frame_parity;
}

void TG_SetResized(TGWindow* wind, bool resized)
{
    wind->resize_event = resized;
}

bool TG_GetResized(TGWindow* wind)
{
    return wind->resize_event;
}

bool TG_SwapchainCreated(TGWindow* wind)
{
    return wind->swapchain_created;
}

void TG_GetDrawableSize(TGWindow* wind, int* w, int* h)
{
    // Asks SDL for the present size in pixels, which on a high-density display can exceed the
    // window size, and which may differ from the swapchain's until that is recreated.
    SDL_Vulkan_GetDrawableSize(wind->window, w, h);
}

TGImage TG_GetSwapImage(TGWindow* wind)
{
    if (!wind->swapchain_created)
        return TG_NULL_HANDLE;
    // The result follows image_index, so fetch the handle again for each frame instead of keeping
    // it.
    return wind->swapimages2[wind->image_index];
}

TGImage TG_GetPrimaryImage(TGWindow* wind)
{
    return wind->primary_frameimage;
}

TGImage TG_GetPrimaryDepth(TGWindow* wind)
{
    return wind->primary_depth;
}

int TG_GetSwapFormat(TGWindow* wind)
{
    return (int)wind->swap_format;
}

int TG_GetPrimaryImageFormat(TGWindow* wind)
{
    return (int)wind->primary_color_format;
}

int TG_GetPrimaryDepthFormat(TGWindow* wind)
{
    return (int)wind->primary_depth_format;
}

}  // extern "C"
