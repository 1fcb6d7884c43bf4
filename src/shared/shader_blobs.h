// The built-in SPIR-V modules, compiled from shaders/ at build time and
// linked into the program. Each module is reached through three symbols:
// its first byte, one past its last byte, and its length in bytes. The
// bytes are 4-byte aligned, as pipeline creation wants them.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHADER_BLOB_DECLARE(name)                                   \
    extern const unsigned char _binary_##name##_spv_start[];        \
    extern const unsigned char* const _binary_##name##_spv_end;     \
    extern const size_t _binary_##name##_spv_size;

SHADER_BLOB_DECLARE(oldskool_vert)
SHADER_BLOB_DECLARE(oldskool_frag)
SHADER_BLOB_DECLARE(fullscreen_tri_vert)
SHADER_BLOB_DECLARE(tonemap_1x_frag)

#undef SHADER_BLOB_DECLARE

// SHADER_BLOB_BYTES(oldskool_vert) and SHADER_BLOB_SIZE(oldskool_vert):
// the start and the length that pipeline creation takes.
#define SHADER_BLOB_BYTES(name) ((const unsigned char*)_binary_##name##_spv_start)
#define SHADER_BLOB_SIZE(name) \
    ((size_t)(_binary_##name##_spv_end - _binary_##name##_spv_start))

#ifdef __cplusplus
}
#endif
