#pragma once

#include <stddef.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

// A plain copy of `size` bytes; the regions must not overlap.
SNAKE_API void mymemcpy(void* dst, const void* src, size_t size);

#ifdef __cplusplus
}
#endif
