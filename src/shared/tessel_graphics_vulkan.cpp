// The Vulkan back end of the device layer: bring-up and teardown, device
// choice, samplers, buffers and textures, the swapchain and the two-slot
// frame cycle, pipelines, descriptors and command recording. Every Vulkan
// call goes through volk's function pointers.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <stdio.h>

#include <bit>
#include <cstdlib>
#include <memory>
#include <vector>

#include "tessel_frame_pacing.h"
#include "tessel_graphics_vulkan.h"

namespace {

// Marks a queue family that has not been found. A real family index is far below this value, so
// the search in TG_RateDevice can use it as its "still unset" test.
constexpr uint32_t NO_FAMILY = 0xFFFFFFFFu;
// Sizes the stack array in TG_EndFrame, whose assertion repeats the number as a literal. The two
// have to be changed together, or the copy loop there could run past the array.
constexpr uint32_t MAX_CMDS_PER_FRAME = 256;

// The recording functions below turn their handle into Vulkan's through this lookup. The handle
// has to be one from TG_FetchCmdBuf that has not yet gone to TG_SubmitCmdBuf, because submitting
// ends the recording.
VkCommandBuffer cmd_of(TGWindow* wind, TGCmdBuf buf)
{
    return TG_FetchCmdBufData(wind, buf)->cmdbuf;
}

// Reports failure as a null handle and prints nothing. Callers test the handle and decide
// themselves whether to return an error or to exit.
VkSemaphore make_semaphore(VkDevice device)
{
    VkSemaphoreCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkSemaphore sem = VK_NULL_HANDLE;
    if (vkCreateSemaphore(device, &info, nullptr, &sem) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return sem;
}

// The fence starts out signalled because TG_BeginFrame waits on its slot's fence before that slot
// has ever submitted work. An unsignalled fence would make the first frame of each slot wait
// forever.
VkFence make_signalled_fence(VkDevice device)
{
    VkFenceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    if (vkCreateFence(device, &info, nullptr, &fence) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return fence;
}

// Destroys whatever a (possibly half-built) window holds, in teardown order.
void release_window(TGWindow* wind)
{
    // Runs after a failure at almost any point of window creation, so it relies on the zeroed
    // TGWindow: a handle that was not reached is null and is skipped. Objects that callers created
    // themselves, such as vertex buffers, textures and pipelines, are not walked here, and Vulkan
    // wants them destroyed before the device.
    if (wind->device) {
        // Nothing below may be destroyed while a queue still uses it. This one wait covers the
        // pools, fences and semaphores of both frame slots.
        vkDeviceWaitIdle(wind->device);
        // Window creation can fail before the two built-in samplers are registered, so the length
        // of the registry is checked before a handle is made from the index.
        for (int32_t i = TG_SAMPLER_DEFAULT_INDEX; i <= TG_SAMPLER_NEAREST_INDEX; i++)
            if (i < vector_len(VkSampler, &wind->samplers))
                TG_DestroySampler(wind, TG_EnumToSampler(i));
        // The swapchain has to go before the surface it was made from and before the device. It
        // also comes ahead of the render_finished loop, because it may replace one of those
        // semaphores when an image is still held.
        TG_DestroySwapchain(wind);
        for (int s = 0; s < 2; s++) {
            if (wind->image_available[s])
                vkDestroySemaphore(wind->device, wind->image_available[s], nullptr);
            if (wind->frame_fence[s])
                vkDestroyFence(wind->device, wind->frame_fence[s], nullptr);
        }
        // Entries below num_render_finished are valid semaphores, since TG_CreateSwapchain lowers
        // the count when it fails part way. That is why there is no null test here, unlike in the
        // loops around it.
        for (uint32_t i = 0; i < wind->num_render_finished; i++)
            vkDestroySemaphore(wind->device, wind->render_finished[i], nullptr);
        for (int s = 0; s < 2; s++)
            if (wind->commandpools[s])
                vkDestroyCommandPool(wind->device, wind->commandpools[s], nullptr);
        for (int s = 0; s < 2; s++)
            if (wind->descriptorpools[s])
                vkDestroyDescriptorPool(wind->device, wind->descriptorpools[s], nullptr);
        vkDestroyDevice(wind->device, nullptr);
    }
    // From here on the objects belong to the instance, not the device. The surface and the
    // messenger go first, then the instance, and the SDL window last because the surface was
    // created on it.
    if (wind->surface)
        vkDestroySurfaceKHR(wind->instance, wind->surface, nullptr);
    if (wind->debug_mess)
        vkDestroyDebugUtilsMessengerEXT(wind->instance, wind->debug_mess, nullptr);
    if (wind->instance)
        vkDestroyInstance(wind->instance, nullptr);
    frame_pacer_destroy(wind->pacer);
    wind->pacer = nullptr;
    if (wind->window)
        SDL_DestroyWindow(wind->window);
    free(wind->render_finished);
    // The registries are freed this late because the sampler and swapchain teardown above still
    // look up entries in them and push onto their free lists.
    TG_FreeRegistries(wind);
    free(wind);
}

// Exchanges two elements byte by byte, so it suits plain data such as QueriedDevice but not types
// that hold pointers into themselves.
void swap(void* a, void* b, size_t size)
{
    unsigned char* x = (unsigned char*)a;
    unsigned char* y = (unsigned char*)b;
    for (size_t i = 0; i < size; i++) {
        unsigned char t = x[i];
        x[i] = y[i];
        y[i] = t;
    }
}

// The lower bound is tested first. With the range 1 to 4096, 0 becomes 1, 5000 becomes 4096 and
// 800 stays as it is.
int clampint(int v, int lo, int hi)
{
    if (v < lo)
        return lo;
    return v > hi ? hi : v;
}

}  // namespace

extern "C" {

// Called by Vulkan for the severities and types chosen in TG_CreateWindowImpl. Returning VK_FALSE
// lets the call that raised the message go on; VK_TRUE would make it fail.
VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                              VkDebugUtilsMessageTypeFlagsEXT type,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                              void* user)
{
    (void)severity;
    (void)type;
    (void)user;
    fprintf(stderr, "validation layer: %s\n\n", data->pMessage);
    return VK_FALSE;
}

// Returns 0 on success and 1 on failure, and leaves the cause in SDL's error text. The loader
// comes first because volk's function pointers are needed before any other Vulkan call can be
// made.
int TG_Init(void)
{
    if (volkInitialize() != VK_SUCCESS) {
        fprintf(stderr, "volk failure\n");
        // The cause, as SDL's error text like the other causes of a failed
        // start-up, for a caller that reports it.
        SDL_SetError("the Vulkan loader library could not be loaded");
        return 1;
    }
    if (SDL_Init(SDL_INIT_VIDEO) != 0)
        return 1;
    // Loading the library here lets a missing Vulkan setup show up now and not at window creation.
    // TG_Quit has the matching unload, which has to come before SDL_Quit.
    if (SDL_Vulkan_LoadLibrary(nullptr) != 0) {
        // With no window system to reach, SDL falls back to a video driver
        // without windows, and its own text only says that this driver
        // lacks Vulkan; name the real cause instead.
        const char* driver = SDL_GetCurrentVideoDriver();
        if (driver && (strcmp(driver, "offscreen") == 0 || strcmp(driver, "dummy") == 0))
            SDL_SetError("no window system could be reached, so SDL fell back to its %s video "
                         "driver (is DISPLAY or WAYLAND_DISPLAY set to a running display?)",
                         driver);
        return 1;
    }
    return 0;
}

void TG_Quit(void)
{
    SDL_Vulkan_UnloadLibrary();
    SDL_Quit();
}

// --- Device choice -------------------------------------------------------------

QueriedDevice TG_RateDevice(VkPhysicalDevice dev, VkPhysicalDeviceType type,
                            VkSampleCountFlags sample_counts, uint32_t nfamilies,
                            const VkQueueFamilyProperties* families, const VkBool32* can_present)
{
    QueriedDevice q = {};
    q.dev = dev;
    // Here msaa_samples is a mask of every usable count, not a chosen count. TG_ChooseSampleCount
    // later turns it into the single value kept in the window.
    q.msaa_samples = sample_counts;
    q.graphics_index = NO_FAMILY;
    q.present_index = NO_FAMILY;
    int32_t factor = 1;
    if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)
        factor = 3;
    else if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ||
             type == VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU)
        factor = 2;
    // Takes the first graphics family and the first presenting family independently, so they can
    // differ even when one family does both. If family 0 has graphics without present and family 1
    // has both, the result is graphics 0 and present 1, and device creation then asks for two
    // queues.
    for (uint32_t i = 0; i < nfamilies; i++) {
        if (q.graphics_index == NO_FAMILY && families[i].queueCount > 0 &&
            (families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT))
            q.graphics_index = i;
        if (q.present_index == NO_FAMILY && can_present[i])
            q.present_index = i;
        if (q.graphics_index != NO_FAMILY && q.present_index != NO_FAMILY)
            break;
    }
    // Type alone does not make a device usable. A discrete GPU that cannot present to this surface
    // scores 0 and loses to an integrated one with 2.
    q.score = (q.graphics_index != NO_FAMILY && q.present_index != NO_FAMILY) ? factor : 0;
    return q;
}

QueriedDevice score_gpu(VkPhysicalDevice device, VkSurfaceKHR surf)
{
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(device, &props);
    // The colour and depth targets are created with the same sample count, so a count is kept when
    // both kinds of attachment support it. Colour 1, 2, 4, 8 (0xF) and depth 1, 4 (0x5) leave 0x5.
    VkSampleCountFlags counts =
        props.limits.framebufferColorSampleCounts & props.limits.framebufferDepthSampleCounts;
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(device, &n, nullptr);
    std::vector<VkQueueFamilyProperties> families(n);
    vkGetPhysicalDeviceQueueFamilyProperties(device, &n, families.data());
    // VkBool32 is a 32-bit integer, so the address of an element can be handed to Vulkan; a vector
    // of bool would not allow that. A failed query counts as "cannot present".
    std::vector<VkBool32> present(n, VK_FALSE);
    for (uint32_t i = 0; i < n; i++)
        if (vkGetPhysicalDeviceSurfaceSupportKHR(device, i, surf, &present[i]) != VK_SUCCESS)
            present[i] = VK_FALSE;
    return TG_RateDevice(device, props.deviceType, counts, n, families.data(), present.data());
}

// Sorts in descending order: the result is positive when b scores higher, which makes stable_sort
// move b ahead of a. Scores lie between 0 and 3, so the subtraction cannot overflow.
int cmp_device(const void* a, const void* b)
{
    return ((const QueriedDevice*)b)->score - ((const QueriedDevice*)a)->score;
}

// A bubble sort that repeats passes until one makes no swap. It swaps on a strictly positive
// result, so equal elements keep their order; swapping on 0 as well would never finish with two
// equal ones. Scores 2, 3, 3 become 3, 2, 3 and then 3, 3, 2 in the first pass, and the second
// pass finds nothing to do.
void stable_sort(void* arr, size_t ct, size_t size, int (*cmp)(const void*, const void*))
{
    unsigned char* base = (unsigned char*)arr;
    bool swapped = ct > 1;
    while (swapped) {
        swapped = false;
        // Written as i + 1 < ct, and not i < ct - 1, because ct is unsigned and ct - 1 would wrap
        // for an empty array.
        for (size_t i = 0; i + 1 < ct; i++) {
            if (cmp(base + i * size, base + (i + 1) * size) > 0) {
                swap(base + i * size, base + (i + 1) * size, size);
                swapped = true;
            }
        }
    }
}

// Reorders the caller's array and returns its best entry. Among equal scores the device enumerated
// first wins. An empty list, or one whose best score is 0, gives a zeroed result whose null dev
// tells the caller that nothing is suitable.
QueriedDevice TG_ChooseDevice(QueriedDevice* devices, uint32_t count)
{
    QueriedDevice none = {};
    if (count == 0)
        return none;
    stable_sort(devices, count, sizeof *devices, cmp_device);
    return devices[0].score == 0 ? none : devices[0];
}

QueriedDevice TG_SelectPhysicalDevice(TGWindow* wind)
{
    uint32_t n = 0;
    vkEnumeratePhysicalDevices(wind->instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devs(n);
    // Only negative results are errors. VK_INCOMPLETE is positive and still leaves n valid
    // entries, so those are rated as usual.
    if (n > 0 && vkEnumeratePhysicalDevices(wind->instance, &n, devs.data()) < 0)
        n = 0;
    std::vector<QueriedDevice> rated;
    for (uint32_t i = 0; i < n; i++)
        rated.push_back(score_gpu(devs[i], wind->surface));
    return TG_ChooseDevice(rated.data(), (uint32_t)rated.size());
}

// Picks the usable count nearest to the request in powers of two, or 0 when more than one sample
// is wanted and the device offers none. Asking for 8 on a device with 1 and 4 gives 4, which is
// one step away.
uint32_t TG_ChooseSampleCount(uint32_t msaa, VkSampleCountFlags usable)
{
    // Every device renders with one sample.
    if (msaa <= 1)
        return VK_SAMPLE_COUNT_1_BIT;
    // A multisampled target is wanted (one that can be resolved): one
    // sample will not do, however near.
    const int wanted = (int)std::bit_width(msaa) - 1;
    uint32_t best = 0;
    int best_distance = 0;
    for (uint32_t count = VK_SAMPLE_COUNT_2_BIT; count <= VK_SAMPLE_COUNT_64_BIT; count <<= 1) {
        if (!(usable & count))
            continue;
        const int distance = std::abs((int)std::bit_width(count) - 1 - wanted);
        // The loop goes upwards and replaces the best on a strictly smaller distance, so a tie
        // goes to the lower count. A request for 4 with 2 and 8 usable finds both one step away
        // and returns 2.
        if (!best || distance < best_distance) {
            best = count;
            best_distance = distance;
        }
    }
    return best;
}

// --- Samplers ----------------------------------------------------------------------

VkSampler TG_CreateSamplerImpl(TGWindow* wind, VkFilter mag, VkFilter min,
                               VkSamplerMipmapMode mipmode)
{
    VkSamplerCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = mag;
    info.minFilter = min;
    info.mipmapMode = mipmode;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    info.mipLodBias = 0.0f;
    // A sampler that magnifies with the nearest texel is asked for texel-exact
    // results (the font): anisotropic filtering would blend neighbouring
    // texels, and on some implementations neighbouring glyph cells, into it.
    info.anisotropyEnable = mag == VK_FILTER_NEAREST ? VK_FALSE : VK_TRUE;
    // Used when anisotropy is on, which in turn needs the samplerAnisotropy feature that
    // TG_CreateWindowImpl enables on the device.
    info.maxAnisotropy = 8.0f;
    info.compareEnable = VK_FALSE;
    info.compareOp = VK_COMPARE_OP_ALWAYS;
    info.minLod = 0.0f;
    // Far above the level count of any real image, so the sampler does not limit the mip chain and
    // the image view's own level range decides.
    info.maxLod = 1000.0f;
    info.borderColor = VK_BORDER_COLOR_INT_OPAQUE_BLACK;
    info.unnormalizedCoordinates = VK_FALSE;
    VkSampler sampler = VK_NULL_HANDLE;
    if (vkCreateSampler(wind->device, &info, nullptr, &sampler) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return sampler;
}

// Destroys the sampler and puts its index on the free list. Images created with it hold a plain
// copy of the Vulkan handle, so none of them may be drawn with afterwards. TG_NULL_HANDLE is
// ignored, which keeps the registry's entry 0 off the free list.
void TG_DestroySampler(TGWindow* wind, TGSampler sampler)
{
    if (sampler == TG_NULL_HANDLE)
        return;
    VkSampler s = *TG_FetchSamplerData(wind, sampler);
    if (s)
        vkDestroySampler(wind->device, s, nullptr);
    vector_push_back(int32_t, &wind->free_samplers, TG_DecodeHandle(sampler));
}

// --- Window, instance and device ----------------------------------------------------------

TGWindow* TG_CreateWindow(int w, int h, int msaa)
{
    return TG_CreateWindowImpl(w, h, msaa, "Morrow", true);
}

// Brings up the window, instance, surface, device, queues and registries in the order in which
// they depend on one another. Each failure prints its cause, releases what exists so far and
// returns null. On success the caller still has to run TG_CreateAppObjects and create a swapchain
// before TG_BeginFrame can return true.
TGWindow* TG_CreateWindowImpl(int w, int h, int msaa, const char* title, bool want_validation)
{
    // Zeroed memory is what lets release_window run after a failure at any later step, since it
    // takes a null handle to mean "not created".
    TGWindow* wind = (TGWindow*)calloc(1, sizeof(TGWindow));
    if (!wind)
        return nullptr;

    wind->window = SDL_CreateWindow(title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, w,
                                    h, SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
    if (!wind->window) {
        fprintf(stderr, "failed to create window\n");
        release_window(wind);
        return nullptr;
    }
    wind->pacer = frame_pacer_create(wind->window);

    unsigned int next = 0;
    if (!SDL_Vulkan_GetInstanceExtensions(wind->window, &next, nullptr)) {
        fprintf(stderr, "failed to get instance extensions\n");
        release_window(wind);
        return nullptr;
    }
    // One slot more than SDL asked for; the last one takes the debug-utils extension. If SDL
    // reports 2 extensions, the vector holds 3, exts[2] is filled below and the instance is
    // created with a count of 3.
    std::vector<const char*> exts(next + 1);
    if (!SDL_Vulkan_GetInstanceExtensions(wind->window, &next, exts.data())) {
        fprintf(stderr, "failed to get instance extensions\n");
        release_window(wind);
        return nullptr;
    }
    exts[next] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;

    uint32_t nlayers = 0;
    // Without a wish for validation nlayers stays 0, so the search below finds nothing and the
    // instance is created without layers. The same happens when the layer is not installed.
    if (want_validation)
        vkEnumerateInstanceLayerProperties(&nlayers, nullptr);
    std::vector<VkLayerProperties> layers(nlayers);
    if (nlayers > 0 && vkEnumerateInstanceLayerProperties(&nlayers, layers.data()) < 0)
        nlayers = 0;
    const char* validation = "VK_LAYER_KHRONOS_validation";
    bool have_validation = false;
    for (uint32_t i = 0; i < nlayers; i++)
        if (strcmp(layers[i].layerName, validation) == 0)
            have_validation = true;

    VkValidationFeatureEnableEXT sync_validation =
        VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
    VkValidationFeaturesEXT features = {};
    features.sType = VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT;
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = &sync_validation;

    VkApplicationInfo app = {};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "???";
    app.applicationVersion = VK_MAKE_VERSION(1, 0, 0);
    app.pEngineName = "Tessel Graphics";
    app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
    // Version 1.3 makes dynamic rendering part of the core API. TG_CmdBeginRenderPass and the
    // pipelines depend on that, as this code creates no render pass or framebuffer objects.
    app.apiVersion = VK_API_VERSION_1_3;

    VkInstanceCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = next + 1;
    info.ppEnabledExtensionNames = exts.data();
    if (have_validation) {
        printf("enabling validation\n");
        info.enabledLayerCount = 1;
        info.ppEnabledLayerNames = &validation;
        info.pNext = &features;
    }
    VkResult r = vkCreateInstance(&info, nullptr, &wind->instance);
    if (r != VK_SUCCESS) {
        fprintf(stderr, "failed to create instance: %s\n",
                r == VK_ERROR_LAYER_NOT_PRESENT ? "missing layer" : "unknown error");
        // The handle is cleared explicitly so that release_window does not pass a value from a
        // failed call to vkDestroyInstance. The other creation failures in this function do the
        // same.
        wind->instance = VK_NULL_HANDLE;
        release_window(wind);
        return nullptr;
    }
    // Has to come right after the instance is created: the Vulkan functions used from here on,
    // including those release_window calls, are null pointers until volk has loaded them.
    volkLoadInstance(wind->instance);

    // The messenger is created with or without the validation layer, and a failure here is fatal.
    // That is why the debug-utils extension is added to the list unconditionally.
    VkDebugUtilsMessengerCreateInfoEXT dbg = {};
    dbg.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    dbg.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                          VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    dbg.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                      VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    dbg.pfnUserCallback = debug_callback;
    if (vkCreateDebugUtilsMessengerEXT(wind->instance, &dbg, nullptr, &wind->debug_mess) !=
        VK_SUCCESS) {
        fprintf(stderr, "failed to create debug messenger\n");
        wind->debug_mess = VK_NULL_HANDLE;
        release_window(wind);
        return nullptr;
    }

    // The surface has to exist before a device is chosen, because presenting support is asked for
    // per surface.
    if (!SDL_Vulkan_CreateSurface(wind->window, wind->instance, &wind->surface)) {
        fprintf(stderr, "failed to create surface\n");
        wind->surface = VK_NULL_HANDLE;
        release_window(wind);
        return nullptr;
    }

    QueriedDevice chosen = TG_SelectPhysicalDevice(wind);
    if (!chosen.dev) {
        fprintf(stderr, "failed to find suitable device supporting vulkan\n");
        release_window(wind);
        return nullptr;
    }
    wind->physical_device = chosen.dev;
    wind->graphics_queue_index = chosen.graphics_index;
    wind->present_queue_index = chosen.present_index;
    wind->msaa_samples = TG_ChooseSampleCount((uint32_t)msaa, chosen.msaa_samples);
    if (wind->msaa_samples == 0) {
        fprintf(stderr, "failed to find a sample count of 2 or more on the device (it has only 1)\n");
        release_window(wind);
        return nullptr;
    }

    float priority = 1.0f;
    // Vulkan allows a queue family to appear once in this list, so a shared family gets a single
    // entry and both queue handles then name the same queue. With graphics 0 and present 1 the
    // second entry is a copy of the first with another family index.
    VkDeviceQueueCreateInfo queues[2] = {};
    uint32_t nqueues = 1;
    queues[0].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queues[0].queueFamilyIndex = wind->graphics_queue_index;
    queues[0].queueCount = 1;
    queues[0].pQueuePriorities = &priority;
    if (wind->present_queue_index != wind->graphics_queue_index) {
        queues[1] = queues[0];
        queues[1].queueFamilyIndex = wind->present_queue_index;
        nqueues = 2;
    }
    VkPhysicalDeviceFeatures core = {};
    core.samplerAnisotropy = VK_TRUE;
    VkPhysicalDeviceVulkan13Features v13 = {};
    v13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    v13.dynamicRendering = VK_TRUE;
    const char* swapchain_ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    VkDeviceCreateInfo dinfo = {};
    dinfo.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    // The 1.3 features are chained through pNext while the core ones go through pEnabledFeatures.
    // Dropping the chain would leave vkCmdBeginRendering without its feature.
    dinfo.pNext = &v13;
    dinfo.queueCreateInfoCount = nqueues;
    dinfo.pQueueCreateInfos = queues;
    dinfo.enabledExtensionCount = 1;
    dinfo.ppEnabledExtensionNames = &swapchain_ext;
    dinfo.pEnabledFeatures = &core;
    if (vkCreateDevice(wind->physical_device, &dinfo, nullptr, &wind->device) != VK_SUCCESS) {
        fprintf(stderr, "failed to create logical device\n");
        wind->device = VK_NULL_HANDLE;
        release_window(wind);
        return nullptr;
    }
    vkGetDeviceQueue(wind->device, wind->graphics_queue_index, 0, &wind->graphics_queue);
    vkGetDeviceQueue(wind->device, wind->present_queue_index, 0, &wind->present_queue);

    // Entry 0 of each registry is an empty one, so that TG_NULL_HANDLE looks up an entry full of
    // null handles. These registrations have to be the first on each registry. They happen inside
    // the assertions, so the macros must evaluate their argument in every build.
    TG_ASSERT((void*)TG_RegisterSampler(wind, VK_NULL_HANDLE) == TG_NULL_HANDLE);
    TG_ASSERT_TEXT((void*)TG_RegisterBuffer(wind, TGBufferData{}, true) == TG_NULL_HANDLE,
                   "(void*)TG_RegisterBuffer(wind, (TGBufferData){ 0 }, true) == TG_NULL_HANDLE");
    TG_ASSERT_TEXT((void*)TG_RegisterImage(wind, TGImageData{}, true) == TG_NULL_HANDLE,
                   "(void*)TG_RegisterImage(wind, (TGImageData){ 0 }, true) == TG_NULL_HANDLE");
    TG_ASSERT_TEXT((void*)TG_RegisterPipeline(wind, TGPipelineData{}) == TG_NULL_HANDLE,
                   "(void*)TG_RegisterPipeline(wind, (TGPipelineData){ 0 }) == TG_NULL_HANDLE");

    // The two built-in samplers have fixed handles, which the assertions compare with. Linear must
    // therefore be registered first and nearest second, ahead of any sampler made by a caller. The
    // nearest one uses nearest filtering for magnifying and still shrinks linearly.
    TG_ASSERT(TG_RegisterSampler(wind, TG_CreateSamplerImpl(wind, VK_FILTER_LINEAR, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR)) == TG_SAMPLER_DEFAULT);
    TG_ASSERT(TG_RegisterSampler(wind, TG_CreateSamplerImpl(wind, VK_FILTER_NEAREST, VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR)) == TG_SAMPLER_NEAREST);
    return wind;
}

// Takes the first 8-bit sRGB format in the surface's own order and otherwise the first format of
// all. count must be at least 1, because the fallback reads formats[0]; TG_CreateAppObjects checks
// that beforehand.
VkSurfaceFormatKHR TG_ChooseSurfaceFormat(uint32_t count, const VkSurfaceFormatKHR* formats)
{
    for (uint32_t i = 0; i < count; i++)
        if (formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR &&
            (formats[i].format == VK_FORMAT_B8G8R8A8_SRGB ||
             formats[i].format == VK_FORMAT_R8G8B8A8_SRGB))
            return formats[i];
    return formats[0];
}

// Creates what outlives a swapchain: the surface format, and a command pool, descriptor pool,
// semaphore and fence for each of the two frame slots. Returns 1 on failure and leaves the
// finished part in the window for TG_DestroyWindow to release. It makes no swapchain.
int TG_CreateAppObjects(TGWindow* wind)
{
    uint32_t nformats = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(wind->physical_device, wind->surface, &nformats, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(nformats);
    if (nformats == 0 || vkGetPhysicalDeviceSurfaceFormatsKHR(wind->physical_device, wind->surface,
                                                              &nformats, formats.data()) < 0) {
        fprintf(stderr, "failed to query surface formats\n");
        return 1;
    }
    wind->swapformat = TG_ChooseSurfaceFormat(nformats, formats.data());

    // Each slot has its own pool because TG_BeginFrame resets a whole pool at once. With a shared
    // pool that reset would hit commands of the other slot that the GPU may still be running.
    for (int s = 0; s < 2; s++) {
        VkCommandPoolCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT |
                     VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        info.queueFamilyIndex = wind->graphics_queue_index;
        if (vkCreateCommandPool(wind->device, &info, nullptr, &wind->commandpools[s]) !=
            VK_SUCCESS) {
            wind->commandpools[s] = VK_NULL_HANDLE;
            fprintf(stderr, "failed to create command pool\n");
            return 1;
        }
    }
    for (int s = 0; s < 2; s++) {
        VkDescriptorPoolSize size = {};
        size.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        // The limits hold for one frame slot. TG_CmdBindDescriptors takes a new set on every call,
        // so a frame can bind descriptors 512 times, with 4096 / 512 = 8 textures per set on
        // average. The sets come back when TG_BeginFrame resets the pool.
        size.descriptorCount = 4096;
        VkDescriptorPoolCreateInfo info = {};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        info.maxSets = 512;
        info.poolSizeCount = 1;
        info.pPoolSizes = &size;
        if (vkCreateDescriptorPool(wind->device, &info, nullptr, &wind->descriptorpools[s]) !=
            VK_SUCCESS) {
            wind->descriptorpools[s] = VK_NULL_HANDLE;
            fprintf(stderr, "failed to create descriptor pool!");
            return 1;
        }
    }

    // Takes up index 0 with an empty entry, so the first real command buffer gets index 1 and no
    // valid handle equals TG_NULL_HANDLE.
    TG_ASSERT(vector_len(TGCmdBufData, &wind->cmdbufs) == 0);
    vector_push_back(TGCmdBufData, &wind->cmdbufs, TGCmdBufData{});

    for (int s = 0; s < 2; s++) {
        wind->image_available[s] = make_semaphore(wind->device);
        wind->frame_fence[s] = make_signalled_fence(wind->device);
        if (!wind->image_available[s] || !wind->frame_fence[s]) {
            fprintf(stderr, "failed to create sync objects\n");
            return 1;
        }
    }
    // Until TG_CreateSwapchain or TG_RecreateSwapchain succeeds with a window of non-zero size,
    // TG_BeginFrame returns false.
    wind->swapchain_created = false;
    return 0;
}

// Accepts null, so it can follow a failed window creation. The pointer is freed and must not be
// used again.
void TG_DestroyWindow(TGWindow* wind)
{
    if (wind)
        release_window(wind);
}

// --- Memory, buffers and images ---------------------------------------------------------------

uint32_t TG_FindMemoryType(TGWindow* wind, uint32_t filter, VkMemoryPropertyFlags properties)
{
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(wind->physical_device, &mem);
    for (uint32_t i = 0; i < mem.memoryTypeCount; i++)
        if ((filter & (1u << i)) && (mem.memoryTypes[i].propertyFlags & properties) == properties)
            return i;
    return 0xFFFFFFFFu;
}

// Memory of a type that has `props` for an object with requirements `req`.
static bool TG_AllocateMemory(TGWindow* wind, const VkMemoryRequirements& req,
                              VkMemoryPropertyFlags props, VkDeviceMemory* mem)
{
    uint32_t type = TG_FindMemoryType(wind, req.memoryTypeBits, props);
    if (type == 0xFFFFFFFFu)
        return false;
    VkMemoryAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // Vulkan's required size is used here and not the size the caller asked for, because alignment
    // and layout can make it larger. Each object gets an allocation of its own and is bound at
    // offset 0.
    alloc.allocationSize = req.size;
    alloc.memoryTypeIndex = type;
    return vkAllocateMemory(wind->device, &alloc, nullptr, mem) == VK_SUCCESS;
}

// Returns a buffer with bound memory, or an entirely empty struct on failure, so callers need to
// test buf alone. A size of 0 counts as a failure. The result is not registered; until it is, the
// caller owns it and releases it with TG_DestroyBufferData.
TGBufferData TG_CreateBufferImpl(TGWindow* wind, VkDeviceSize size, VkBufferUsageFlags usage,
                                 VkMemoryPropertyFlags properties)
{
    TGBufferData out = {};
    VkBufferCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (size == 0 || vkCreateBuffer(wind->device, &info, nullptr, &out.buf) != VK_SUCCESS)
        return TGBufferData{};
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(wind->device, out.buf, &req);
    if (!TG_AllocateMemory(wind, req, properties, &out.mem)) {
        vkDestroyBuffer(wind->device, out.buf, nullptr);
        return TGBufferData{};
    }
    if (vkBindBufferMemory(wind->device, out.buf, out.mem, 0) != VK_SUCCESS) {
        TG_DestroyBufferData(wind, out);
        return TGBufferData{};
    }
    // Stores the requested size and not the allocated one, so the bound in TG_BufferSubData
    // follows what the caller asked for.
    out.size = size;
    return out;
}

// Creates image, memory and view together, or returns an empty struct. The image starts in an
// undefined layout, so a barrier has to move it to a usable one first. The view covers every level
// and layer.
TGImageData TG_CreateImageImpl(TGWindow* wind, uint32_t w, uint32_t h, uint32_t layers,
                               uint32_t levels, VkSampleCountFlagBits num_samples, VkFormat format,
                               VkImageTiling tiling, VkImageUsageFlags usage,
                               VkMemoryPropertyFlags props, VkImageAspectFlags aspectFlags,
                               VkSampler sampler)
{
    TGImageData out = {};
    VkImageCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.extent = {w, h, 1};
    info.mipLevels = levels;
    info.arrayLayers = layers;
    // A sample count of 0 stands for one sample, since 0 is not a valid Vulkan value.
    info.samples = num_samples ? num_samples : VK_SAMPLE_COUNT_1_BIT;
    info.format = format;
    info.tiling = tiling;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(wind->device, &info, nullptr, &out.img) != VK_SUCCESS)
        return TGImageData{};

    // A half-made image is released here rather than handed back: the
    // caller registers whatever comes out, and only a whole image is usable.
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(wind->device, out.img, &req);
    if (!TG_AllocateMemory(wind, req, props, &out.mem)) {
        vkDestroyImage(wind->device, out.img, nullptr);
        return TGImageData{};
    }
    if (vkBindImageMemory(wind->device, out.img, out.mem, 0) != VK_SUCCESS) {
        TG_DestroyImageData(wind, out);
        return TGImageData{};
    }
    VkImageViewCreateInfo vinfo = {};
    vinfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vinfo.image = out.img;
    // The view type has to match how shaders declare the texture: a single layer gives a plain 2D
    // view, while two or more give an array view.
    vinfo.viewType = layers == 1 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    vinfo.format = format;
    vinfo.subresourceRange = {aspectFlags, 0, levels, 0, layers};
    if (vkCreateImageView(wind->device, &vinfo, nullptr, &out.view) != VK_SUCCESS) {
        out.view = VK_NULL_HANDLE;
        TG_DestroyImageData(wind, out);
        return TGImageData{};
    }
    // Copied in so that TG_WriteTextureDescriptor finds view and sampler side by side. The image
    // does not own the sampler, and TG_DestroyImageData leaves it alone.
    out.sampler = sampler;
    return out;
}

// Releases the view, then the image, then the memory, so that nothing is freed while something
// built on it exists. Null members are skipped, which makes it fit for half-built images. The
// struct is passed by value, so the caller's copy keeps dead handles and has to be cleared or
// dropped.
void TG_DestroyImageData(TGWindow* wind, TGImageData dat)
{
    if (dat.view)
        vkDestroyImageView(wind->device, dat.view, nullptr);
    if (dat.img)
        vkDestroyImage(wind->device, dat.img, nullptr);
    if (dat.mem)
        vkFreeMemory(wind->device, dat.mem, nullptr);
}

// Same contract as for images: empty members are skipped, and the caller's copy is not cleared.
// The GPU must have finished with the buffer.
void TG_DestroyBufferData(TGWindow* wind, TGBufferData dat)
{
    if (dat.buf)
        vkDestroyBuffer(wind->device, dat.buf, nullptr);
    if (dat.mem)
        vkFreeMemory(wind->device, dat.mem, nullptr);
}

// Starts a throwaway command buffer for an upload and returns null after printing the cause. A
// non-null result has to go to TG_EndSingleTimeCommands before frame_parity changes, since that
// function frees it from the current slot's pool.
VkCommandBuffer TG_BeginSingleTimeCommands(TGWindow* wind)
{
    VkCommandBufferAllocateInfo alloc = {};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = wind->commandpools[wind->frame_parity];
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(wind->device, &alloc, &cmd) != VK_SUCCESS) {
        fprintf(stderr, "failed to allocate upload command buffer\n");
        return VK_NULL_HANDLE;
    }
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cmd, &begin) != VK_SUCCESS) {
        fprintf(stderr, "failed to record upload commands\n");
        vkFreeCommandBuffers(wind->device, wind->commandpools[wind->frame_parity], 1, &cmd);
        return VK_NULL_HANDLE;
    }
    return cmd;
}

// Submits the upload and blocks until the graphics queue is idle, then frees the buffer. True
// means the commands have really run, so staging memory can be released at once. The wait takes in
// frames already submitted as well, which makes this a loading-time tool.
bool TG_EndSingleTimeCommands(TGWindow* wind, VkCommandBuffer cmd)
{
    if (!cmd)
        return false;
    bool ran = false;
    if (vkEndCommandBuffer(cmd) != VK_SUCCESS) {
        fprintf(stderr, "failed to record upload commands\n");
    } else {
        VkSubmitInfo submit = {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        ran = vkQueueSubmit(wind->graphics_queue, 1, &submit, VK_NULL_HANDLE) == VK_SUCCESS;
        if (!ran)
            fprintf(stderr, "failed to submit upload commands\n");
    }
    // The commands have run only when the wait says so: a device lost on
    // the way gives a failure here, not an upload that never happened.
    if (vkQueueWaitIdle(wind->graphics_queue) != VK_SUCCESS && ran) {
        fprintf(stderr, "failed to wait for upload commands\n");
        ran = false;
    }
    // A command buffer may not be freed while it is pending, so this comes after the wait. It is
    // done on failure too, because resetting the pool in TG_BeginFrame would keep the buffer
    // allocated.
    vkFreeCommandBuffers(wind->device, wind->commandpools[wind->frame_parity], 1, &cmd);
    return ran;
}

// Puts data into device-local memory, which the CPU generally cannot write directly: it fills a
// mapped staging buffer, has the GPU copy that across and then drops it. usage holds Vulkan usage
// bits. Returns TG_NULL_HANDLE on failure or for a length of 0.
TGBuffer TG_CreateStaticBufferImpl(TGWindow* wind, const void* data, size_t len, int usage)
{
    TGBufferData staging =
        TG_CreateBufferImpl(wind, len, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    TGBufferData dst = TG_CreateBufferImpl(wind, len,
                                           (VkBufferUsageFlags)usage | VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                           VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    bool uploaded = false;
    void* mapped = nullptr;
    if (staging.buf && dst.buf &&
        vkMapMemory(wind->device, staging.mem, 0, len, 0, &mapped) == VK_SUCCESS) {
        memcpy(mapped, data, len);
        vkUnmapMemory(wind->device, staging.mem);

        VkCommandBuffer cmd = TG_BeginSingleTimeCommands(wind);
        if (cmd) {
            VkBufferCopy region = {0, 0, len};
            vkCmdCopyBuffer(cmd, staging.buf, dst.buf, 1, &region);
            // Makes the copied bytes visible to later reads by graphics and compute stages.
            // Waiting for the queue finishes the copy but does not by itself make the writes
            // visible to other caches.
            VkBufferMemoryBarrier barrier = {};
            barrier.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
            barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
            barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            barrier.buffer = dst.buf;
            barrier.offset = 0;
            barrier.size = len;
            vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                 VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT |
                                     VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                 0, 0, nullptr, 1, &barrier, 0, nullptr);
            uploaded = TG_EndSingleTimeCommands(wind, cmd);
        }
    } else {
        // Also for 0 bytes: Vulkan has no empty buffer.
        fprintf(stderr, "failed to create buffer\n");
    }
    // The staging buffer can go in either case: the copy has completed, or it was not submitted.
    // For an empty struct this call does nothing.
    TG_DestroyBufferData(wind, staging);
    // As with TG_CreateBuffer: a buffer that could not be made, or whose
    // contents never arrived (each cause has printed its line), is not
    // registered, and the caller gets TG_NULL_HANDLE.
    if (!uploaded) {
        TG_DestroyBufferData(wind, dst);
        return TG_NULL_HANDLE;
    }
    return TG_RegisterBuffer(wind, dst, true);
}

TGBuffer TG_CreateStaticVertexBuffer(TGWindow* wind, const void* data, size_t len)
{
    return TG_CreateStaticBufferImpl(wind, data, len, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
}

TGBuffer TG_CreateStaticIndexBuffer(TGWindow* wind, const void* data, size_t len)
{
    return TG_CreateStaticBufferImpl(wind, data, len, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
}

// Creates a buffer without contents, which is why data has to be null. With TG_COHERENT_BUFFER_BIT
// the memory can be mapped and filled by TG_BufferSubData. Otherwise it is device-local and gets
// the transfer-destination usage, since a copy on the GPU is then the way to fill it.
TGBuffer TG_CreateBuffer(TGWindow* wind, const void* data, size_t len, int flags)
{
    TG_ASSERT(!data);
    VkBufferUsageFlags usage = 0;
    if (flags & TG_VERTEX_BUFFER_BIT)
        usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (flags & TG_INDEX_BUFFER_BIT)
        usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (flags & TG_COPY_BUFFER_BIT)
        usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkMemoryPropertyFlags props;
    if (flags & TG_COHERENT_BUFFER_BIT) {
        props = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    } else {
        props = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
        usage |= VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    }
    // A buffer that could not be made is not registered: the caller gets
    // TG_NULL_HANDLE and can tell (and destroying it does nothing).
    TGBufferData dat = TG_CreateBufferImpl(wind, len, usage, props);
    if (!dat.buf) {
        fprintf(stderr, "failed to create buffer\n");
        return TG_NULL_HANDLE;
    }
    return TG_RegisterBuffer(wind, dat, false);
}

// Writes straight into mapped memory, so the buffer has to come from TG_CreateBuffer with
// TG_COHERENT_BUFFER_BIT. Coherent memory needs no flush. Nothing here waits for the GPU, so the
// caller must not overwrite a range that a frame still in flight is reading.
void TG_BufferSubData(TGWindow* wind, TGBuffer _buffer, size_t offset, size_t len,
                      const void* data)
{
    TGBufferData buffer = *TG_FetchBufferData(wind, _buffer);
    // Written so that a huge offset cannot wrap around the bound.
    TG_ASSERT_TEXT(offset <= buffer.size && len <= buffer.size - offset,
                   "offset + len <= buffer.size");
    // Vulkan does not allow a mapping of 0 bytes, so an empty write ends here. It comes after the
    // bounds check, which an empty write still has to pass.
    if (len == 0)
        return;
    void* mapped = nullptr;
    if (vkMapMemory(wind->device, buffer.mem, offset, len, 0, &mapped) != VK_SUCCESS) {
        fprintf(stderr, "failed to map buffer\n");
        return;
    }
    // The mapping already starts at offset, so data goes to the start of the mapped pointer.
    memcpy(mapped, data, len);
    vkUnmapMemory(wind->device, buffer.mem);
}

// Places the mip levels one after another at 4 bytes per pixel, fills in their offsets and returns
// the total size. For 8x4 with 3 levels the sizes are 128, 32 and 8 bytes, the offsets 0, 128 and
// 160, and the total 168. offsets needs room for mips entries, and for at least one.
size_t TG_TextureStagingLayout(const TG_TextureData* tex, size_t* offsets)
{
    size_t w = tex->w, h = tex->h;
    size_t total = w * h * 4;
    offsets[0] = 0;
    for (uint32_t level = 1; level < tex->mips; level++) {
        // Both sides have to be even before each halving. The 8x4 texture above may have 3 levels,
        // down to 2x1, and a fourth would fail here because the height is 1.
        TG_ASSERT(!(w & 1));
        TG_ASSERT(!(h & 1));
        w /= 2;
        h /= 2;
        offsets[level] = total;
        total += w * h * 4;
    }
    return total;
}

// Copies the levels to the offsets from TG_TextureStagingLayout with no padding between rows. That
// is the form the upload expects, as its copy regions leave the row length at 0, which Vulkan
// reads as tightly packed.
void TG_PackTextureLevels(const TG_TextureData* tex, const size_t* offsets, unsigned char* dst)
{
    size_t w = tex->w, h = tex->h;
    for (uint32_t level = 0; level < tex->mips; level++) {
        size_t row = w * 4;
        const unsigned char* src = (const unsigned char*)tex->data[level].data;
        unsigned char* out = dst + offsets[level];
        // A source without padding goes over in one copy. Otherwise the rows are taken one by one:
        // for a width of 4 and a pitch of 32, row y is read at y * 32 and written at y * 16.
        if (tex->data[level].row_pitch == row) {
            memcpy(out, src, h * row);
        } else {
            for (size_t y = 0; y < h; y++)
                memcpy(out + y * row, src + y * tex->data[level].row_pitch, row);
        }
        w /= 2;
        h /= 2;
    }
}

// Uploads a decoded texture with its mip levels and registers the image. The pixels pass through a
// staging buffer, a layout change, one copy per level and a second layout change, and the call
// waits until the GPU has finished. Returns TG_NULL_HANDLE on failure.
TGImage TG_CreateStaticTexture(TGWindow* wind, const TG_TextureData* tex, TGSampler sampler)
{
    TG_ASSERT(tex->format == TG_B8G8R8A8_UNORM);
    TG_ASSERT(tex->arrays == 1);
    // The layout function writes offsets[0] even when there are no mips, so the array has at least
    // one element.
    std::unique_ptr<size_t[]> offsets(new size_t[tex->mips > 0 ? tex->mips : 1]);
    size_t total = TG_TextureStagingLayout(tex, offsets.get());

    TGBufferData staging =
        TG_CreateBufferImpl(wind, total, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    void* mapped = nullptr;
    if (!staging.buf || vkMapMemory(wind->device, staging.mem, 0, total, 0, &mapped) != VK_SUCCESS) {
        fprintf(stderr, "failed to create texture staging buffer\n");
        TG_DestroyBufferData(wind, staging);
        return TG_NULL_HANDLE;
    }
    TG_PackTextureLevels(tex, offsets.get(), (unsigned char*)mapped);
    vkUnmapMemory(wind->device, staging.mem);

    VkSampler vksampler = *TG_FetchSamplerData(wind, sampler);
    // The input is asserted to be UNORM, but the image is created as sRGB over the same bytes.
    // Sampling therefore converts the colours to linear values, which fits an sRGB swapchain
    // format that converts them back on writing.
    TGImageData img = TG_CreateImageImpl(
        wind, tex->w, tex->h, 1, tex->mips, VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_B8G8R8A8_SRGB,
        VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_IMAGE_ASPECT_COLOR_BIT, vksampler);

    VkCommandBuffer cmd = img.img ? TG_BeginSingleTimeCommands(wind) : VK_NULL_HANDLE;
    bool uploaded = false;
    if (cmd) {
        // Moves every level to the transfer layout. Starting from the undefined layout allows the
        // old contents to be discarded, which is fine because the copies below overwrite each
        // level completely.
        VkImageMemoryBarrier barrier = {};
        barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        barrier.srcAccessMask = 0;
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = img.img;
        barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, tex->mips, 0, 1};
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             0, 0, nullptr, 0, nullptr, 1, &barrier);
        // The extents are halved in step with TG_TextureStagingLayout, so each region matches the
        // bytes at its offset. A change to the rounding in one place needs the same change in the
        // other.
        uint32_t w = tex->w, h = tex->h;
        for (uint32_t level = 0; level < tex->mips; level++) {
            VkBufferImageCopy region = {};
            region.bufferOffset = offsets[level];
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
            region.imageExtent = {w, h, 1};
            vkCmdCopyBufferToImage(cmd, staging.buf, img.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   1, &region);
            w /= 2;
            h /= 2;
        }
        // The same barrier is used again with image and level range unchanged. It makes the copies
        // visible to shaders and leaves the image in the layout that TG_WriteTextureDescriptor
        // names.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_ALL_GRAPHICS_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                             0, 0, nullptr, 0, nullptr, 1, &barrier);
        uploaded = TG_EndSingleTimeCommands(wind, cmd);
    }
    TG_DestroyBufferData(wind, staging);
    // Without an image, or without the commands that fill it (whose
    // failure has been reported already), there is no texture to hand out.
    if (!uploaded) {
        if (!img.img)
            fprintf(stderr, "failed to create texture\n");
        TG_DestroyImageData(wind, img);
        return TG_NULL_HANDLE;
    }
    return TG_RegisterImage(wind, img, true);
}

TGImage TG_CreateStaticTextureFromDDS(TGWindow* wind, const void* tex, size_t len, TGSampler sampler)
{
    TG_TextureData* decoded = decode_dds(tex, len);
    TGImage img = TG_CreateStaticTexture(wind, decoded, sampler);
    // The decoded texture is no longer needed at this point, because its pixels went into staging
    // memory during the call above.
    free(decoded);
    return img;
}

// format and nsamples are Vulkan's own numeric values, and an nsamples of 0 gives one sample. The
// image can serve as a depth attachment but not be sampled, so it carries no sampler. It does not
// follow the window: after a resize the caller has to make a new one if the size should match.
TGImage TG_CreateDepthTexture(TGWindow* wind, int format, int w, int h, int nsamples)
{
    TGImageData img = TG_CreateImageImpl(
        wind, (uint32_t)w, (uint32_t)h, 1, 1, (VkSampleCountFlagBits)nsamples, (VkFormat)format,
        VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_NULL_HANDLE);
    return TG_RegisterImage(wind, img, false);
}

// --- Swapchain ----------------------------------------------------------------------------------

int TG_CreateSwapchain(TGWindow* wind)
{
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(wind->physical_device, wind->surface, &caps) !=
        VK_SUCCESS) {
        fprintf(stderr, "failed to create swapchain\n");
        return 1;
    }
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(wind->window, &w, &h);
    // A minimised window can have a size of 0, for which no swapchain can be made. That counts as
    // success with swapchain_created still false, so TG_BeginFrame gives no frames until a later
    // rebuild finds a real size.
    if (w == 0 || h == 0)
        return 0;
    VkExtent2D extent;
    // The surface's limits take precedence over SDL's size. If the surface reports 1024x768 as
    // both minimum and maximum, a drawable of 800x600 still gives 1024x768.
    extent.width = (uint32_t)clampint(w, (int)caps.minImageExtent.width, (int)caps.maxImageExtent.width);
    extent.height =
        (uint32_t)clampint(h, (int)caps.minImageExtent.height, (int)caps.maxImageExtent.height);
    wind->swap_extent = extent;

    // Asks for the smallest number the surface allows; the driver may create more, so the count is
    // read back below. A maxImageCount of 0 means there is no upper limit, which is why it is
    // tested before it is used as a bound.
    uint32_t count = caps.minImageCount;
    if (caps.maxImageCount != 0 && caps.maxImageCount < count)
        count = caps.maxImageCount;

    uint32_t families[2] = {wind->graphics_queue_index, wind->present_queue_index};
    VkSwapchainCreateInfoKHR info = {};
    info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    info.surface = wind->surface;
    info.minImageCount = count;
    info.imageFormat = wind->swapformat.format;
    info.imageColorSpace = wind->swapformat.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // With two different families the images are shared, which saves transferring ownership
    // between the graphics and the present queue in each frame. A single family can keep the
    // exclusive mode.
    if (families[0] == families[1]) {
        info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    } else {
        info.imageSharingMode = VK_SHARING_MODE_CONCURRENT;
        info.queueFamilyIndexCount = 2;
        info.pQueueFamilyIndices = families;
    }
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    info.clipped = VK_TRUE;
    info.oldSwapchain = VK_NULL_HANDLE;
    if (vkCreateSwapchainKHR(wind->device, &info, nullptr, &wind->swapchain) != VK_SUCCESS) {
        wind->swapchain = VK_NULL_HANDLE;
        fprintf(stderr, "failed to create swapchain\n");
        return 1;
    }

    uint32_t n = 0;
    vkGetSwapchainImagesKHR(wind->device, wind->swapchain, &n, nullptr);
    // Zeroed arrays let TG_DestroySwapchain run after a failure half way. If the view of image 1
    // of 3 fails, view 0 is destroyed while the null entries, including the unregistered image
    // handles, are skipped. Allocating at least one element avoids calloc's special case for a
    // size of 0.
    wind->swapimages = (VkImage*)calloc(n ? n : 1, sizeof(VkImage));
    wind->swapviews = (VkImageView*)calloc(n ? n : 1, sizeof(VkImageView));
    wind->swapimages2 = (TGImage*)calloc(n ? n : 1, sizeof(TGImage));
    vkGetSwapchainImagesKHR(wind->device, wind->swapchain, &n, wind->swapimages);
    wind->num_swapimages = n;
    for (uint32_t i = 0; i < n; i++) {
        VkImageViewCreateInfo vinfo = {};
        vinfo.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vinfo.image = wind->swapimages[i];
        vinfo.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vinfo.format = wind->swapformat.format;
        vinfo.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(wind->device, &vinfo, nullptr, &wind->swapviews[i]) != VK_SUCCESS) {
            wind->swapviews[i] = VK_NULL_HANDLE;
            fprintf(stderr, "failed to create swapchain image view\n");
            // Release what this call made so that a later attempt starts
            // from nothing.
            wind->swapchain_created = true;
            TG_DestroySwapchain(wind);
            return 1;
        }
    }
    for (uint32_t i = 0; i < n; i++) {
        // Lets swapchain images be used as attachments and in barriers through ordinary handles.
        // The entry has no memory and no sampler, because the swapchain owns the image.
        TGImageData dat = {wind->swapimages[i], VK_NULL_HANDLE, wind->swapviews[i], VK_NULL_HANDLE};
        wind->swapimages2[i] = TG_RegisterImage(wind, dat, false);
    }
    // Presentation waits on one render-finished semaphore per image; they
    // outlive rebuilds and grow when a swapchain has more images.
    if (n > wind->num_render_finished) {
        VkSemaphore* grown =
            (VkSemaphore*)realloc(wind->render_finished, n * sizeof(VkSemaphore));
        TG_ASSERT(grown != NULL);
        wind->render_finished = grown;
        // Only the missing semaphores are made: going from 2 images to 3 creates index 2 alone.
        // They are indexed by image and not by frame slot, because no fence tells when a present
        // has consumed its semaphore; acquiring the same image again does.
        for (uint32_t i = wind->num_render_finished; i < n; i++) {
            wind->render_finished[i] = make_semaphore(wind->device);
            if (!wind->render_finished[i]) {
                fprintf(stderr, "failed to create sync objects\n");
                // Keeps the count at the number of valid semaphores, so that release_window does
                // not meet the null one.
                wind->num_render_finished = i;
                wind->swapchain_created = true;
                TG_DestroySwapchain(wind);
                return 1;
            }
        }
        wind->num_render_finished = n;
    }

    // Pipelines drawing to the primary targets have to be created with these formats and with the
    // window's msaa_samples, as Vulkan requires pipeline and attachments to agree.
    wind->primary_depth_format = VK_FORMAT_D32_SFLOAT;
    wind->swap_format = wind->swapformat.format;
    wind->primary_color_format = wind->swapformat.format;

    VkSampler default_sampler = *TG_FetchSamplerData(wind, TG_SAMPLER_DEFAULT);
    wind->primary_frameimage_data = TG_CreateImageImpl(
        wind, extent.width, extent.height, 1, 1, (VkSampleCountFlagBits)wind->msaa_samples,
        wind->swap_format, VK_IMAGE_TILING_OPTIMAL,
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
            VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_IMAGE_ASPECT_COLOR_BIT, default_sampler);
    wind->primary_depth_data = TG_CreateImageImpl(
        wind, extent.width, extent.height, 1, 1, (VkSampleCountFlagBits)wind->msaa_samples,
        VK_FORMAT_D32_SFLOAT, VK_IMAGE_TILING_OPTIMAL, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
        VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, VK_NULL_HANDLE);
    // The handle and the _data copy refer to the same Vulkan objects. TG_DestroySwapchain releases
    // them through the handle and merely clears the copy.
    wind->primary_frameimage = TG_RegisterImage(wind, wind->primary_frameimage_data, false);
    wind->primary_depth = TG_RegisterImage(wind, wind->primary_depth_data, false);
    wind->swapchain_created = true;
    return 0;
}

// Releases what depends on the window's size and does nothing when there is no swapchain, so
// calling it twice is harmless. The semaphores per image and the sync objects of the frame slots
// stay for the next swapchain.
void TG_DestroySwapchain(TGWindow* wind)
{
    if (!wind->swapchain_created)
        return;
    vkDeviceWaitIdle(wind->device);
    if (wind->present_held) {
        // The held image goes with the swapchain; its semaphore stays
        // signalled with nothing to wait for it, and is replaced.
        VkSemaphore& held = wind->render_finished[wind->image_index];
        vkDestroySemaphore(wind->device, held, nullptr);
        held = make_semaphore(wind->device);
        wind->present_held = false;
        if (!held) {
            fprintf(stderr, "failed to create sync objects\n");
            exit(1);
        }
    }
    for (uint32_t i = 0; i < wind->num_swapimages; i++) {
        if (wind->swapviews[i])
            vkDestroyImageView(wind->device, wind->swapviews[i], nullptr);
        // The image belongs to the swapchain; only the registry slot is ours.
        if (wind->swapimages2[i] != TG_NULL_HANDLE) {
            *TG_FetchImageData(wind, wind->swapimages2[i]) = TGImageData{};
            vector_push_back(int32_t, &wind->free_images, TG_DecodeHandle(wind->swapimages2[i]));
        }
    }
    TG_DestroyImage(wind, wind->primary_depth);
    TG_DestroyImage(wind, wind->primary_frameimage);
    wind->primary_depth = TG_NULL_HANDLE;
    wind->primary_frameimage = TG_NULL_HANDLE;
    wind->primary_depth_data = TGImageData{};
    wind->primary_frameimage_data = TGImageData{};
    if (wind->swapchain)
        vkDestroySwapchainKHR(wind->device, wind->swapchain, nullptr);
    wind->swapchain = VK_NULL_HANDLE;
    free(wind->swapimages);
    free(wind->swapviews);
    free(wind->swapimages2);
    wind->swapimages = nullptr;
    wind->swapviews = nullptr;
    wind->swapimages2 = nullptr;
    wind->num_swapimages = 0;
    wind->swapchain_created = false;
}

// The way to go after a resize or an out-of-date result. A return of 0 does not promise a
// swapchain, because a window of size 0 gives none; swapchain_created tells.
int TG_RecreateSwapchain(TGWindow* wind)
{
    if (wind->swapchain_created)
        TG_DestroySwapchain(wind);
    return TG_CreateSwapchain(wind);
}

// To be called before destroying anything that a submitted frame may still use.
void TG_WaitIdle(TGWindow* wind)
{
    vkDeviceWaitIdle(wind->device);
}

// --- Frame cycle --------------------------------------------------------------------------------

void TG_WaitForNextTick(TGWindow* wind)
{
    // Sleeps on the window's tick source and not on the GPU, so it also works when there is no
    // frame to wait for.
    sleep_until_next_tick(wind->ticks);
}

// Names of the results an image acquisition can fail with.
static const char* acquire_result_name(VkResult r)
{
    // VK_TIMEOUT and VK_NOT_READY are not error codes in Vulkan's sense, but they too mean that no
    // image was acquired. For an unlisted result the null return makes the caller print the
    // number.
    switch (r) {
    case VK_TIMEOUT:
        return "VK_TIMEOUT";
    case VK_NOT_READY:
        return "VK_NOT_READY";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
        return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case VK_ERROR_DEVICE_LOST:
        return "VK_ERROR_DEVICE_LOST";
    case VK_ERROR_SURFACE_LOST_KHR:
        return "VK_ERROR_SURFACE_LOST_KHR";
    case VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT:
        return "VK_ERROR_FULL_SCREEN_EXCLUSIVE_MODE_LOST_EXT";
    case VK_ERROR_UNKNOWN:
        return "VK_ERROR_UNKNOWN";
    default:
        return nullptr;
    }
}

// A failed acquisition that is not out of date will most likely fail again
// on the next attempt: each distinct error is reported the first time only,
// so that a loop trying every pass does not fill standard error.
static void report_acquire_error(TGWindow* wind, VkResult r)
{
    for (uint32_t i = 0; i < wind->nacquire_errors; i++)
        if (wind->acquire_errors[i] == r)
            return;
    const uint32_t capacity = sizeof wind->acquire_errors / sizeof wind->acquire_errors[0];
    // When the table is full, further new codes are dropped without a message, which also keeps
    // the write below inside the array.
    if (wind->nacquire_errors == capacity)
        return;
    wind->acquire_errors[wind->nacquire_errors++] = r;
    if (const char* name = acquire_result_name(r))
        fprintf(stderr, "failed to acquire swapchain image: %s\n", name);
    else
        fprintf(stderr, "failed to acquire swapchain image: VkResult %d\n", (int)r);
}

// Presents the acquired image of the current slot, whose commands have been
// submitted, then flips the slot (rebuilding the swapchain when the window
// changed).
static void present_image(TGWindow* wind)
{
    VkSemaphore render_finished = wind->render_finished[wind->image_index];
    VkPresentInfoKHR present = {};
    present.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    present.waitSemaphoreCount = 1;
    present.pWaitSemaphores = &render_finished;
    present.swapchainCount = 1;
    present.pSwapchains = &wind->swapchain;
    present.pImageIndices = &wind->image_index;
    frame_pacer_before_present(wind->pacer);
    VkResult r = vkQueuePresentKHR(wind->present_queue, &present);
    // A suboptimal result counts as presented, because the image was still queued for display. Out
    // of date and other failures tell the pacer that no image went out.
    frame_pacer_after_present(wind->pacer, r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR);
    // The rebuild waits until after the present, so the finished image can still be shown and its
    // semaphore is consumed. The slot is flipped in this case too, and the resize flag is cleared
    // once the new swapchain has been attempted.
    if (wind->resize_event || r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        TG_RecreateSwapchain(wind);
        wind->resize_event = false;
        wind->frame_parity = !wind->frame_parity;
    } else if (r == VK_SUCCESS) {
        wind->frame_parity = !wind->frame_parity;
    } else {
        fprintf(stderr, "failed to present frame\n");
    }
}

// With FIFO, presenting waits until the window system has taken the last
// image, which a compositor that does not show the window never does. An
// image is therefore presented only once the last one was taken, waiting
// for that a bounded time; until then it is held, submitted and acquired,
// and no further frame is begun.
static bool present_when_taken(TGWindow* wind)
{
    if (!frame_pacer_wait(wind->pacer, wind->ticks)) {
        // With this flag set, TG_BeginFrame tries the present again before it does anything else.
        // The slot is not flipped meanwhile, and image_index keeps naming the held image.
        wind->present_held = true;
        return false;
    }
    // Cleared before presenting, because the present may rebuild the swapchain. With the flag
    // still set, TG_DestroySwapchain would take the semaphore for one that nobody waited on and
    // replace it.
    wind->present_held = false;
    present_image(wind);
    return true;
}

// Opens the current slot for recording. After true the caller fetches, records and submits command
// buffers and then calls TG_EndFrame; after false there is no image and none of that may happen.
// False is a normal result while the window is minimised, being rebuilt or not taking images.
bool TG_BeginFrame(TGWindow* wind)
{
    // Without a swapchain there is nothing to acquire: no frame.
    if (!wind->swapchain_created)
        return false;
    // Presenting the held image can rebuild the swapchain, and a window of size 0 leaves none, so
    // swapchain_created is checked a second time.
    if (wind->present_held && (!present_when_taken(wind) || !wind->swapchain_created))
        return false;
    // Read after the held image has been dealt with, because presenting it flips the slot.
    int p = wind->frame_parity;
    // Once this fence is signalled, the GPU has finished the slot's previous frame, and its pools
    // and acquisition semaphore can be used again. With two slots the CPU is at most one frame
    // ahead of the one it waits for.
    vkWaitForFences(wind->device, 1, &wind->frame_fence[p], VK_TRUE, UINT64_MAX);
    VkResult r = vkAcquireNextImageKHR(wind->device, wind->swapchain, UINT64_MAX,
                                       wind->image_available[p], VK_NULL_HANDLE, &wind->image_index);
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        if (TG_RecreateSwapchain(wind) != 0)
            fprintf(stderr, "failed to resize window\n");
        return false;
    }
    // A suboptimal image has been acquired and its semaphore will be signalled, so the frame goes
    // on. If presenting then reports the same, present_image rebuilds the swapchain.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        report_acquire_error(wind, r);
        // No frame this pass, and likely none on the next: the caller's
        // loop is paced here instead of spinning.
        TG_WaitForNextTick(wind);
        return false;
    }
    // Reset only now that an image is certain. Had it been reset before one of the early returns
    // above, no submission would signal it, and the next call would wait forever.
    vkResetFences(wind->device, 1, &wind->frame_fence[p]);
    vkResetCommandPool(wind->device, wind->commandpools[p], 0);
    vkResetDescriptorPool(wind->device, wind->descriptorpools[p], 0);
    void_vector* submitted = &wind->submitted_cmdbufs[p];
    // The slot's command buffers from its last frame become available again, now that the pool
    // reset has emptied them. A buffer that was fetched but not submitted is not in this list, so
    // each fetched buffer should be submitted within its frame.
    for (int32_t i = 0; i < vector_len(int32_t, submitted); i++)
        vector_push_back(int32_t, &wind->free_cmdbufs[p], *vector_ref(int32_t, submitted, i));
    vector_clear(submitted);
    return true;
}

// Returns a command buffer that is already recording, or TG_NULL_HANDLE. It takes one from the
// slot's free list and allocates when that is empty, so the number of buffers settles at the peak
// use per slot. To be called between TG_BeginFrame and TG_EndFrame.
TGCmdBuf TG_FetchCmdBuf(TGWindow* wind)
{
    int p = wind->frame_parity;
    int32_t idx;
    if (vector_len(int32_t, &wind->free_cmdbufs[p]) > 0) {
        idx = *vector_back(int32_t, &wind->free_cmdbufs[p]);
        vector_pop_back(int32_t, &wind->free_cmdbufs[p]);
    } else {
        VkCommandBufferAllocateInfo alloc = {};
        alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        alloc.commandPool = wind->commandpools[p];
        alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        alloc.commandBufferCount = 1;
        TGCmdBufData dat = {};
        if (vkAllocateCommandBuffers(wind->device, &alloc, &dat.cmdbuf) != VK_SUCCESS) {
            fprintf(stderr, "failed to create command pool\n");
            return TG_NULL_HANDLE;
        }
        // The index is the length before the push. With the empty entry at 0, the first allocation
        // gets index 1, and the handle returned below is this number.
        idx = vector_len(TGCmdBufData, &wind->cmdbufs);
        vector_push_back(TGCmdBufData, &wind->cmdbufs, dat);
    }
    VkCommandBufferBeginInfo begin = {};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    if (vkBeginCommandBuffer(vector_ref(TGCmdBufData, &wind->cmdbufs, idx)->cmdbuf, &begin) !=
        VK_SUCCESS) {
        // Back on the list: the slot still owns it.
        vector_push_back(int32_t, &wind->free_cmdbufs[p], idx);
        fprintf(stderr, "failed to begin command recording\n");
        return TG_NULL_HANDLE;
    }
    return (TGCmdBuf)(intptr_t)idx;
}

// Ends the recording and notes the buffer for this slot; the GPU sees nothing until TG_EndFrame.
// The order of these calls is the order of execution.
void TG_SubmitCmdBuf(TGWindow* wind, TGCmdBuf buf)
{
    VkCommandBuffer cmd = cmd_of(wind, buf);
    vkEndCommandBuffer(cmd);
    vector_push_back(int32_t, &wind->submitted_cmdbufs[wind->frame_parity], TG_DecodeHandle(buf));
}

// After a failed submission nothing will ever signal the slot's fence, the
// acquired image was never handed back, and the acquisition semaphore stays
// signalled with no waiter. Start the slot afresh: a signalled fence, a new
// semaphore, and a rebuilt swapchain, which releases the acquired image.
static void recover_failed_submit(TGWindow* wind)
{
    int p = wind->frame_parity;
    vkDeviceWaitIdle(wind->device);
    vkDestroyFence(wind->device, wind->frame_fence[p], nullptr);
    wind->frame_fence[p] = make_signalled_fence(wind->device);
    vkDestroySemaphore(wind->device, wind->image_available[p], nullptr);
    wind->image_available[p] = make_semaphore(wind->device);
    // Comes after the wait, so nothing uses the old images any more. The slot is not flipped: the
    // next TG_BeginFrame meets it again, passes the signalled fence and takes back the command
    // buffers still on its submitted list.
    TG_RecreateSwapchain(wind);
    if (!wind->frame_fence[p] || !wind->image_available[p]) {
        fprintf(stderr, "failed to create sync objects\n");
        exit(1);
    }
}

// Hands the slot's command buffers to the GPU in one submission and then presents. The work waits
// for the acquired image and signals two things at the end: the image's semaphore for the present,
// and the slot's fence for the next TG_BeginFrame on this slot.
void TG_EndFrame(TGWindow* wind)
{
    int p = wind->frame_parity;
    void_vector* submitted = &wind->submitted_cmdbufs[p];
    uint32_t ncmds = (uint32_t)vector_len(int32_t, submitted);
    // Protects the stack array below, which has room for exactly this many.
    TG_ASSERT(ncmds <= 256);
    VkCommandBuffer cmds[MAX_CMDS_PER_FRAME];
    for (uint32_t i = 0; i < ncmds; i++)
        cmds[i] = vector_ref(TGCmdBufData, &wind->cmdbufs, *vector_ref(int32_t, submitted, i))->cmdbuf;

    VkSemaphore render_finished = wind->render_finished[wind->image_index];
    // Commands may start before the image is available, and only colour output waits for it. The
    // first barrier on a swapchain image should therefore name this stage as its source, or its
    // layout change could come ahead of the acquisition.
    VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSubmitInfo submit = {};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.waitSemaphoreCount = 1;
    submit.pWaitSemaphores = &wind->image_available[p];
    submit.pWaitDstStageMask = &wait_stage;
    submit.commandBufferCount = ncmds;
    submit.pCommandBuffers = cmds;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &render_finished;
    if (vkQueueSubmit(wind->graphics_queue, 1, &submit, wind->frame_fence[p]) != VK_SUCCESS) {
        fprintf(stderr, "failed to submit command buffers\n");
        recover_failed_submit(wind);
        return;
    }

    // The result is not needed here: if the image could not be presented yet, present_held records
    // that for the next TG_BeginFrame.
    present_when_taken(wind);
}

// --- Pipelines ----------------------------------------------------------------------------------

VkShaderModule TG_CreateShaderModule(TGWindow* wind, const char* code, size_t size)
{
    if (size % 4 != 0 || size == 0 || !code)
        return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = size;
    info.pCode = (const uint32_t*)(const void*)code;
    VkShaderModule mod = VK_NULL_HANDLE;
    if (vkCreateShaderModule(wind->device, &info, nullptr, &mod) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return mod;
}

// Turns a flat list of attributes into Vulkan's two tables and returns the number of distinct
// bindings. Attributes with bindings 0, 0, 1 and strides 20, 20, 64 give three attributes and two
// bindings. Both output arrays need an element per attribute, since each could have a binding of
// its own.
uint32_t TG_CollectVertexInput(int nvertexattribs, const TGVertexAttrib* vertexattribs,
                               VkVertexInputBindingDescription* bindings,
                               VkVertexInputAttributeDescription* attribs)
{
    TG_ASSERT(nvertexattribs <= MAX_VERTEX_INPUTS);
    VkVertexInputBindingDescription* vertexBinding = bindings;
    uint32_t nbindings = 0;
    for (int i = 0; i < nvertexattribs; i++) {
        uint32_t binding = (uint32_t)vertexattribs[i].binding;
        VkVertexInputRate input_rate = (VkVertexInputRate)vertexattribs[i].input_rate;
        uint32_t binding_idx = 0;
        while (binding_idx < nbindings && vertexBinding[binding_idx].binding != binding)
            binding_idx++;
        // The first attribute of a binding sets its stride and input rate. Later ones have to
        // agree, which the assertions below check; for the entry just made they hold by
        // construction.
        if (binding_idx == nbindings) {
            vertexBinding[binding_idx].binding = binding;
            vertexBinding[binding_idx].stride = (uint32_t)vertexattribs[i].stride;
            vertexBinding[binding_idx].inputRate = input_rate;
            nbindings++;
        }
        TG_ASSERT_TEXT((uint32_t)vertexattribs[i].stride == vertexBinding[binding_idx].stride,
                       "vertexattribs[i].stride == vertexBinding[binding_idx].stride");
        TG_ASSERT(input_rate == vertexBinding[binding_idx].inputRate);
        attribs[i].location = (uint32_t)vertexattribs[i].location;
        attribs[i].binding = binding;
        attribs[i].format = (VkFormat)vertexattribs[i].format;
        attribs[i].offset = (uint32_t)vertexattribs[i].offset;
    }
    return nbindings;
}

// Builds the descriptor layout, pipeline layout and pipeline as one registered unit. After the
// checks a failure prints a line and falls through to the shared cleanup at the end, so there is
// one place that releases things. Returns TG_NULL_HANDLE if any step fails.
TGPipeline TG_CreateGraphicsPipeline(TGWindow* wind, int ndescriptors,
                                     TGDescriptorLayout* descriptors, size_t push_bytes,
                                     int nshaders, TGShader* shaders, int nvertexattribs,
                                     TGVertexAttrib* vertexattribs, TGRasterizerInfo* rasterizer,
                                     int nattachments, TGAttachmentInfo* attachments)
{
    // Every contract is checked before anything is created.
    TG_ASSERT(nshaders <= MAX_SHADERS);
    for (int i = 0; i < ndescriptors; i++)
        TG_ASSERT(descriptors[i].type == TG_TEXTURE_DESCRIPTOR);
    // 128 bytes is the push-constant space that Vulkan guarantees on every device.
    TG_ASSERT(push_bytes <= 128);
    VkVertexInputBindingDescription bindings[MAX_VERTEX_INPUTS] = {};
    VkVertexInputAttributeDescription attribs[MAX_VERTEX_INPUTS] = {};
    uint32_t nbindings = TG_CollectVertexInput(nvertexattribs, vertexattribs, bindings, attribs);
    TG_ASSERT(nattachments <= MAX_ATTACHMENTS);

    TGPipelineData dat = {};
    VkShaderModule modules[MAX_SHADERS] = {};
    bool ok = false;

    std::vector<VkDescriptorSetLayoutBinding> dbind((size_t)ndescriptors);
    for (int i = 0; i < ndescriptors; i++) {
        dbind[i].binding = (uint32_t)descriptors[i].binding;
        dbind[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        dbind[i].descriptorCount = 1;
        dbind[i].stageFlags = VK_SHADER_STAGE_ALL_GRAPHICS;
    }
    VkDescriptorSetLayoutCreateInfo dinfo = {};
    dinfo.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    dinfo.bindingCount = (uint32_t)ndescriptors;
    dinfo.pBindings = dbind.data();

    // The stage flags here and in TG_CmdPushConstants have to be the same, because Vulkan wants an
    // update to name every stage of the range it touches.
    VkPushConstantRange range = {VK_SHADER_STAGE_ALL_GRAPHICS, 0, (uint32_t)push_bytes};
    VkPipelineShaderStageCreateInfo stages[MAX_SHADERS] = {};
    bool modules_ok = true;
    // Goes through all shaders even after one has failed; the modules made so far are destroyed
    // after the pipeline step. A shader that is not a vertex shader is taken as a fragment shader,
    // and its entry point has to be called main.
    for (int i = 0; i < nshaders; i++) {
        modules[i] = TG_CreateShaderModule(wind, shaders[i].source, shaders[i].sourcelen);
        if (!modules[i])
            modules_ok = false;
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = shaders[i].type == TG_VERTEX_SHADER ? VK_SHADER_STAGE_VERTEX_BIT
                                                              : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = modules[i];
        stages[i].pName = "main";
    }

    if (!modules_ok) {
        // A stage without a module cannot make a valid pipeline.
        fprintf(stderr, "failed to create shader module\n");
    } else if (vkCreateDescriptorSetLayout(wind->device, &dinfo, nullptr,
                                           &dat.descriptor_layout) != VK_SUCCESS) {
        dat.descriptor_layout = VK_NULL_HANDLE;
        fprintf(stderr, "failed to create descriptor set layout\n");
    } else {
        VkPipelineLayoutCreateInfo linfo = {};
        linfo.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        linfo.setLayoutCount = 1;
        linfo.pSetLayouts = &dat.descriptor_layout;
        // An empty push-constant range is not valid in Vulkan, so a size of 0 leaves the range out
        // altogether.
        linfo.pushConstantRangeCount = push_bytes ? 1 : 0;
        linfo.pPushConstantRanges = push_bytes ? &range : nullptr;
        if (vkCreatePipelineLayout(wind->device, &linfo, nullptr, &dat.layout) != VK_SUCCESS) {
            dat.layout = VK_NULL_HANDLE;
            fprintf(stderr, "failed to create pipeline layout\n");
        } else {
            // Viewport and scissor are set while recording, so a pipeline survives a resize. In
            // return, TG_CmdSetViewport and TG_CmdSetScissor have to be called in a command buffer
            // before it draws.
            VkDynamicState dyn_states[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
            VkPipelineDynamicStateCreateInfo dyn = {};
            dyn.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
            dyn.dynamicStateCount = 2;
            dyn.pDynamicStates = dyn_states;

            VkPipelineVertexInputStateCreateInfo vin = {};
            vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
            vin.vertexBindingDescriptionCount = nbindings;
            vin.pVertexBindingDescriptions = bindings;
            vin.vertexAttributeDescriptionCount = (uint32_t)nvertexattribs;
            vin.pVertexAttributeDescriptions = attribs;

            VkPipelineInputAssemblyStateCreateInfo ia = {};
            ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
            ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;

            VkPipelineViewportStateCreateInfo vp = {};
            vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
            vp.viewportCount = 1;
            vp.scissorCount = 1;

            VkPipelineRasterizationStateCreateInfo rs = {};
            rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
            rs.polygonMode = VK_POLYGON_MODE_FILL;
            rs.cullMode = VK_CULL_MODE_BACK_BIT;
            rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
            rs.lineWidth = 1.0f;

            VkPipelineMultisampleStateCreateInfo ms = {};
            ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
            // Has to equal the sample count of the attachments drawn to; 0 stands for one sample,
            // as in TG_CreateImageImpl.
            ms.rasterizationSamples = rasterizer->nsamples
                                          ? (VkSampleCountFlagBits)rasterizer->nsamples
                                          : VK_SAMPLE_COUNT_1_BIT;

            VkPipelineColorBlendAttachmentState blend[MAX_ATTACHMENTS] = {};
            VkFormat formats[MAX_ATTACHMENTS] = {};
            for (int i = 0; i < nattachments; i++) {
                formats[i] = (VkFormat)attachments[i].format;
                blend[i].blendEnable = attachments[i].blended ? VK_TRUE : VK_FALSE;
                blend[i].srcColorBlendFactor = (VkBlendFactor)attachments[i].src_factor;
                blend[i].dstColorBlendFactor = (VkBlendFactor)attachments[i].dst_factor;
                blend[i].colorBlendOp = (VkBlendOp)attachments[i].blend_op;
                // With blending on, alpha comes out as 0 * source + 0 * destination = 0, whatever
                // the colour factors are. Nothing may rely on the alpha a blended pipeline leaves
                // behind. With blending off, the shader's alpha is written as it is.
                blend[i].srcAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
                blend[i].dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
                blend[i].alphaBlendOp = VK_BLEND_OP_ADD;
                blend[i].colorWriteMask = (VkColorComponentFlags)attachments[i].write_mask;
            }
            VkPipelineColorBlendStateCreateInfo cb = {};
            cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
            cb.attachmentCount = (uint32_t)nattachments;
            cb.pAttachments = blend;

            VkPipelineDepthStencilStateCreateInfo ds = {};
            ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
            // Vulkan writes depth only while the depth test is enabled. A pipeline that writes
            // depth with TG_COMPARE_ALWAYS therefore still needs the test; without writes that
            // comparison has no effect, and the test is switched off.
            ds.depthTestEnable =
                (rasterizer->depth_write || rasterizer->depth_test != TG_COMPARE_ALWAYS) ? VK_TRUE
                                                                                         : VK_FALSE;
            ds.depthWriteEnable = rasterizer->depth_write ? VK_TRUE : VK_FALSE;
            ds.depthCompareOp = (VkCompareOp)rasterizer->depth_test;

            // Takes the place of a render pass object: it names the formats of the attachments
            // that TG_CmdBeginRenderPass will supply, in the same order. A depth format of 0 is
            // VK_FORMAT_UNDEFINED and means there is none.
            VkPipelineRenderingCreateInfo rinfo = {};
            rinfo.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
            rinfo.colorAttachmentCount = (uint32_t)nattachments;
            rinfo.pColorAttachmentFormats = formats;
            rinfo.depthAttachmentFormat = (VkFormat)rasterizer->depth_format;
            rinfo.stencilAttachmentFormat = VK_FORMAT_UNDEFINED;

            VkGraphicsPipelineCreateInfo pinfo = {};
            pinfo.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
            pinfo.pNext = &rinfo;
            pinfo.stageCount = (uint32_t)nshaders;
            pinfo.pStages = stages;
            pinfo.pVertexInputState = &vin;
            pinfo.pInputAssemblyState = &ia;
            pinfo.pViewportState = &vp;
            pinfo.pRasterizationState = &rs;
            pinfo.pMultisampleState = &ms;
            pinfo.pDepthStencilState = &ds;
            pinfo.pColorBlendState = &cb;
            pinfo.pDynamicState = &dyn;
            pinfo.layout = dat.layout;
            pinfo.basePipelineIndex = -1;
            if (vkCreateGraphicsPipelines(wind->device, VK_NULL_HANDLE, 1, &pinfo, nullptr,
                                          &dat.pipeline) != VK_SUCCESS) {
                dat.pipeline = VK_NULL_HANDLE;
                fprintf(stderr, "failed to create pipeline!\n");
            } else {
                ok = true;
            }
        }
    }

    // Modules are needed only while the pipeline is being created, so they go on success as well
    // as on failure.
    for (int i = 0; i < nshaders; i++)
        if (modules[i])
            vkDestroyShaderModule(wind->device, modules[i], nullptr);
    if (!ok) {
        TG_DestroyPipelineData(wind, dat);
        return TG_NULL_HANDLE;
    }
    return TG_RegisterPipeline(wind, dat);
}

// Skips null members, so it can clean up after a creation that stopped half way. No frame still in
// flight may be using the pipeline.
void TG_DestroyPipelineData(TGWindow* wind, TGPipelineData dat)
{
    if (dat.pipeline)
        vkDestroyPipeline(wind->device, dat.pipeline, nullptr);
    if (dat.layout)
        vkDestroyPipelineLayout(wind->device, dat.layout, nullptr);
    if (dat.descriptor_layout)
        vkDestroyDescriptorSetLayout(wind->device, dat.descriptor_layout, nullptr);
}

// Takes a set from the current slot's pool. It is valid for this frame alone: TG_BeginFrame resets
// the pool when the slot comes round again, and there is no single release. Null means that the
// pool is used up or that the device failed.
VkDescriptorSet TG_AllocateDescriptorSet(TGWindow* wind, TGPipelineData pipe)
{
    VkDescriptorSetAllocateInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorPool = wind->descriptorpools[wind->frame_parity];
    info.descriptorSetCount = 1;
    info.pSetLayouts = &pipe.descriptor_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(wind->device, &info, &set) != VK_SUCCESS) {
        fprintf(stderr, "failed to allocate descriptor sets!");
        return VK_NULL_HANDLE;
    }
    return set;
}

void TG_WriteTextureDescriptor(TGWindow* wind, VkDescriptorSet set, int binding, TGImageData img)
{
    VkDescriptorImageInfo image = {};
    image.sampler = img.sampler;
    image.imageView = img.view;
    // The image has to be in this layout when the draw runs. TG_CreateStaticTexture leaves its
    // images so, while a render target needs a barrier first.
    image.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    VkWriteDescriptorSet write = {};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = (uint32_t)binding;
    write.dstArrayElement = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(wind->device, 1, &write, 0, nullptr);
}

// --- Recording ------------------------------------------------------------------------------------

void TG_CmdBindDescriptors(TGWindow* wind, TGCmdBuf _cmdbuf, TGPipeline _pipe, int setid,
                           int ndescriptors, TGDescriptor* descriptors)
{
    TG_ASSERT(setid == 0);
    for (int i = 0; i < ndescriptors; i++) {
        TG_ASSERT(descriptors[i].type == TG_TEXTURE_DESCRIPTOR);
        // TG_NULL_HANDLE names the registry's empty entry: nothing to sample.
        TG_ASSERT(TG_FetchImageData(wind, descriptors[i].texture)->view != VK_NULL_HANDLE);
    }
    TGPipelineData pipe = *TG_FetchPipelineData(wind, _pipe);
    VkDescriptorSet set = TG_AllocateDescriptorSet(wind, pipe);
    // Without a set there is nothing valid to bind; the draw that follows
    // keeps whatever set was bound before.
    if (!set)
        return;
    // The writes come before the bind, because changing a set after it was bound would invalidate
    // the command buffer.
    for (int i = 0; i < ndescriptors; i++)
        TG_WriteTextureDescriptor(wind, set, descriptors[i].binding,
                                  *TG_FetchImageData(wind, descriptors[i].texture));
    vkCmdBindDescriptorSets(cmd_of(wind, _cmdbuf), VK_PIPELINE_BIND_POINT_GRAPHICS, pipe.layout,
                            (uint32_t)setid, 1, &set, 0, nullptr);
}

// A value that is neither clear nor don't-care falls back to loading, which keeps the attachment's
// old contents.
static VkAttachmentLoadOp TG_DecodeLoadOp(int op)
{
    if (op == TG_ATTACHMENT_CLEAR)
        return VK_ATTACHMENT_LOAD_OP_CLEAR;
    if (op == TG_ATTACHMENT_DONT_CARE)
        return VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    return VK_ATTACHMENT_LOAD_OP_LOAD;
}

// Only don't-care drops the result, so an attachment that is cleared on load with the same
// constant is still stored.
static VkAttachmentStoreOp TG_DecodeStoreOp(int op)
{
    return op == TG_ATTACHMENT_DONT_CARE ? VK_ATTACHMENT_STORE_OP_DONT_CARE
                                         : VK_ATTACHMENT_STORE_OP_STORE;
}

static VkResolveModeFlagBits TG_DecodeResolveOp(int op)
{
    switch (op) {
    case TG_RESOLVE_SAMPLE_ZERO:
        return VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
    case TG_RESOLVE_AVERAGE:
        return VK_RESOLVE_MODE_AVERAGE_BIT;
    case TG_RESOLVE_MIN:
        return VK_RESOLVE_MODE_MIN_BIT;
    case TG_RESOLVE_MAX:
        return VK_RESOLVE_MODE_MAX_BIT;
    default:
        return VK_RESOLVE_MODE_NONE;
    }
}

// Translates one attachment for dynamic rendering. Both layouts are statements about the images
// and not requests: the caller has to bring them there with TG_CmdPipelineBarrier before the pass
// begins.
static VkRenderingAttachmentInfo decode_attachment(TGWindow* wind, const TGAttachment* a,
                                                   VkImageLayout layout,
                                                   VkImageLayout resolve_layout, bool depth)
{
    VkRenderingAttachmentInfo out = {};
    out.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    out.imageView = TG_FetchImageData(wind, a->image)->view;
    out.imageLayout = layout;
    out.loadOp = TG_DecodeLoadOp(a->load_op);
    out.storeOp = TG_DecodeStoreOp(a->store_op);
    if (depth) {
        out.clearValue.depthStencil.depth = a->clear_depth;
        out.clearValue.depthStencil.stencil = a->clear_stencil;
    } else {
        // VkClearColorValue is a union, so the raw bytes are copied and the attachment's format
        // decides how they are read.
        memcpy(&out.clearValue.color, a->clear_color, sizeof a->clear_color);
    }
    out.resolveMode = TG_DecodeResolveOp(a->resolve_op);
    // The resolve image is looked up only when a resolve is asked for, so resolve_image may stay
    // unset otherwise.
    if (a->resolve_op != TG_RESOLVE_NONE) {
        out.resolveImageView = TG_FetchImageData(wind, a->resolve_image)->view;
        out.resolveImageLayout = resolve_layout;
    }
    return out;
}

// Starts dynamic rendering, and has to be matched by TG_CmdEndRenderPass in the same command
// buffer. depth may be null for a pass without it. The formats and sample counts have to match
// those of the pipelines bound inside.
void TG_CmdBeginRenderPass(TGWindow* wind, TGCmdBuf cmdbuf, int ncolors, TGAttachment* colors,
                           TGAttachment* depth, void* region)
{
    TG_ASSERT(ncolors <= MAX_ATTACHMENTS);
    VkRenderingAttachmentInfo color_info[MAX_ATTACHMENTS] = {};
    for (int i = 0; i < ncolors; i++)
        color_info[i] = decode_attachment(wind, &colors[i], VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL,
                                          VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, false);
    VkRenderingAttachmentInfo depth_info = {};
    if (depth)
        depth_info = decode_attachment(wind, depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                       VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, true);
    // Partial regions are not supported. The area is the whole swapchain extent, so each
    // attachment has to be at least that large, including depth textures a caller has made.
    TG_ASSERT(!region);
    VkRenderingInfo info = {};
    info.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    info.renderArea.offset = {0, 0};
    info.renderArea.extent = wind->swap_extent;
    info.layerCount = 1;
    info.viewMask = 0;
    info.colorAttachmentCount = (uint32_t)ncolors;
    info.pColorAttachments = color_info;
    info.pDepthAttachment = depth ? &depth_info : nullptr;
    vkCmdBeginRendering(cmd_of(wind, cmdbuf), &info);
}

void TG_CmdEndRenderPass(TGWindow* wind, TGCmdBuf cmdbuf)
{
    vkCmdEndRendering(cmd_of(wind, cmdbuf));
}

// Covers the whole swapchain extent. The height is positive, so clip-space y = -1 is the top edge,
// as is usual in Vulkan.
void TG_CmdSetViewport(TGWindow* wind, TGCmdBuf cmdbuf, void* region)
{
    TG_ASSERT(!region);
    VkViewport vp = {};
    vp.width = (float)wind->swap_extent.width;
    vp.height = (float)wind->swap_extent.height;
    vp.minDepth = 0.0f;
    vp.maxDepth = 1.0f;
    vkCmdSetViewport(cmd_of(wind, cmdbuf), 0, 1, &vp);
}

// Needed besides the viewport, since both are dynamic in every pipeline made here.
void TG_CmdSetScissor(TGWindow* wind, TGCmdBuf cmdbuf, void* region)
{
    TG_ASSERT(!region);
    VkRect2D scissor = {{0, 0}, wind->swap_extent};
    vkCmdSetScissor(cmd_of(wind, cmdbuf), 0, 1, &scissor);
}

void TG_CmdBindPipeline(TGWindow* wind, TGCmdBuf _cmdbuf, TGPipeline _pipe)
{
    vkCmdBindPipeline(cmd_of(wind, _cmdbuf), VK_PIPELINE_BIND_POINT_GRAPHICS,
                      TG_FetchPipelineData(wind, _pipe)->pipeline);
}

// offset and size are in bytes and have to be multiples of 4 that stay inside the push_bytes of
// the pipeline. The data is copied into the command buffer, so the caller's memory can be reused
// right away.
void TG_CmdPushConstants(TGWindow* wind, TGCmdBuf _cmdbuf, TGPipeline _pipe, size_t offset,
                         size_t size, const void* data)
{
    vkCmdPushConstants(cmd_of(wind, _cmdbuf), TG_FetchPipelineData(wind, _pipe)->layout,
                       VK_SHADER_STAGE_ALL_GRAPHICS, (uint32_t)offset, (uint32_t)size, data);
}

// idx is the binding number used in the vertex attributes, and _offset is in bytes.
void TG_CmdBindVertexBuffer(TGWindow* wind, TGCmdBuf _cmdbuf, int idx, TGBuffer _buffer,
                            size_t _offset)
{
    VkBuffer buf = TG_FetchBufferData(wind, _buffer)->buf;
    VkDeviceSize offset = _offset;
    vkCmdBindVertexBuffers(cmd_of(wind, _cmdbuf), (uint32_t)idx, 1, &buf, &offset);
}

// offset is in bytes and index_type is Vulkan's own value. first_index in TG_CmdDrawElements is
// counted in indices from this offset.
void TG_CmdBindIndexBuffer(TGWindow* wind, TGCmdBuf _cmdbuf, TGBuffer _buffer, size_t offset,
                           int index_type)
{
    vkCmdBindIndexBuffer(cmd_of(wind, _cmdbuf), TG_FetchBufferData(wind, _buffer)->buf, offset,
                         (VkIndexType)index_type);
}

void TG_CmdDrawArrays(TGWindow* wind, TGCmdBuf _cmdbuf, int num_verts, int num_instances,
                      int first_vert, int first_instance)
{
    vkCmdDraw(cmd_of(wind, _cmdbuf), (uint32_t)num_verts, (uint32_t)num_instances,
              (uint32_t)first_vert, (uint32_t)first_instance);
}

void TG_CmdDrawElements(TGWindow* wind, TGCmdBuf _cmdbuf, int num_indices, int num_instances,
                        int first_index, int vertex_offset, int first_instance)
{
    // vertex_offset is passed on signed, because it is added to each index read and may be
    // negative.
    vkCmdDrawIndexed(cmd_of(wind, _cmdbuf), (uint32_t)num_indices, (uint32_t)num_instances,
                     (uint32_t)first_index, vertex_offset, (uint32_t)first_instance);
}

// Stages, access masks and layouts are Vulkan's own values and pass through unchanged. Only image
// barriers are supported, and the other two counts have to be 0. With no barriers at all the call
// still orders the two groups of stages.
void TG_CmdPipelineBarrier(TGWindow* wind, TGCmdBuf _cmdbuf, int from_stages, int to_stages,
                           int nmembarriers, TGMemoryBarrier* membarriers, int nbufferbarriers,
                           TGBufferBarrier* bufferbarriers, int nimagebarriers,
                           TGImageBarrier* imagebarriers)
{
    (void)membarriers;
    (void)bufferbarriers;
    TG_ASSERT(nmembarriers == 0);
    TG_ASSERT(nbufferbarriers == 0);
    // The shell records these every frame: the usual handful lives on the
    // stack, and only an unusually long list goes to the heap.
    constexpr int STACK_BARRIERS = 16;
    VkImageMemoryBarrier local[STACK_BARRIERS];
    std::vector<VkImageMemoryBarrier> heap;
    // A negative count becomes 0 here, and the loop below then does nothing either.
    const uint32_t count = (uint32_t)(nimagebarriers > 0 ? nimagebarriers : 0);
    VkImageMemoryBarrier* barriers = local;
    // The vector gets its full size before its pointer is taken and does not grow afterwards, so
    // the pointer stays good. 16 barriers still fit on the stack and 17 go to the heap.
    if (count > STACK_BARRIERS) {
        heap.resize(count);
        barriers = heap.data();
    }
    for (int i = 0; i < nimagebarriers; i++) {
        const TGImageBarrier& b = imagebarriers[i];
        VkImageMemoryBarrier& out = barriers[i];
        out = VkImageMemoryBarrier{};
        out.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
        out.srcAccessMask = (VkAccessFlags)b.src_access;
        out.dstAccessMask = (VkAccessFlags)b.dst_access;
        out.oldLayout = (VkImageLayout)b.old_layout;
        out.newLayout = (VkImageLayout)b.new_layout;
        // Equal source and destination families mean that no ownership is transferred, whichever
        // family index is named.
        out.srcQueueFamilyIndex = 0;
        out.dstQueueFamilyIndex = 0;
        out.image = TG_FetchImageData(wind, b.image)->img;
        out.subresourceRange = {(VkImageAspectFlags)b.aspect, (uint32_t)b.base_level,
                                (uint32_t)b.nlevels, (uint32_t)b.base_layer, (uint32_t)b.nlayers};
    }
    vkCmdPipelineBarrier(cmd_of(wind, _cmdbuf), (VkPipelineStageFlags)from_stages,
                         (VkPipelineStageFlags)to_stages, 0, 0, nullptr, 0, nullptr,
                         count, barriers);
}

// Clears one colour attachment inside a running pass; index counts the attachments given to
// TG_CmdBeginRenderPass. color has to point to four floats, and the whole swapchain extent is
// cleared.
void TG_CmdClearColorfv(TGWindow* wind, TGCmdBuf _cmdbuf, int index, const float* color)
{
    VkClearAttachment att = {};
    att.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    att.colorAttachment = (uint32_t)index;
    memcpy(att.clearValue.color.float32, color, 4 * sizeof(float));
    VkClearRect rect = {{{0, 0}, wind->swap_extent}, 0, 1};
    vkCmdClearAttachments(cmd_of(wind, _cmdbuf), 1, &att, 1, &rect);
}

// Has to be recorded inside a pass that has a depth attachment. The aspect mask names depth alone,
// so the stencil value has no effect.
void TG_CmdClearDepth(TGWindow* wind, TGCmdBuf _cmdbuf, float depth)
{
    VkClearAttachment att = {};
    att.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    att.clearValue.depthStencil.depth = depth;
    att.clearValue.depthStencil.stencil = 0;
    VkClearRect rect = {{{0, 0}, wind->swap_extent}, 0, 1};
    vkCmdClearAttachments(cmd_of(wind, _cmdbuf), 1, &att, 1, &rect);
}

}  // extern "C"
