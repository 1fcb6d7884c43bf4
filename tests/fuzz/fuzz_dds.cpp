// Fuzzes the DDS decoder through its non-exiting entry point. Every record
// it accepts must describe slices that lie wholly inside the input: each
// slice's first and last byte is read so that the sanitizer sees any slice
// that strays outside the buffer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tessel_image.h"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "fuzz_dds: %s\n", what);
    abort();
}

uint64_t block_rows(TG_FORMAT f, uint64_t h) {
    switch (f) {
    case TG_BC1_RGBA_UNORM_BLOCK: case TG_BC1_RGBA_SRGB_BLOCK:
    case TG_BC2_UNORM_BLOCK: case TG_BC2_SRGB_BLOCK:
    case TG_BC3_UNORM_BLOCK: case TG_BC3_SRGB_BLOCK:
    case TG_BC4_UNORM_BLOCK: case TG_BC4_SNORM_BLOCK:
    case TG_BC5_UNORM_BLOCK: case TG_BC5_SNORM_BLOCK:
    case TG_BC6H_UFLOAT_BLOCK: case TG_BC6H_SFLOAT_BLOCK:
    case TG_BC7_UNORM_BLOCK: case TG_BC7_SRGB_BLOCK:
        return (h + 3) / 4;
    default:
        return h;
    }
}

volatile uint8_t sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TG_TextureData* t = nullptr;
    TG_DDS_RESULT r = dds_try_decode(data, size, &t);
    if (r != TG_DDS_OK) {
        if (t) fail("refusal with a record");
        return 0;
    }
    if (!t) fail("success without a record");
    if (t->mips == 0 || t->arrays == 0 || t->w == 0 || t->h == 0 || t->d == 0) fail("empty shape");
    if (BitsPerPixel(t->format) == 0) fail("format without a bit count");

    const uint8_t* end = data + size;
    for (uint32_t a = 0; a < t->arrays; a++) {
        uint64_t h = t->h, d = t->d;
        for (uint32_t m = 0; m < t->mips; m++) {
            const TG_TextureSlice& s = t->data[uint64_t(a) * t->mips + m];
            const uint8_t* p = static_cast<const uint8_t*>(s.data);
            if (p < data || p > end) fail("slice starts outside the file");
            uint64_t bytes = uint64_t(s.row_pitch) * block_rows(t->format, h) * d;
            if (s.row_pitch == 0 || bytes == 0) fail("empty slice");
            if (bytes > uint64_t(end - p)) fail("slice ends outside the file");
            sink = p[0];
            sink = p[bytes - 1];
            h = h > 1 ? h / 2 : 1;
            d = d > 1 ? d / 2 : 1;
        }
    }
    free(t);
    return 0;
}
