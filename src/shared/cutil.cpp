/*
 * Copies bytes through memcpy behind a C-linkage function.
 */
#include "cutil.h"

#include <cstring>

extern "C" void mymemcpy(void* dst, const void* src, size_t size)
{
    // memcpy requires valid pointers even for zero bytes.
    if (size != 0)
        std::memcpy(dst, src, size);
}
