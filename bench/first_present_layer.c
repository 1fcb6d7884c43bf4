/* A Vulkan layer for the start-up benchmark (tools/bench.sh): it passes
 * every call through and watches vkQueuePresentKHR. When the present
 * numbered SNAKE_BENCH_PRESENTS (default 1) has returned, it waits until the
 * queue is idle (the frame's rendering is done: a present may return while
 * the image is still being drawn, and the driver hands it to the window
 * only then), writes one line to the file named by SNAKE_BENCH_PRESENT_FILE
 * - the CLOCK_MONOTONIC time and the CPU time the whole process has used so
 * far, both in nanoseconds - and ends the process at once with status 0.
 *
 * Any Vulkan program can be timed this way without a change to it, so the
 * game and a reference program are stopped at the same point, by the same
 * code, with nothing of their shutdown in the figure. One instance and one
 * device per process, which is all that either program makes. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <vulkan/vk_layer.h>
#include <vulkan/vulkan.h>

#define EXPORT __attribute__((visibility("default")))

static PFN_vkGetInstanceProcAddr next_instance_proc;
static PFN_vkGetDeviceProcAddr next_device_proc;
static PFN_vkQueuePresentKHR next_present;
static PFN_vkQueueWaitIdle next_wait_idle;
static long presents;

static VKAPI_ATTR VkResult VKAPI_CALL bench_QueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info)
{
    VkResult r = next_present(queue, info);
    const char* wanted = getenv("SNAKE_BENCH_PRESENTS");
    long target = wanted ? atol(wanted) : 1;
    if (++presents < (target > 0 ? target : 1))
        return r;
    next_wait_idle(queue);
    struct timespec now, cpu;
    clock_gettime(CLOCK_MONOTONIC, &now);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    const char* path = getenv("SNAKE_BENCH_PRESENT_FILE");
    if (path) {
        FILE* f = fopen(path, "w");
        if (f) {
            fprintf(f, "%lld %lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec,
                    (long long)cpu.tv_sec * 1000000000LL + cpu.tv_nsec);
            fclose(f);
        }
    }
    _exit(0);
}

static VKAPI_ATTR VkResult VKAPI_CALL bench_CreateInstance(const VkInstanceCreateInfo* info,
                                                          const VkAllocationCallbacks* alloc, VkInstance* instance)
{
    VkLayerInstanceCreateInfo* link = (VkLayerInstanceCreateInfo*)info->pNext;
    while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
        link = (VkLayerInstanceCreateInfo*)link->pNext;
    if (!link)
        return VK_ERROR_INITIALIZATION_FAILED;
    next_instance_proc = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    PFN_vkCreateInstance create = (PFN_vkCreateInstance)next_instance_proc(VK_NULL_HANDLE, "vkCreateInstance");
    return create(info, alloc, instance);
}

static VKAPI_ATTR VkResult VKAPI_CALL bench_CreateDevice(VkPhysicalDevice physical, const VkDeviceCreateInfo* info,
                                                        const VkAllocationCallbacks* alloc, VkDevice* device)
{
    VkLayerDeviceCreateInfo* link = (VkLayerDeviceCreateInfo*)info->pNext;
    while (link && !(link->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO && link->function == VK_LAYER_LINK_INFO))
        link = (VkLayerDeviceCreateInfo*)link->pNext;
    if (!link)
        return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr instance_proc = link->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    next_device_proc = link->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    link->u.pLayerInfo = link->u.pLayerInfo->pNext;
    PFN_vkCreateDevice create = (PFN_vkCreateDevice)instance_proc(VK_NULL_HANDLE, "vkCreateDevice");
    VkResult r = create(physical, info, alloc, device);
    if (r == VK_SUCCESS) {
        next_present = (PFN_vkQueuePresentKHR)next_device_proc(*device, "vkQueuePresentKHR");
        next_wait_idle = (PFN_vkQueueWaitIdle)next_device_proc(*device, "vkQueueWaitIdle");
    }
    return r;
}

static PFN_vkVoidFunction own_function(const char* name);

static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL bench_GetDeviceProcAddr(VkDevice device, const char* name)
{
    PFN_vkVoidFunction own = own_function(name);
    return own ? own : next_device_proc(device, name);
}

static VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL bench_GetInstanceProcAddr(VkInstance instance, const char* name)
{
    PFN_vkVoidFunction own = own_function(name);
    return own ? own : next_instance_proc(instance, name);
}

static PFN_vkVoidFunction own_function(const char* name)
{
    if (!strcmp(name, "vkGetInstanceProcAddr"))
        return (PFN_vkVoidFunction)bench_GetInstanceProcAddr;
    if (!strcmp(name, "vkGetDeviceProcAddr"))
        return (PFN_vkVoidFunction)bench_GetDeviceProcAddr;
    if (!strcmp(name, "vkCreateInstance"))
        return (PFN_vkVoidFunction)bench_CreateInstance;
    if (!strcmp(name, "vkCreateDevice"))
        return (PFN_vkVoidFunction)bench_CreateDevice;
    if (!strcmp(name, "vkQueuePresentKHR"))
        return (PFN_vkVoidFunction)bench_QueuePresentKHR;
    return NULL;
}

EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* v)
{
    if (v->loaderLayerInterfaceVersion > 2)
        v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = bench_GetInstanceProcAddr;
    v->pfnGetDeviceProcAddr = bench_GetDeviceProcAddr;
    v->pfnGetPhysicalDeviceProcAddr = NULL;
    return VK_SUCCESS;
}
