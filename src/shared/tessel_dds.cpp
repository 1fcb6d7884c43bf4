// DDS decoding: describes a DDS file held in memory as a TG_TextureData
// whose slices point straight into the file bytes. Nothing is copied.
//
// Every size read from the file is untrusted. Layout arithmetic is done in
// 64 bits and checked against the bytes that remain before anything is
// multiplied further, so no crafted header can wrap a size, point a slice
// past the end of the file or make the record larger than the file itself.
#include "tessel_image.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tg_assert.h"

namespace {

constexpr uint32_t DDS_MAGIC = 0x20534444;  // "DDS "
constexpr size_t DDS_HEADER_END = 128;      // magic + 124-byte header
constexpr size_t DDS_DX10_END = 148;        // ... + 20-byte extended header

// Header flags.
constexpr uint32_t DDSD_HEIGHT = 0x2;
constexpr uint32_t DDSD_DEPTH = 0x800000;

// Pixel-format flags.
constexpr uint32_t DDPF_ALPHA = 0x2;
constexpr uint32_t DDPF_FOURCC = 0x4;
constexpr uint32_t DDPF_PALETTEINDEXED8 = 0x20;
constexpr uint32_t DDPF_RGB = 0x40;
constexpr uint32_t DDPF_LUMINANCE = 0x20000;

// caps2.
constexpr uint32_t DDSCAPS2_CUBEMAP = 0x200;
constexpr uint32_t DDSCAPS2_CUBEMAP_ALLFACES = 0xFE00;

// Extended header.
constexpr uint32_t DX10_DIMENSION_1D = 2;
constexpr uint32_t DX10_DIMENSION_2D = 3;
constexpr uint32_t DX10_DIMENSION_3D = 4;
constexpr uint32_t DX10_MISC_TEXTURECUBE = 0x4;

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// The file is little-endian; read field by field so that no unaligned or
// type-punned access is made into the caller's bytes.
uint32_t rd32(const uint8_t* p, size_t off) {
    return uint32_t(p[off]) | uint32_t(p[off + 1]) << 8 | uint32_t(p[off + 2]) << 16 |
           uint32_t(p[off + 3]) << 24;
}

size_t FormatBits(uint32_t fmt);

struct PixelFormat {
    uint32_t flags, fourCC, bits, r, g, b, a;
};

struct FormatChoice {
    TG_FORMAT format;
    TG_SWIZZLE swizzle[4];
};

constexpr TG_SWIZZLE I = TG_IDENTITY;

struct MaskRow {
    uint32_t flag, bits, r, g, b, a;
    FormatChoice choice;
};

const MaskRow MASK_ROWS[] = {
    {DDPF_RGB, 32, 0xff, 0xff00, 0xff0000, 0xff000000, {TG_R8G8B8A8_UNORM, {I, I, I, I}}},
    {DDPF_RGB, 32, 0xff0000, 0xff00, 0xff, 0xff000000, {TG_B8G8R8A8_UNORM, {I, I, I, I}}},
    {DDPF_RGB, 32, 0xff0000, 0xff00, 0xff, 0, {TG_B8G8R8A8_UNORM, {I, I, I, TG_ONE}}},
    {DDPF_RGB, 32, 0x3ff00000, 0xffc00, 0x3ff, 0xc0000000, {TG_A2R10G10B10_UNORM_PACK32, {I, I, I, I}}},
    {DDPF_RGB, 32, 0x3ff, 0xffc00, 0x3ff00000, 0xc0000000, {TG_A2B10G10R10_UNORM_PACK32, {I, I, I, I}}},
    {DDPF_RGB, 32, 0xffff, 0xffff0000, 0, 0, {TG_R16G16_UNORM, {I, I, I, I}}},
    {DDPF_RGB, 32, 0xffffffff, 0, 0, 0, {TG_R32_SFLOAT, {I, I, I, I}}},
    {DDPF_RGB, 24, 0xff0000, 0xff00, 0xff, 0, {TG_R8G8B8_UNORM, {I, I, I, I}}},
    {DDPF_RGB, 16, 0x7c00, 0x3e0, 0x1f, 0x8000, {TG_A1R5G5B5_UNORM_PACK16, {I, I, I, I}}},
    {DDPF_RGB, 16, 0xf800, 0x7e0, 0x1f, 0, {TG_R5G6B5_UNORM_PACK16, {I, I, I, I}}},
    {DDPF_RGB, 16, 0xf00, 0xf0, 0xf, 0xf000, {TG_A4R4G4B4_UNORM_PACK16, {I, I, I, I}}},
    {DDPF_LUMINANCE, 8, 0xff, 0, 0, 0, {TG_R8_UNORM, {TG_RED, TG_RED, TG_RED, TG_ONE}}},
    {DDPF_LUMINANCE, 8, 0xf, 0, 0, 0xf0, {TG_R4G4_UNORM_PACK8, {TG_GREEN, TG_GREEN, TG_GREEN, TG_RED}}},
    {DDPF_LUMINANCE, 16, 0xffff, 0, 0, 0, {TG_R16_UNORM, {I, I, I, I}}},
    {DDPF_LUMINANCE, 16, 0xff, 0, 0, 0xff00, {TG_R8G8_UNORM, {I, I, I, I}}},
};

struct FourCCRow {
    uint32_t code;
    TG_FORMAT format;
};

// Searched in order; the numeric codes are legacy format numbers stored
// directly in the fourCC field.
const FourCCRow FOURCC_ROWS[] = {
    {fourcc('D', 'X', 'T', '1'), TG_BC1_RGBA_UNORM_BLOCK},
    {fourcc('D', 'X', 'T', '3'), TG_BC2_UNORM_BLOCK},
    {fourcc('D', 'X', 'T', '2'), TG_BC2_UNORM_BLOCK},
    {fourcc('D', 'X', 'T', '5'), TG_BC3_UNORM_BLOCK},
    {fourcc('D', 'X', 'T', '4'), TG_BC3_UNORM_BLOCK},
    {fourcc('A', 'T', 'I', '1'), TG_BC4_UNORM_BLOCK},
    {fourcc('B', 'C', '4', 'U'), TG_BC4_UNORM_BLOCK},
    {fourcc('B', 'C', '4', 'S'), TG_BC4_SNORM_BLOCK},
    {fourcc('A', 'T', 'I', '2'), TG_BC5_UNORM_BLOCK},
    {fourcc('B', 'C', '5', 'U'), TG_BC5_UNORM_BLOCK},
    {fourcc('B', 'C', '5', 'S'), TG_BC5_SNORM_BLOCK},
    {fourcc('R', 'G', 'B', 'G'), TG_G8B8G8R8_422_UNORM},
    {fourcc('G', 'R', 'G', 'B'), TG_B8G8R8G8_422_UNORM},
    {36, TG_R16G16B16A16_UNORM},
    {110, TG_R16G16B16A16_SNORM},
    {111, TG_R16_SFLOAT},
    {112, TG_R16G16_SFLOAT},
    {113, TG_R16G16B16A16_SFLOAT},
    {114, TG_R32_SFLOAT},
    {115, TG_R32G32_SFLOAT},
    {116, TG_R32G32B32A32_SFLOAT},
};

// Picks format and swizzle from a classic pixel format. False: not taken.
bool GetDXGIFormat(const PixelFormat& pf, FormatChoice* out) {
    uint32_t kind;
    if (pf.flags & DDPF_RGB) {
        kind = DDPF_RGB;
    } else if (pf.flags & DDPF_PALETTEINDEXED8) {
        return false;
    } else if (pf.flags & DDPF_LUMINANCE) {
        kind = DDPF_LUMINANCE;
    } else if (pf.flags & DDPF_ALPHA) {
        if (pf.bits != 8) return false;
        *out = {TG_R8_UNORM, {TG_ZERO, TG_ZERO, TG_ZERO, TG_RED}};
        return true;
    } else if (pf.flags & DDPF_FOURCC) {
        for (const FourCCRow& row : FOURCC_ROWS) {
            if (row.code == pf.fourCC) {
                *out = {row.format, {I, I, I, I}};
                return true;
            }
        }
        return false;
    } else {
        return false;
    }
    for (const MaskRow& row : MASK_ROWS) {
        if (row.flag == kind && row.bits == pf.bits && row.r == pf.r && row.g == pf.g &&
            row.b == pf.b && row.a == pf.a) {
            *out = row.choice;
            return true;
        }
    }
    return false;
}

// Bytes per 4x4 block for block-compressed formats, 0 for the others.
uint32_t BlockBytes(TG_FORMAT fmt) {
    switch (fmt) {
    case TG_BC1_RGBA_UNORM_BLOCK:
    case TG_BC1_RGBA_SRGB_BLOCK:
    case TG_BC4_UNORM_BLOCK:
    case TG_BC4_SNORM_BLOCK:
        return 8;
    case TG_BC2_UNORM_BLOCK:
    case TG_BC2_SRGB_BLOCK:
    case TG_BC3_UNORM_BLOCK:
    case TG_BC3_SRGB_BLOCK:
    case TG_BC5_UNORM_BLOCK:
    case TG_BC5_SNORM_BLOCK:
    case TG_BC6H_UFLOAT_BLOCK:
    case TG_BC6H_SFLOAT_BLOCK:
    case TG_BC7_UNORM_BLOCK:
    case TG_BC7_SRGB_BLOCK:
        return 16;
    default:
        return 0;
    }
}

// The 4:2:2 formats store two texels in each 32-bit word.
bool IsPacked422(TG_FORMAT fmt) {
    return fmt == TG_G8B8G8R8_422_UNORM || fmt == TG_B8G8R8G8_422_UNORM;
}

// Row bytes and row count of one level. All inputs are at most 2^32 - 1,
// so the products stay far below 2^64.
void GetSurfaceInfo(TG_FORMAT fmt, uint64_t w, uint64_t h, uint64_t* rowBytes, uint64_t* rows) {
    uint64_t block = BlockBytes(fmt);
    if (block) {
        *rowBytes = (w + 3) / 4 * block;
        *rows = (h + 3) / 4;
    } else if (IsPacked422(fmt)) {
        *rowBytes = (w + 1) / 2 * 4;
        *rows = h;
    } else {
        *rowBytes = (w * FormatBits(fmt) + 7) / 8;
        *rows = h;
    }
}

uint32_t half(uint32_t v) { return v > 1 ? v / 2 : 1; }

// Levels of a full mip chain down to 1x1x1: floor(log2(largest)) + 1.
uint32_t MaxMips(uint32_t w, uint32_t h, uint32_t d) {
    uint32_t m = w > h ? w : h;
    if (d > m) m = d;
    uint32_t n = 0;
    for (; m; m >>= 1) n++;
    return n;
}

struct Shape {
    uint32_t w, h, d;
    uint64_t arrays;
    uint32_t mips;
    TG_IMAGE_TYPE type;
    FormatChoice fmt;
    size_t dataOffset;
};

// Lays out the slices of one array item starting at offset 0 of the texel
// data and returns its byte size, or TG_DDS_TRUNCATED as soon as a level
// would pass `avail`. When `slices` is given, it is filled with offsets.
TG_DDS_RESULT FillInitData(const Shape& s, uint64_t avail, uint64_t* itemBytes,
                           TG_TextureSlice* slices, const uint8_t* base) {
    uint64_t pos = 0;
    uint32_t w = s.w, h = s.h, d = s.d;
    for (uint32_t level = 0; level < s.mips; level++) {
        uint64_t rowBytes, rows;
        GetSurfaceInfo(s.fmt.format, w, h, &rowBytes, &rows);
        uint64_t left = avail - pos;
        // Divide instead of multiply: nothing here can wrap.
        if (rows > left / rowBytes) return TG_DDS_TRUNCATED;
        uint64_t plane = rowBytes * rows;
        if (d > left / plane) return TG_DDS_TRUNCATED;
        if (rowBytes > UINT32_MAX) return TG_DDS_BAD_SIZE;
        if (slices) {
            slices[level].row_pitch = uint32_t(rowBytes);
            slices[level].data = base + pos;
        }
        pos += plane * d;
        w = half(w);
        h = half(h);
        d = half(d);
    }
    *itemBytes = pos;
    return TG_DDS_OK;
}

// Format, swizzle and shape from the header: the extended header's format
// and dimension, or the classic pixel format (GetDXGIFormat) with volume
// and cube-map flags.
TG_DDS_RESULT ReadShape(const uint8_t* p, size_t size, Shape* s) {
    uint32_t flags = rd32(p, 8);
    uint32_t height = rd32(p, 12);
    uint32_t width = rd32(p, 16);
    uint32_t depth = rd32(p, 24);
    uint32_t mipCount = rd32(p, 28);
    PixelFormat pf = {rd32(p, 80), rd32(p, 84), rd32(p, 88), rd32(p, 92),
                      rd32(p, 96), rd32(p, 100), rd32(p, 104)};
    uint32_t caps2 = rd32(p, 112);

    s->mips = mipCount ? mipCount : 1;
    s->w = width;
    s->h = height;
    s->d = 1;
    s->arrays = 1;
    s->type = TG_IMAGE_2D;

    if ((pf.flags & DDPF_FOURCC) && pf.fourCC == fourcc('D', 'X', '1', '0')) {
        if (size < DDS_DX10_END) return TG_DDS_TRUNCATED;
        // The format field holds the device's own format number. It stays
        // a plain number until it is known to name a format.
        uint32_t format = rd32(p, 128);
        uint32_t dimension = rd32(p, 132);
        uint32_t misc = rd32(p, 136);
        uint32_t arraySize = rd32(p, 140);
        if (arraySize == 0) return TG_DDS_BAD_ARRAY_SIZE;
        if (FormatBits(format) == 0) return TG_DDS_UNSUPPORTED_FORMAT;
        s->fmt = {TG_FORMAT(format), {I, I, I, I}};
        s->dataOffset = DDS_DX10_END;
        s->arrays = arraySize;
        switch (dimension) {
        case DX10_DIMENSION_1D:
            if ((flags & DDSD_HEIGHT) && height != 1) return TG_DDS_BAD_SIZE;
            s->type = TG_IMAGE_1D;
            s->h = 1;
            break;
        case DX10_DIMENSION_2D:
            if (misc & DX10_MISC_TEXTURECUBE) {
                s->arrays = uint64_t(arraySize) * 6;
                if (s->arrays > UINT32_MAX) return TG_DDS_BAD_ARRAY_SIZE;
            }
            break;
        case DX10_DIMENSION_3D:
            if (!(flags & DDSD_DEPTH)) return TG_DDS_BAD_DIMENSION;
            if (arraySize != 1) return TG_DDS_BAD_ARRAY_SIZE;
            s->type = TG_IMAGE_3D;
            s->d = depth;
            break;
        default:
            return TG_DDS_BAD_DIMENSION;
        }
    } else {
        if (!GetDXGIFormat(pf, &s->fmt)) return TG_DDS_UNSUPPORTED_FORMAT;
        s->dataOffset = DDS_HEADER_END;
        if (flags & DDSD_DEPTH) {
            s->type = TG_IMAGE_3D;
            s->d = depth;
        } else if (caps2 & DDSCAPS2_CUBEMAP) {
            if ((caps2 & DDSCAPS2_CUBEMAP_ALLFACES) != DDSCAPS2_CUBEMAP_ALLFACES)
                return TG_DDS_INCOMPLETE_CUBE;
            s->arrays = 6;
        }
    }

    if (s->w == 0 || s->h == 0 || s->d == 0) return TG_DDS_BAD_SIZE;
    if (s->mips > MaxMips(s->w, s->h, s->d)) return TG_DDS_TOO_MANY_MIPS;
    return TG_DDS_OK;
}

// The driver: from a header that passed the basic checks (magic and the
// two structure sizes) to the finished record. Format and shape, then the
// slices of every array item, each item laid out like the first.
TG_DDS_RESULT CreateTextureFromDDS(const uint8_t* p, size_t ddsDataSize, TG_TextureData** out) {
    Shape s;
    TG_DDS_RESULT r = ReadShape(p, ddsDataSize, &s);
    if (r != TG_DDS_OK) return r;
    const TG_FORMAT format = s.fmt.format;
    TG_ASSERT(BitsPerPixel(format) != 0);

    // Every array item has the same layout; each holds at least one byte
    // per level, so a valid file bounds arrays * mips by its own size and
    // the record below is never larger than the file many times over.
    uint64_t avail = ddsDataSize - s.dataOffset;
    uint64_t itemBytes = 0;
    r = FillInitData(s, avail, &itemBytes, nullptr, nullptr);
    if (r != TG_DDS_OK) return r;
    if (s.arrays > avail / itemBytes) return TG_DDS_TRUNCATED;

    uint64_t nslices = s.arrays * s.mips;
    if (nslices > (SIZE_MAX - sizeof(TG_TextureData)) / sizeof(TG_TextureSlice)) return TG_DDS_OUT_OF_MEMORY;
    size_t bytes = sizeof(TG_TextureData) + size_t(nslices) * sizeof(TG_TextureSlice);
    TG_TextureData* tex = static_cast<TG_TextureData*>(malloc(bytes));
    if (!tex) return TG_DDS_OUT_OF_MEMORY;

    const uint8_t* base = p + s.dataOffset;
    for (uint64_t item = 0; item < s.arrays; item++) {
        uint64_t ignored;
        FillInitData(s, itemBytes, &ignored, &tex->data[item * s.mips], base + item * itemBytes);
    }

    tex->w = s.w;
    tex->h = s.h;
    tex->d = s.d;
    tex->arrays = uint32_t(s.arrays);
    tex->mips = s.mips;
    tex->type = s.type;
    tex->format = format;
    memcpy(tex->swizzle, s.fmt.swizzle, sizeof tex->swizzle);
    *out = tex;
    return TG_DDS_OK;
}

// Switches on the number, not the enumeration: a number read from a file
// need not name any format.
size_t FormatBits(uint32_t fmt) {
    switch (fmt) {
    case TG_BC1_RGBA_UNORM_BLOCK:
    case TG_BC1_RGBA_SRGB_BLOCK:
    case TG_BC4_UNORM_BLOCK:
    case TG_BC4_SNORM_BLOCK:
        return 4;
    case TG_R4G4_UNORM_PACK8:
    case TG_R8_UNORM:
    case TG_R8_SNORM:
    case TG_R8_UINT:
    case TG_R8_SINT:
    case TG_BC2_UNORM_BLOCK:
    case TG_BC2_SRGB_BLOCK:
    case TG_BC3_UNORM_BLOCK:
    case TG_BC3_SRGB_BLOCK:
    case TG_BC5_UNORM_BLOCK:
    case TG_BC5_SNORM_BLOCK:
    case TG_BC6H_UFLOAT_BLOCK:
    case TG_BC6H_SFLOAT_BLOCK:
    case TG_BC7_UNORM_BLOCK:
    case TG_BC7_SRGB_BLOCK:
        return 8;
    case TG_R5G6B5_UNORM_PACK16:
    case TG_B5G6R5_UNORM_PACK16:
    case TG_R5G5B5A1_UNORM_PACK16:
    case TG_B5G5R5A1_UNORM_PACK16:
    case TG_A1R5G5B5_UNORM_PACK16:
    case TG_R8G8_UNORM:
    case TG_R8G8_SNORM:
    case TG_R8G8_UINT:
    case TG_R8G8_SINT:
    case TG_R16_UNORM:
    case TG_R16_SNORM:
    case TG_R16_UINT:
    case TG_R16_SINT:
    case TG_R16_SFLOAT:
    case TG_D16_UNORM:
    case TG_A4R4G4B4_UNORM_PACK16:
    case TG_A4B4G4R4_UNORM_PACK16:
        return 16;
    case TG_R8G8B8_UNORM:
        return 24;
    case TG_R8G8B8A8_UNORM:
    case TG_R8G8B8A8_SNORM:
    case TG_R8G8B8A8_UINT:
    case TG_R8G8B8A8_SINT:
    case TG_R8G8B8A8_SRGB:
    case TG_B8G8R8A8_UNORM:
    case TG_B8G8R8A8_SRGB:
    case TG_A2R10G10B10_UNORM_PACK32:
    case TG_A2R10G10B10_UINT_PACK32:
    case TG_A2B10G10R10_UNORM_PACK32:
    case TG_A2B10G10R10_UINT_PACK32:
    case TG_R16G16_UNORM:
    case TG_R16G16_SNORM:
    case TG_R16G16_UINT:
    case TG_R16G16_SINT:
    case TG_R16G16_SFLOAT:
    case TG_R32_UINT:
    case TG_R32_SINT:
    case TG_R32_SFLOAT:
    case TG_B10G11R11_UFLOAT_PACK32:
    case TG_E5B9G9R9_UFLOAT_PACK32:
    case TG_D32_SFLOAT:
    case TG_D24_UNORM_S8_UINT:
    case TG_G8B8G8R8_422_UNORM:
    case TG_B8G8R8G8_422_UNORM:
        return 32;
    case TG_R16G16B16A16_UNORM:
    case TG_R16G16B16A16_SNORM:
    case TG_R16G16B16A16_UINT:
    case TG_R16G16B16A16_SINT:
    case TG_R16G16B16A16_SFLOAT:
    case TG_R32G32_UINT:
    case TG_R32G32_SINT:
    case TG_R32G32_SFLOAT:
    case TG_D32_SFLOAT_S8_UINT:
        return 64;
    case TG_R32G32B32_UINT:
    case TG_R32G32B32_SINT:
    case TG_R32G32B32_SFLOAT:
        return 96;
    case TG_R32G32B32A32_UINT:
    case TG_R32G32B32A32_SINT:
    case TG_R32G32B32A32_SFLOAT:
        return 128;
    default:
        return 0;
    }
}

}  // namespace

extern "C" {

SNAKE_API size_t BitsPerPixel(TG_FORMAT fmt) { return FormatBits(uint32_t(fmt)); }

SNAKE_API const char* dds_result_text(TG_DDS_RESULT r) {
    switch (r) {
    case TG_DDS_OK: return "ok";
    case TG_DDS_NULL_DATA: return "no data";
    case TG_DDS_TRUNCATED: return "truncated file";
    case TG_DDS_BAD_MAGIC: return "bad magic";
    case TG_DDS_BAD_HEADER_SIZE: return "bad header size";
    case TG_DDS_BAD_PIXEL_FORMAT_SIZE: return "bad pixel format size";
    case TG_DDS_UNSUPPORTED_FORMAT: return "unsupported pixel format";
    case TG_DDS_INCOMPLETE_CUBE: return "incomplete cube map";
    case TG_DDS_BAD_DIMENSION: return "unsupported resource dimension";
    case TG_DDS_BAD_ARRAY_SIZE: return "bad array size";
    case TG_DDS_BAD_SIZE: return "bad image size";
    case TG_DDS_TOO_MANY_MIPS: return "too many mip levels";
    case TG_DDS_OUT_OF_MEMORY: return "out of memory";
    }
    return "unknown error";
}

// decode_dds without the exit.
SNAKE_API TG_DDS_RESULT dds_try_decode(const void* ddsData, size_t ddsDataSize, TG_TextureData** out) {
    *out = nullptr;
    if (!ddsData) return TG_DDS_NULL_DATA;
    const uint8_t* p = static_cast<const uint8_t*>(ddsData);
    if (ddsDataSize < DDS_HEADER_END) return TG_DDS_TRUNCATED;
    if (rd32(p, 0) != DDS_MAGIC) return TG_DDS_BAD_MAGIC;
    if (rd32(p, 4) != 124) return TG_DDS_BAD_HEADER_SIZE;
    if (rd32(p, 76) != 32) return TG_DDS_BAD_PIXEL_FORMAT_SIZE;
    return CreateTextureFromDDS(p, ddsDataSize, out);
}

SNAKE_API TG_TextureData* decode_dds(const void* ddsData, size_t ddsDataSize) {
    TG_TextureData* tex;
    TG_DDS_RESULT r = dds_try_decode(ddsData, ddsDataSize, &tex);
    if (r != TG_DDS_OK) {
        fprintf(stderr, "dds: %s\n", dds_result_text(r));
        exit(1);
    }
    return tex;
}

}  // extern "C"
