// Internals of the Vulkan back end of the device layer: the window record,
// the registry entries, register/fetch, and the helpers the back end is
// built from. Only the device layer itself (and its tests) include this.
#pragma once

#include <volk.h>

#include "tessel_frame_pacing.h"
#include "tessel_graphics.h"
#include "vector.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TGImageData {
    VkImage img;
    VkDeviceMemory mem;
    VkImageView view;
    VkSampler sampler;  // borrowed from the sampler registry, not owned
} TGImageData;

typedef struct TGBufferData {
    VkBuffer buf;
    VkDeviceMemory mem;
    size_t size;  // bytes asked for; 0 when creation failed
} TGBufferData;

typedef struct TGPipelineData {
    VkDescriptorSetLayout descriptor_layout;
    VkPipelineLayout layout;
    VkPipeline pipeline;
} TGPipelineData;

typedef struct TGCmdBufData {
    VkCommandBuffer cmdbuf;
} TGCmdBufData;

struct TGWindow {
    struct SDL_Window* window;
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkSurfaceKHR surface;
    VkDevice device;
    VkDebugUtilsMessengerEXT debug_mess;
    uint32_t graphics_queue_index;
    uint32_t present_queue_index;
    VkQueue graphics_queue;
    VkQueue present_queue;
    uint32_t msaa_samples;

    void_vector images, buffers, samplers, pipelines, cmdbufs;
    void_vector free_images, free_buffers, free_samplers, free_pipelines;
    // Command buffers go back to the free list of the slot whose pool
    // allocated them: a pool reset then never touches a buffer that the
    // other slot still has in flight.
    void_vector free_cmdbufs[2];

    VkSurfaceFormatKHR swapformat;
    bool frame_parity;
    bool resize_event;
    uint32_t image_index;
    VkCommandPool commandpools[2];
    void_vector submitted_cmdbufs[2];
    VkDescriptorPool descriptorpools[2];
    VkFence frame_fence[2];
    VkSemaphore image_available[2];
    // One per swapchain image (indexed by the acquired image): presentation
    // waits on it and nothing tells the CPU when that wait is over, so a
    // per-slot semaphore could be signalled again while still awaited.
    VkSemaphore* render_finished;
    uint32_t num_render_finished;

    bool swapchain_created;
    VkExtent2D swap_extent;
    VkSwapchainKHR swapchain;
    uint32_t num_swapimages;
    VkImage* swapimages;
    VkImageView* swapviews;
    TGImage* swapimages2;
    TGImageData primary_frameimage_data;
    TGImageData primary_depth_data;
    TGImage primary_frameimage;
    TGImage primary_depth;
    VkFormat swap_format;
    VkFormat primary_color_format;
    VkFormat primary_depth_format;

    // Presentation pacing on Wayland (tessel_frame_pacing.h): null on other
    // window systems.
    struct frame_pacer* pacer;
    // The current slot's image is submitted and waits to be presented.
    bool present_held;
    // The window's 1/60 s grid (tessel_frame_pacing.h), shared by every wait
    // of a loop that cannot show a frame.
    tick_grid ticks;
    // Acquisition errors already reported: each distinct one is reported
    // once (the first few; acquisition has fewer kinds of error).
    VkResult acquire_errors[8];
    uint32_t nacquire_errors;
};

typedef struct QueriedDevice {
    VkPhysicalDevice dev;
    int32_t score;
    uint32_t graphics_index;
    uint32_t present_index;
    VkSampleCountFlags msaa_samples;
} QueriedDevice;

// --- Registries -------------------------------------------------------------
static inline int32_t TG_DecodeHandle(const void* handle)
{
    intptr_t v = (intptr_t)handle;
    // No registry holds 2^31 entries: a value beyond that (a corrupt handle)
    // decodes to an index no registry has, so the lookup's bounds check stops
    // it rather than the low bits aliasing a real entry.
    if (v > (intptr_t)INT32_MAX || v < -(intptr_t)INT32_MAX)
        return INT32_MAX;
    return (int32_t)(v < 0 ? -v : v);
}

TGImage TG_RegisterImage(TGWindow* wind, TGImageData dat, bool static_image);
TGBuffer TG_RegisterBuffer(TGWindow* wind, TGBufferData dat, bool static_buffer);
TGSampler TG_RegisterSampler(TGWindow* wind, VkSampler dat);
TGPipeline TG_RegisterPipeline(TGWindow* wind, TGPipelineData dat);
TGImageData* TG_FetchImageData(TGWindow* wind, TGImage img);
TGBufferData* TG_FetchBufferData(TGWindow* wind, TGBuffer buf);
VkSampler* TG_FetchSamplerData(TGWindow* wind, TGSampler sampler);
TGPipelineData* TG_FetchPipelineData(TGWindow* wind, TGPipeline pipe);
TGCmdBufData* TG_FetchCmdBufData(TGWindow* wind, TGCmdBuf buf);
// Releases the registries and free lists themselves (not what they name).
void TG_FreeRegistries(TGWindow* wind);

// Sleeps until the next tick of the window's 1/60 s grid: for a loop that
// has no frame to show (the shell, while the window is minimised or has no
// drawable area).
void TG_WaitForNextTick(TGWindow* wind);

// TG_CreateWindow with the window's title, and with the validation layer
// left off when `want_validation` is false (when true, it is on whenever it
// is installed).
TGWindow* TG_CreateWindowImpl(int w, int h, int msaa, const char* title, bool want_validation);

// --- Device choice ------------------------------------------------------------
QueriedDevice score_gpu(VkPhysicalDevice device, VkSurfaceKHR surf);
// The rating behind score_gpu, on a plain description of a device.
// `can_present[i]` is the surface support of family i.
QueriedDevice TG_RateDevice(VkPhysicalDevice dev, VkPhysicalDeviceType type,
                            VkSampleCountFlags sample_counts, uint32_t nfamilies,
                            const VkQueueFamilyProperties* families, const VkBool32* can_present);
QueriedDevice TG_SelectPhysicalDevice(TGWindow* wind);
// Sorts the rated devices (highest score first, ties in order) and returns
// the first, or the all-zero record when none is usable.
QueriedDevice TG_ChooseDevice(QueriedDevice* devices, uint32_t count);
int cmp_device(const void* a, const void* b);
void stable_sort(void* arr, size_t ct, size_t size, int (*cmp)(const void*, const void*));
// The sample count for a request of `msaa`: 1 for a request of 1 or 0;
// otherwise the usable count of at least 2 nearest to it in doublings (of
// two equally near, the smaller), or 0 when none of 2 or more is usable.
uint32_t TG_ChooseSampleCount(uint32_t msaa, VkSampleCountFlags usable);
VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT type,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                              void* user);
VkSampler TG_CreateSamplerImpl(TGWindow* wind, VkFilter mag, VkFilter min,
                               VkSamplerMipmapMode mipmode);
// First format in the driver's order that is sRGB BGRA8/RGBA8 in the sRGB
// non-linear colour space, else the first one offered. `count` > 0.
VkSurfaceFormatKHR TG_ChooseSurfaceFormat(uint32_t count, const VkSurfaceFormatKHR* formats);

// --- Resources ----------------------------------------------------------------
uint32_t TG_FindMemoryType(TGWindow* wind, uint32_t filter, VkMemoryPropertyFlags properties);
TGBufferData TG_CreateBufferImpl(TGWindow* wind, VkDeviceSize size, VkBufferUsageFlags usage,
                                 VkMemoryPropertyFlags properties);
TGImageData TG_CreateImageImpl(TGWindow* wind, uint32_t w, uint32_t h, uint32_t layers,
                               uint32_t levels, VkSampleCountFlagBits num_samples, VkFormat format,
                               VkImageTiling tiling, VkImageUsageFlags usage,
                               VkMemoryPropertyFlags props, VkImageAspectFlags aspectFlags,
                               VkSampler sampler);
void TG_DestroyImageData(TGWindow* wind, TGImageData dat);
void TG_DestroyBufferData(TGWindow* wind, TGBufferData dat);
VkCommandBuffer TG_BeginSingleTimeCommands(TGWindow* wind);
// Submits, waits for the queue and frees the command buffer; false (after
// one line on standard error) when the commands were not submitted or the
// wait for them failed (a lost device).
bool TG_EndSingleTimeCommands(TGWindow* wind, VkCommandBuffer cmd);
TGBuffer TG_CreateStaticBufferImpl(TGWindow* wind, const void* data, size_t len, int usage);

// Staging layout of a texture's mip chain: level i goes at offsets[i]
// (room for tex->mips entries); returns the total size. Checks that every
// level but the last halves evenly.
size_t TG_TextureStagingLayout(const TG_TextureData* tex, size_t* offsets);
// Packs every level of `tex` tightly into `dst` at the offsets above,
// honouring each slice's row pitch.
void TG_PackTextureLevels(const TG_TextureData* tex, const size_t* offsets, unsigned char* dst);

// --- Pipelines and descriptors ----------------------------------------------------
VkShaderModule TG_CreateShaderModule(TGWindow* wind, const char* code, size_t size);
// Collects the vertex bindings named by the attributes, in order of first
// use, and one attribute description per attribute. Returns the binding
// count.
uint32_t TG_CollectVertexInput(int nvertexattribs, const TGVertexAttrib* vertexattribs,
                               VkVertexInputBindingDescription* bindings,
                               VkVertexInputAttributeDescription* attribs);
void TG_DestroyPipelineData(TGWindow* wind, TGPipelineData dat);
VkDescriptorSet TG_AllocateDescriptorSet(TGWindow* wind, TGPipelineData pipe);
void TG_WriteTextureDescriptor(TGWindow* wind, VkDescriptorSet set, int binding, TGImageData img);

#ifdef __cplusplus
}
#endif
