/* Preloaded into the game by hostile_startup.sh: the Vulkan loader library
 * cannot be loaded, as on a machine without it. Every other library loads
 * as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

void* dlopen(const char* file, int mode)
{
    static void* (*real)(const char*, int);
    if (file && strstr(file, "libvulkan"))
        return NULL;
    if (!real)
        real = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    return real(file, mode);
}
