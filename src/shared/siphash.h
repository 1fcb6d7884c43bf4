// SipHash-2-4, the keyed hash, with the 64-bit or the 128-bit output.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Hashes inlen bytes of `in` under the 16-byte key `k` into outlen bytes of
// `out`; outlen must be 8 or 16. Always returns 0.
SNAKE_API int siphash_impl(const void* in, size_t inlen, const void* k, uint8_t* out,
                           size_t outlen);

#ifdef __cplusplus
}
#endif
