// DDS decoding: headers built in code for the format tables, shapes and
// rejections; files written by independent encoders for real-world layouts.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tessel_image.h"

namespace {

// These are bits of the pixel format flag word at offset 80. They may be combined, and several
// cases below set two of them to check which one the decoder obeys.
constexpr uint32_t FOURCC = 0x4, RGB = 0x40, PAL8 = 0x20, LUM = 0x20000, ALPHA = 0x2;
// This bit belongs to the header flag word at offset 8, not to the pixel format flags. Without it
// the depth field is ignored.
constexpr uint32_t VOLUME = 0x800000;

// Packs the first character into the lowest byte, so that put32 writes the four in reading order:
// cc("DXT1") is 0x31545844. The array type accepts only literals of four characters plus the
// terminator, and the uint8_t casts keep a negative char from spreading its sign into the higher
// bytes.
constexpr uint32_t cc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Written at offsets 128 to 143 when Header::dx10 is set. The format is a TG_FORMAT number taken
// as it is, and arraySize counts whole cubes, not faces, when misc has bit 0x4.
struct Dx10 {
    uint32_t format, dimension, misc, arraySize;
};

// The defaults describe a valid 4x4 BGRA image of 32 bits and one level, which needs 64 payload
// bytes. Each test changes just the fields it is about, so a new default here shifts the meaning
// of many tests.
struct Header {
    uint32_t w = 4, h = 4, depth = 0, mips = 1, flags = 0x1007;
    uint32_t pfFlags = RGB, fourCC = 0, bits = 32;
    uint32_t r = 0xff0000, g = 0xff00, b = 0xff, a = 0xff000000;
    uint32_t caps2 = 0;
    bool dx10 = false;
    Dx10 ext{};
};

// Stores little-endian whatever the host's byte order. There is no bounds check: off + 4 must not
// pass the end of v.
void put32(std::vector<uint8_t>& v, size_t off, uint32_t x) {
    for (int i = 0; i < 4; i++) v[off + i] = uint8_t(x >> (8 * i));
}

// A file with the given header followed by `payload` texel bytes, each byte
// set to its offset so that slices can be told apart.
std::vector<uint8_t> make(const Header& hd, size_t payload) {
    // The extended header adds 20 bytes, of which make fills the first 16; the last word stays
    // zero.
    size_t head = hd.dx10 ? 148 : 128;
    std::vector<uint8_t> f(head + payload);
    // Only the low byte of the offset is kept, so the pattern repeats every 256 bytes.
    for (size_t i = head; i < f.size(); i++) f[i] = uint8_t(i);
    memcpy(f.data(), "DDS ", 4);
    // The size of the header without its magic; the 32 at offset 76 is likewise the size of the
    // pixel format block. The decoder refuses other values, as the death test shows with 123 and
    // 31.
    put32(f, 4, 124);
    put32(f, 8, hd.flags);
    put32(f, 12, hd.h);
    put32(f, 16, hd.w);
    // The pitch field at offset 20 is left at zero, so the row pitches the tests expect can only
    // come from the format and the width.
    put32(f, 24, hd.depth);
    put32(f, 28, hd.mips);
    put32(f, 76, 32);
    // With dx10 set, the flags and the four-character code are overridden here, whatever pfFlags
    // and fourCC hold. The bit count and masks are still written from the header's fields.
    put32(f, 80, hd.dx10 ? FOURCC : hd.pfFlags);
    put32(f, 84, hd.dx10 ? cc("DX10") : hd.fourCC);
    put32(f, 88, hd.bits);
    put32(f, 92, hd.r);
    put32(f, 96, hd.g);
    put32(f, 100, hd.b);
    put32(f, 104, hd.a);
    put32(f, 112, hd.caps2);
    if (hd.dx10) {
        put32(f, 128, hd.ext.format);
        put32(f, 132, hd.ext.dimension);
        put32(f, 136, hd.ext.misc);
        put32(f, 140, hd.ext.arraySize);
    }
    return f;
}

// The decoder's record is released with free(), not delete. Its slices point into the file bytes,
// so freeing the record leaves those alone, and the slices are good only while the file's vector
// lives.
struct Freer {
    void operator()(TG_TextureData* t) const { free(t); }
};
using Tex = std::unique_ptr<TG_TextureData, Freer>;

// For files that must be accepted: decode_dds ends the process on a refusal, which would stop the
// whole test program. Expected refusals go through try_decode.
Tex decode(const std::vector<uint8_t>& f) { return Tex(decode_dds(f.data(), f.size())); }

// The size is passed apart from the vector so that a test can cut the file short without
// rebuilding it. It must not exceed f.size().
TG_DDS_RESULT try_decode(const std::vector<uint8_t>& f, size_t size) {
    TG_TextureData* t = nullptr;
    TG_DDS_RESULT r = dds_try_decode(f.data(), size, &t);
    // Checked on every call: a record is handed out exactly when the result is TG_DDS_OK. The free
    // below then covers both outcomes, since freeing null does nothing.
    EXPECT_EQ(r == TG_DDS_OK, t != nullptr);
    free(t);
    return r;
}
TG_DDS_RESULT try_decode(const std::vector<uint8_t>& f) { return try_decode(f, f.size()); }

// The subtraction has a meaning only if the slice points into f. The tests thus also rely on the
// decoder referring to the caller's bytes instead of copying them.
size_t offset_of(const std::vector<uint8_t>& f, const TG_TextureSlice& s) {
    return size_t(static_cast<const uint8_t*>(s.data) - f.data());
}

void expect_swizzle(const TG_TextureData& t, TG_SWIZZLE r, TG_SWIZZLE g, TG_SWIZZLE b, TG_SWIZZLE a) {
    EXPECT_EQ(t.swizzle[0], r);
    EXPECT_EQ(t.swizzle[1], g);
    EXPECT_EQ(t.swizzle[2], b);
    EXPECT_EQ(t.swizzle[3], a);
}

constexpr TG_SWIZZLE I = TG_IDENTITY;

// ---------------------------------------------------------------------------
// Format selection

struct FormatCase {
    const char* name;
    // Copied unchanged into the header. The rows chosen by fourCC leave the bit count and the
    // masks at zero, because the code alone must be enough to pick the format.
    uint32_t pfFlags, fourCC, bits, r, g, b, a;
    TG_FORMAT format;
    TG_SWIZZLE sw[4];
    uint32_t pitch;  // row bytes of a 4-texel-wide level 0
    // Block formats have one row here, because four texel rows make one row of blocks. Pitch times
    // rows is the whole payload: 8 * 1 bytes for DXT1, 16 * 4 for rgba8.
    uint32_t rows;   // rows of a 4-texel-high level 0
};

// Codes written with cc() are characters, while 36 and 110 to 116 are plain numbers stored in the
// same field. In a4l4 the luminance sits in the low four bits, which TG_R4G4_UNORM_PACK8 calls
// green, so the colour channels read green and alpha reads red.
const FormatCase FORMATS[] = {
    {"rgba8", RGB, 0, 32, 0xff, 0xff00, 0xff0000, 0xff000000, TG_R8G8B8A8_UNORM, {I, I, I, I}, 16, 4},
    {"bgra8", RGB | 0x1, 0, 32, 0xff0000, 0xff00, 0xff, 0xff000000, TG_B8G8R8A8_UNORM, {I, I, I, I}, 16, 4},
    {"bgrx8", RGB, 0, 32, 0xff0000, 0xff00, 0xff, 0, TG_B8G8R8A8_UNORM, {I, I, I, TG_ONE}, 16, 4},
    {"a2r10g10b10", RGB, 0, 32, 0x3ff00000, 0xffc00, 0x3ff, 0xc0000000, TG_A2R10G10B10_UNORM_PACK32, {I, I, I, I}, 16, 4},
    {"a2b10g10r10", RGB, 0, 32, 0x3ff, 0xffc00, 0x3ff00000, 0xc0000000, TG_A2B10G10R10_UNORM_PACK32, {I, I, I, I}, 16, 4},
    {"rg16", RGB, 0, 32, 0xffff, 0xffff0000, 0, 0, TG_R16G16_UNORM, {I, I, I, I}, 16, 4},
    {"r32f", RGB, 0, 32, 0xffffffff, 0, 0, 0, TG_R32_SFLOAT, {I, I, I, I}, 16, 4},
    {"rgb8", RGB, 0, 24, 0xff0000, 0xff00, 0xff, 0, TG_R8G8B8_UNORM, {I, I, I, I}, 12, 4},
    {"a1r5g5b5", RGB, 0, 16, 0x7c00, 0x3e0, 0x1f, 0x8000, TG_A1R5G5B5_UNORM_PACK16, {I, I, I, I}, 8, 4},
    {"r5g6b5", RGB, 0, 16, 0xf800, 0x7e0, 0x1f, 0, TG_R5G6B5_UNORM_PACK16, {I, I, I, I}, 8, 4},
    {"a4r4g4b4", RGB, 0, 16, 0xf00, 0xf0, 0xf, 0xf000, TG_A4R4G4B4_UNORM_PACK16, {I, I, I, I}, 8, 4},
    {"l8", LUM, 0, 8, 0xff, 0, 0, 0, TG_R8_UNORM, {TG_RED, TG_RED, TG_RED, TG_ONE}, 4, 4},
    {"a4l4", LUM, 0, 8, 0xf, 0, 0, 0xf0, TG_R4G4_UNORM_PACK8, {TG_GREEN, TG_GREEN, TG_GREEN, TG_RED}, 4, 4},
    {"l16", LUM, 0, 16, 0xffff, 0, 0, 0, TG_R16_UNORM, {I, I, I, I}, 8, 4},
    {"a8l8", LUM | 0x1, 0, 16, 0xff, 0, 0, 0xff00, TG_R8G8_UNORM, {I, I, I, I}, 8, 4},
    {"a8 any masks", ALPHA, 0, 8, 0x12, 0x34, 0x56, 0x78, TG_R8_UNORM, {TG_ZERO, TG_ZERO, TG_ZERO, TG_RED}, 4, 4},
    // RGB wins over the flags tested after it.
    {"rgb before fourcc", RGB | FOURCC, cc("DXT1"), 32, 0xff0000, 0xff00, 0xff, 0xff000000, TG_B8G8R8A8_UNORM, {I, I, I, I}, 16, 4},
    {"DXT1", FOURCC, cc("DXT1"), 0, 0, 0, 0, 0, TG_BC1_RGBA_UNORM_BLOCK, {I, I, I, I}, 8, 1},
    {"DXT2", FOURCC, cc("DXT2"), 0, 0, 0, 0, 0, TG_BC2_UNORM_BLOCK, {I, I, I, I}, 16, 1},
    {"DXT3", FOURCC, cc("DXT3"), 0, 0, 0, 0, 0, TG_BC2_UNORM_BLOCK, {I, I, I, I}, 16, 1},
    {"DXT4", FOURCC, cc("DXT4"), 0, 0, 0, 0, 0, TG_BC3_UNORM_BLOCK, {I, I, I, I}, 16, 1},
    {"DXT5", FOURCC, cc("DXT5"), 0, 0, 0, 0, 0, TG_BC3_UNORM_BLOCK, {I, I, I, I}, 16, 1},
    {"ATI1", FOURCC, cc("ATI1"), 0, 0, 0, 0, 0, TG_BC4_UNORM_BLOCK, {I, I, I, I}, 8, 1},
    {"BC4U", FOURCC, cc("BC4U"), 0, 0, 0, 0, 0, TG_BC4_UNORM_BLOCK, {I, I, I, I}, 8, 1},
    {"BC4S", FOURCC, cc("BC4S"), 0, 0, 0, 0, 0, TG_BC4_SNORM_BLOCK, {I, I, I, I}, 8, 1},
    {"ATI2", FOURCC, cc("ATI2"), 0, 0, 0, 0, 0, TG_BC5_UNORM_BLOCK, {I, I, I, I}, 16, 1},
    {"BC5U", FOURCC, cc("BC5U"), 0, 0, 0, 0, 0, TG_BC5_UNORM_BLOCK, {I, I, I, I}, 16, 1},
    {"BC5S", FOURCC, cc("BC5S"), 0, 0, 0, 0, 0, TG_BC5_SNORM_BLOCK, {I, I, I, I}, 16, 1},
    // Two texels share each 32-bit word.
    {"RGBG", FOURCC, cc("RGBG"), 0, 0, 0, 0, 0, TG_G8B8G8R8_422_UNORM, {I, I, I, I}, 8, 4},
    {"GRGB", FOURCC, cc("GRGB"), 0, 0, 0, 0, 0, TG_B8G8R8G8_422_UNORM, {I, I, I, I}, 8, 4},
    {"36", FOURCC, 36, 0, 0, 0, 0, 0, TG_R16G16B16A16_UNORM, {I, I, I, I}, 32, 4},
    {"110", FOURCC, 110, 0, 0, 0, 0, 0, TG_R16G16B16A16_SNORM, {I, I, I, I}, 32, 4},
    {"111", FOURCC, 111, 0, 0, 0, 0, 0, TG_R16_SFLOAT, {I, I, I, I}, 8, 4},
    {"112", FOURCC, 112, 0, 0, 0, 0, 0, TG_R16G16_SFLOAT, {I, I, I, I}, 16, 4},
    {"113", FOURCC, 113, 0, 0, 0, 0, 0, TG_R16G16B16A16_SFLOAT, {I, I, I, I}, 32, 4},
    {"114", FOURCC, 114, 0, 0, 0, 0, 0, TG_R32_SFLOAT, {I, I, I, I}, 16, 4},
    {"115", FOURCC, 115, 0, 0, 0, 0, 0, TG_R32G32_SFLOAT, {I, I, I, I}, 32, 4},
    {"116", FOURCC, 116, 0, 0, 0, 0, 0, TG_R32G32B32A32_SFLOAT, {I, I, I, I}, 64, 4},
};

TEST(DdsFormat, TableOfPixelFormats) {
    for (const FormatCase& c : FORMATS) {
        SCOPED_TRACE(c.name);
        Header hd;
        hd.pfFlags = c.pfFlags;
        hd.fourCC = c.fourCC;
        hd.bits = c.bits;
        hd.r = c.r, hd.g = c.g, hd.b = c.b, hd.a = c.a;
        std::vector<uint8_t> f = make(hd, size_t(c.pitch) * c.rows);
        Tex t = decode(f);
        EXPECT_EQ(t->format, c.format);
        expect_swizzle(*t, c.sw[0], c.sw[1], c.sw[2], c.sw[3]);
        // Zero is the answer for formats without a known size, so a format the decoder can pick
        // must also have an entry in BitsPerPixel.
        EXPECT_NE(BitsPerPixel(t->format), 0u);
        // Stops the test here on a wrong level count, before the slices are read.
        ASSERT_EQ(t->mips, 1u);
        EXPECT_EQ(t->data[0].row_pitch, c.pitch);
        EXPECT_EQ(offset_of(f, t->data[0]), 128u);
        // The level fills the file exactly: one byte less is refused.
        EXPECT_EQ(try_decode(f, f.size() - 1), TG_DDS_TRUNCATED);
    }
}

// Mostly near misses of accepted formats: swapped masks, an alpha mask at 24 bits, or a bit count
// that the flag does not support. The second palette row also shows that a valid DXT1 code does
// not rescue a palette file.
TEST(DdsFormat, UnmatchedPixelFormatsAreRefused) {
    struct Bad {
        const char* name;
        uint32_t pfFlags, fourCC, bits, r, g, b, a;
    } cases[] = {
        {"palette", PAL8, 0, 8, 0, 0, 0, 0},
        {"palette before fourcc", PAL8 | FOURCC, cc("DXT1"), 8, 0, 0, 0, 0},
        {"no flags", 0, 0, 32, 0xff0000, 0xff00, 0xff, 0xff000000},
        {"rgb 32 odd masks", RGB, 0, 32, 0xff00, 0xff0000, 0xff, 0xff000000},
        {"rgb 24 with alpha mask", RGB, 0, 24, 0xff0000, 0xff00, 0xff, 0xff},
        {"rgb 8 bits", RGB, 0, 8, 0xe0, 0x1c, 0x3, 0},
        {"luminance 32", LUM, 0, 32, 0xffffffff, 0, 0, 0},
        {"alpha 16", ALPHA, 0, 16, 0, 0, 0, 0xffff},
        {"unknown fourcc", FOURCC, cc("DXT6"), 0, 0, 0, 0, 0},
        {"fourcc 117", FOURCC, 117, 0, 0, 0, 0, 0},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        Header hd;
        hd.pfFlags = c.pfFlags;
        hd.fourCC = c.fourCC;
        hd.bits = c.bits;
        hd.r = c.r, hd.g = c.g, hd.b = c.b, hd.a = c.a;
        // The payload is far more than a 4x4 image needs, 64 bytes at 32 bits, so a short file
        // cannot be the cause of the refusal.
        EXPECT_EQ(try_decode(make(hd, 4096)), TG_DDS_UNSUPPORTED_FORMAT);
    }
}

// Block formats count the average per texel: a BC1 block has 8 bytes for 16 texels, hence 4 bits.
// Zero marks a format without a size, and the extended header test below expects such a format to
// be refused as unsupported.
TEST(DdsFormat, BitsPerPixelOfSelectedFormats) {
    struct {
        TG_FORMAT f;
        size_t bits;
    } cases[] = {
        {TG_BC1_RGBA_SRGB_BLOCK, 4}, {TG_BC7_SRGB_BLOCK, 8},    {TG_R4G4_UNORM_PACK8, 8},
        {TG_D16_UNORM, 16},          {TG_R8G8B8_UNORM, 24},      {TG_E5B9G9R9_UFLOAT_PACK32, 32},
        {TG_D32_SFLOAT_S8_UINT, 64}, {TG_R32G32B32_SFLOAT, 96},  {TG_R32G32B32A32_UINT, 128},
        {TG_UNDEFINED, 0},           {TG_B8G8R8_UNORM, 0},       {TG_BC1_RGB_UNORM_BLOCK, 0},
        {TG_ASTC_4x4_UNORM_BLOCK, 0}, {TG_A4B4G4R4_UNORM_PACK16, 16},
    };
    for (auto& c : cases) EXPECT_EQ(BitsPerPixel(c.f), c.bits) << c.f;
}

// ---------------------------------------------------------------------------
// Shapes

TEST(DdsShape, Bgra64x64OneLevel) {
    Header hd;
    hd.w = hd.h = 64;
    std::vector<uint8_t> f = make(hd, 64 * 64 * 4);
    Tex t = decode(f);
    EXPECT_EQ(t->w, 64u);
    EXPECT_EQ(t->h, 64u);
    EXPECT_EQ(t->d, 1u);
    EXPECT_EQ(t->arrays, 1u);
    EXPECT_EQ(t->mips, 1u);
    EXPECT_EQ(t->type, TG_IMAGE_2D);
    EXPECT_EQ(t->data[0].row_pitch, 256u);
    EXPECT_EQ(offset_of(f, t->data[0]), 128u);
}

TEST(DdsShape, MipCounts) {
    Header hd;
    hd.w = hd.h = 64;
    hd.mips = 0;  // read as one level
    // The payload holds exactly one level, so reading zero as a full chain would fail as
    // truncated.
    EXPECT_EQ(decode(make(hd, 64 * 64 * 4))->mips, 1u);

    hd.mips = 7;
    // The seven levels have 4096 + 1024 + 256 + 64 + 16 + 4 + 1 = 5461 texels, or 21844 bytes.
    size_t total = 0;
    for (uint32_t s = 64; s; s /= 2) total += size_t(s) * s * 4;
    std::vector<uint8_t> f = make(hd, total);
    Tex t = decode(f);
    ASSERT_EQ(t->mips, 7u);
    // Levels lie back to back with no padding: level 0 at 128, level 1 at 128 + 16384 = 16512, and
    // so on.
    size_t off = 128;
    for (uint32_t i = 0, s = 64; i < 7; i++, s /= 2) {
        EXPECT_EQ(t->data[i].row_pitch, s * 4) << i;
        EXPECT_EQ(offset_of(f, t->data[i]), off) << i;
        off += size_t(s) * s * 4;
    }

    // 64x64 has at most 7 levels; an 8th would be 1x1 again.
    hd.mips = 8;
    // The 64 spare bytes leave room for an eighth level, so the refusal is due to the count and
    // not to the file's length.
    EXPECT_EQ(try_decode(make(hd, total + 64)), TG_DDS_TOO_MANY_MIPS);
    // Non-square: the larger side counts (64x2 -> 7 levels).
    hd.h = 2;
    hd.mips = 7;
    // The short side stays at 1 once it gets there: 64x2, 32x1, 16x1 and on to 1x1 take 764 bytes,
    // well within the payload.
    EXPECT_EQ(try_decode(make(hd, 4096)), TG_DDS_OK);
}

TEST(DdsShape, Dxt1SixBySixPitches) {
    Header hd;
    hd.w = hd.h = 6;
    hd.mips = 3;
    hd.pfFlags = FOURCC;
    hd.fourCC = cc("DXT1");
    // A partly covered block still takes its full 8 bytes. Level 0 needs (6 + 3) / 4 = 2 blocks
    // each way, 32 bytes; the 3x3 and 1x1 levels need one block each.
    std::vector<uint8_t> f = make(hd, 32 + 8 + 8);
    Tex t = decode(f);
    EXPECT_EQ(t->data[0].row_pitch, 16u);  // two blocks across
    EXPECT_EQ(offset_of(f, t->data[1]), 128u + 32);  // two block rows
    EXPECT_EQ(t->data[1].row_pitch, 8u);  // 3x3: one block
    EXPECT_EQ(offset_of(f, t->data[2]), 128u + 40);
    EXPECT_EQ(t->data[2].row_pitch, 8u);
}

TEST(DdsShape, TwentyFourBitPitchIsNotPadded) {
    Header hd;
    hd.w = 5;
    hd.h = 3;
    hd.bits = 24;
    // The default alpha mask must go, since a 24-bit format with an alpha mask is refused.
    hd.a = 0;
    // Each row is 5 * 3 = 15 bytes. Rows rounded up to a multiple of four would take 16 and make
    // this payload too short.
    std::vector<uint8_t> f = make(hd, 15 * 3);
    Tex t = decode(f);
    EXPECT_EQ(t->format, TG_R8G8B8_UNORM);
    EXPECT_EQ(t->data[0].row_pitch, 15u);
}

TEST(DdsShape, Volume) {
    Header hd;
    hd.w = 8;
    hd.h = 4;
    hd.depth = 4;
    hd.mips = 4;
    hd.flags |= VOLUME;
    hd.caps2 = 0xfe00;  // the volume flag wins over cube bits
    // Levels 8x4x4, 4x2x2, 2x1x1, 1x1x1.
    size_t sizes[] = {8 * 4 * 4 * 4, 4 * 2 * 2 * 4, 2 * 1 * 1 * 4, 4};
    // Depth halves with the other sides and stops at 1, which gives 512 + 64 + 8 + 4 = 588 bytes.
    std::vector<uint8_t> f = make(hd, sizes[0] + sizes[1] + sizes[2] + sizes[3]);
    Tex t = decode(f);
    EXPECT_EQ(t->type, TG_IMAGE_3D);
    EXPECT_EQ(t->d, 4u);
    EXPECT_EQ(t->arrays, 1u);
    size_t off = 128;
    // A volume has one slice record per level, covering all its depth layers, so level 1 starts at
    // 128 + 512 = 640.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(offset_of(f, t->data[i]), off) << i;
        off += sizes[i];
    }
    EXPECT_EQ(try_decode(f, f.size() - 1), TG_DDS_TRUNCATED);
}

TEST(DdsShape, DepthIgnoredWithoutVolumeFlag) {
    Header hd;
    hd.depth = 9;
    // The file is a temporary that is gone after this line, so the slice pointers in the record
    // must not be followed. The checks below read only values held in the record itself.
    Tex t = decode(make(hd, 64));
    EXPECT_EQ(t->d, 1u);
    EXPECT_EQ(t->type, TG_IMAGE_2D);
}

TEST(DdsShape, CubeFaceByFace) {
    Header hd;
    hd.w = hd.h = 4;
    hd.mips = 3;
    // Bit 0x200 marks a cube and 0x400 to 0x8000 are its six faces; 0xfe00 covers all seven.
    hd.caps2 = 0x200 | 0xfe00;
    // The levels of one face, 4x4, 2x2 and 1x1, have 21 texels, or 84 bytes.
    const size_t face = (16 + 4 + 1) * 4;
    std::vector<uint8_t> f = make(hd, 6 * face);
    Tex t = decode(f);
    EXPECT_EQ(t->arrays, 6u);
    EXPECT_EQ(t->type, TG_IMAGE_2D);
    EXPECT_EQ(t->d, 1u);
    // All levels of a face come before the next face, in the file and in the record alike. Face 2,
    // level 1 is entry 2 * 3 + 1 = 7, at 128 + 168 + 64 = 360.
    for (size_t a = 0; a < 6; a++) {
        EXPECT_EQ(offset_of(f, t->data[a * 3 + 0]), 128 + a * face);
        EXPECT_EQ(offset_of(f, t->data[a * 3 + 1]), 128 + a * face + 64);
        EXPECT_EQ(offset_of(f, t->data[a * 3 + 2]), 128 + a * face + 80);
    }
    EXPECT_EQ(try_decode(f, f.size() - 1), TG_DDS_TRUNCATED);
}

TEST(DdsShape, IncompleteCubeRefused) {
    // Clears one face bit per round and keeps the cube bit. The payload has room for all six
    // faces, so only the missing bit can cause the refusal.
    for (uint32_t missing = 0x400; missing <= 0x8000; missing <<= 1) {
        Header hd;
        hd.caps2 = (0x200 | 0xfe00) & ~missing;
        EXPECT_EQ(try_decode(make(hd, 6 * 64)), TG_DDS_INCOMPLETE_CUBE) << std::hex << missing;
    }
}

// Headers whose sizes would wrap 32- or 64-bit arithmetic, or ask for an
// enormous record, are refused without touching memory past the file.
TEST(DdsShape, HugeSizesAreRefusedNotWrapped) {
    struct Case {
        const char* name;
        Header hd;
        TG_DDS_RESULT want;
    };
    Header max32;
    max32.w = max32.h = 0xffffffff;
    // A side of 2^32 - 1 has exactly 32 levels, so this header passes the level check and reaches
    // the size arithmetic. With 33 levels, the same sides must be refused for the count instead.
    max32.mips = 32;
    Header maxVol = max32;
    maxVol.flags |= VOLUME;
    maxVol.depth = 0xffffffff;
    maxVol.bits = 32;
    Header maxBc = max32;
    maxBc.pfFlags = FOURCC;
    // Rounding up to whole blocks is the risk here: 0xffffffff + 3 in 32 bits wraps to 2, which
    // would give no blocks at all and a size that fits the file.
    maxBc.fourCC = cc("DXT5");
    Header wideRow;  // 2^30 texels x 16 bytes wraps 32 bits per row
    wideRow.pfFlags = FOURCC;
    wideRow.fourCC = 116;
    // The row takes 2^34 bytes, whose low 32 bits are zero, so a wrapped pitch would make this
    // small file look long enough.
    wideRow.w = 1u << 30;
    wideRow.h = 1;
    Header zero;
    zero.w = 0;
    Header tooManyMips = max32;
    tooManyMips.mips = 33;
    Header cubeArray;
    cubeArray.dx10 = true;
    // With the cube bit set the count is multiplied by six, and (2^32 - 1) * 6 does not fit in 32
    // bits. The expected result blames the array size, although the file is too short as well.
    cubeArray.ext = {TG_R8_UNORM, 3, 0x4, 0xffffffff};
    Header manyLayers;
    manyLayers.dx10 = true;
    manyLayers.w = manyLayers.h = 1;
    // Unlike the cube array, this count still fits in 32 bits, so the refusal comes from comparing
    // the bytes needed with the file's length.
    manyLayers.ext = {TG_R8_UNORM, 3, 0, 0xffffffff};
    Case cases[] = {
        {"max 2d", max32, TG_DDS_TRUNCATED},
        {"max volume", maxVol, TG_DDS_TRUNCATED},
        {"max bc", maxBc, TG_DDS_TRUNCATED},
        {"wide row", wideRow, TG_DDS_TRUNCATED},
        {"zero width", zero, TG_DDS_BAD_SIZE},
        {"33 levels", tooManyMips, TG_DDS_TOO_MANY_MIPS},
        {"cube array of 2^32 cubes", cubeArray, TG_DDS_BAD_ARRAY_SIZE},
        {"2^32-1 one-byte layers", manyLayers, TG_DDS_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(try_decode(make(c.hd, 256)), c.want);
    }
}

// ---------------------------------------------------------------------------
// The extended header

TEST(DdsDx10, ArraysCubeArraysOneAndThreeDimensions) {
    // The cube array asks for 2 cubes and so expects 12 items, each 2 * 2 texels of 2 bytes. The
    // volume has 4 * 4 * 2 * 2 = 64 bytes at level 0 and 2 * 2 * 1 * 2 = 8 at level 1.
    struct Case {
        const char* name;
        uint32_t w, h, depth, flags, mips;
        Dx10 ext;
        TG_IMAGE_TYPE type;
        // The sizes expected in the record, which may differ from the header's: the 1D row whose
        // height flag 0x2 is cleared stores a height of 5 and must come out as 1.
        uint32_t wantW, wantH, wantD, arrays;
        size_t itemBytes;  // one array item with all its levels
    } cases[] = {
        {"2d array", 4, 2, 0, 0x1007, 2, {TG_R8G8B8A8_SRGB, 3, 0, 3}, TG_IMAGE_2D, 4, 2, 1, 3, 32 + 8},
        {"cube array", 2, 2, 0, 0x1007, 1, {TG_R16_SFLOAT, 3, 0x4, 2}, TG_IMAGE_2D, 2, 2, 1, 12, 8},
        {"bc7 2d", 8, 8, 0, 0x1007, 2, {TG_BC7_UNORM_BLOCK, 3, 0, 1}, TG_IMAGE_2D, 8, 8, 1, 1, 64 + 16},
        {"1d array", 8, 1, 0, 0x1007, 1, {TG_R32_UINT, 2, 0, 2}, TG_IMAGE_1D, 8, 1, 1, 2, 32},
        {"1d height ignored without flag", 8, 5, 0, 0x1007 & ~0x2u, 1, {TG_R8_UINT, 2, 0, 1}, TG_IMAGE_1D, 8, 1, 1, 1, 8},
        {"3d", 4, 4, 2, 0x1007 | VOLUME, 2, {TG_R8G8_UNORM, 4, 0, 1}, TG_IMAGE_3D, 4, 4, 2, 1, 64 + 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header hd;
        hd.dx10 = true;
        hd.w = c.w, hd.h = c.h, hd.depth = c.depth, hd.flags = c.flags, hd.mips = c.mips;
        hd.ext = c.ext;
        std::vector<uint8_t> f = make(hd, c.arrays * c.itemBytes);
        Tex t = decode(f);
        EXPECT_EQ(t->type, c.type);
        // The extended header names the format directly, so no masks are matched and the swizzle
        // stays identity even though make still writes the default masks.
        EXPECT_EQ(t->format, TG_FORMAT(c.ext.format));
        expect_swizzle(*t, I, I, I, I);
        EXPECT_EQ(t->w, c.wantW);
        EXPECT_EQ(t->h, c.wantH);
        EXPECT_EQ(t->d, c.wantD);
        EXPECT_EQ(t->arrays, c.arrays);
        EXPECT_EQ(t->mips, c.mips);
        for (size_t a = 0; a < c.arrays; a++)
            EXPECT_EQ(offset_of(f, t->data[a * c.mips]), 148 + a * c.itemBytes) << a;
        EXPECT_EQ(try_decode(f, f.size() - 1), TG_DDS_TRUNCATED);
    }
}

TEST(DdsDx10, RefusedHeaders) {
    struct Case {
        const char* name;
        // Height and flags vary because a 1D texture of height 4 is refused only while the height
        // flag is set, and a 3D one needs the depth flag.
        uint32_t h, flags;
        Dx10 ext;
        TG_DDS_RESULT want;
    } cases[] = {
        {"array size 0", 4, 0x1007, {TG_R8_UNORM, 3, 0, 0}, TG_DDS_BAD_ARRAY_SIZE},
        {"format without bit count", 4, 0x1007, {TG_ASTC_4x4_UNORM_BLOCK, 3, 0, 1}, TG_DDS_UNSUPPORTED_FORMAT},
        {"format out of range", 4, 0x1007, {0xffffffff, 3, 0, 1}, TG_DDS_UNSUPPORTED_FORMAT},
        {"buffer dimension", 4, 0x1007, {TG_R8_UNORM, 1, 0, 1}, TG_DDS_BAD_DIMENSION},
        {"dimension 5", 4, 0x1007, {TG_R8_UNORM, 5, 0, 1}, TG_DDS_BAD_DIMENSION},
        {"3d without depth flag", 4, 0x1007, {TG_R8_UNORM, 4, 0, 1}, TG_DDS_BAD_DIMENSION},
        {"3d array", 4, 0x1007 | VOLUME, {TG_R8_UNORM, 4, 0, 2}, TG_DDS_BAD_ARRAY_SIZE},
        {"1d with height 4", 4, 0x1007, {TG_R8_UNORM, 2, 0, 1}, TG_DDS_BAD_SIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Header hd;
        hd.dx10 = true;
        hd.h = c.h;
        // A usable depth, so that the array size is all that is wrong with the 3D array row.
        hd.depth = 1;
        hd.flags = c.flags;
        hd.ext = c.ext;
        EXPECT_EQ(try_decode(make(hd, 4096)), c.want);
    }
    // The extended header itself cut short.
    Header hd;
    hd.dx10 = true;
    hd.ext = {TG_R8_UNORM, 3, 0, 1};
    std::vector<uint8_t> f = make(hd, 0);
    // The file has its full 148 header bytes and no texels. One byte less still leaves the first
    // 128 whole, so this tests the length check for the extended header alone.
    EXPECT_EQ(try_decode(f, 147), TG_DDS_TRUNCATED);
}

// ---------------------------------------------------------------------------
// The process exit on refusal

TEST(DdsDeathTest, RefusalExitsWithReason) {
    // A complete file of 128 + 64 = 192 bytes that each case damages in one way: one byte changed,
    // or a smaller size passed.
    std::vector<uint8_t> good = make(Header{}, 64);
    struct Case {
        const char* name;
        // Fields are little-endian, so most offsets name a low byte. Offset 113 is the second byte
        // of caps2: 0x7e there gives 0x7e00, a cube without face 0x8000. Offset 28 asks for 4
        // levels where a 4x4 image has 3.
        size_t off;  // byte to overwrite, or SIZE_MAX for none
        uint8_t value;
        size_t size;
        const char* message;
    } cases[] = {
        {"127 bytes", SIZE_MAX, 0, 127, "^dds: truncated file\n$"},
        {"last texel missing", SIZE_MAX, 0, 128 + 63, "^dds: truncated file\n$"},
        {"bad magic", 3, 'X', 192, "^dds: bad magic\n$"},
        {"header size", 4, 123, 192, "^dds: bad header size\n$"},
        {"pixel format size", 76, 31, 192, "^dds: bad pixel format size\n$"},
        {"palette", 80, 0x20, 192, "^dds: unsupported pixel format\n$"},
        {"incomplete cube", 113, 0x7e, 192, "^dds: incomplete cube map\n$"},
        {"too many levels", 28, 4, 192, "^dds: too many mip levels\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> f = good;
        if (c.off != SIZE_MAX) f[c.off] = c.value;
        // The call runs in a child process, so its exit does not end the tests. The pattern is
        // anchored at both ends: the reason must be the only thing written to stderr.
        EXPECT_EXIT(decode_dds(f.data(), c.size), testing::ExitedWithCode(1), c.message);
    }
    // The size is not zero, so the null pointer itself has to be noticed before a byte is read.
    EXPECT_EXIT(decode_dds(nullptr, 4096), testing::ExitedWithCode(1), "^dds: no data\n$");
}

// ---------------------------------------------------------------------------
// Files written by independent encoders
// (the encoders are host programs: not run from a Windows build)
#ifndef _WIN32

std::string find_tool(const std::vector<std::string>& candidates) {
    // The first candidate that may be executed wins, so the order of the list is the order of
    // preference. Callers test for an empty result and skip what needs the tool.
    for (const std::string& c : candidates)
        if (access(c.c_str(), X_OK) == 0) return c;
    return "";
}

// A file that cannot be opened yields an empty vector and no error, which is why callers assert at
// least 128 bytes before they decode.
std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every test gets a fresh directory of its own, removed with all its contents afterwards, so fixed
// names such as a.png cannot clash between tests or runs.
class DdsEncoders : public testing::Test {
protected:
    void SetUp() override {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char tmpl[] = "/tmp/snake-dds-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs a shell command inside the temp dir; the tools are chatty.
    void run(const std::string& cmd) {
        // The command goes to the shell unquoted, so callers can pass several arguments and must
        // quote special characters themselves. If cd fails, && keeps the tool from running in the
        // wrong directory.
        std::string full = "cd '" + dir.string() + "' && " + cmd + " >/dev/null 2>&1";
        // A failed assertion returns from run only, not from the test that called it. The test
        // goes on, and its later size check catches the missing output.
        ASSERT_EQ(std::system(full.c_str()), 0) << cmd;
    }

    std::filesystem::path dir;
};

// Independent layout: level i of a w x h image, tightly packed.
struct Layout {
    // A value other than zero selects block layout and bytesPerTexel is then unused: {8, 0} is
    // BC1, {0, 4} is 32-bit colour. A 10 texel wide BC1 row takes (10 + 3) / 4 = 3 blocks, 24
    // bytes.
    uint32_t block;  // bytes per 4x4 block, 0 when uncompressed
    uint32_t bytesPerTexel;
    size_t pitch(uint32_t w) const { return block ? (w + 3) / 4 * block : size_t(w) * bytesPerTexel; }
    size_t rows(uint32_t h) const { return block ? (h + 3) / 4 : h; }
};

// The inverse of put32; four bytes must be present from off on.
uint32_t rd32(const std::vector<uint8_t>& f, size_t off) {
    return uint32_t(f[off]) | uint32_t(f[off + 1]) << 8 | uint32_t(f[off + 2]) << 16 | uint32_t(f[off + 3]) << 24;
}

// Checks the record against the layout computed here, level by level and
// face by face, and that the last level ends exactly at the end of the file.
void expect_layout(const std::vector<uint8_t>& f, const TG_TextureData& t, uint32_t w, uint32_t h,
                   uint32_t mips, uint32_t arrays, TG_FORMAT format, Layout lay) {
    EXPECT_EQ(t.w, w);
    EXPECT_EQ(t.h, h);
    EXPECT_EQ(t.mips, mips);
    EXPECT_EQ(t.arrays, arrays);
    EXPECT_EQ(t.format, format);
    // The writer's own record of level 0: the row pitch, or for compressed
    // files the level's byte size.
    uint32_t pitchOrLinear = rd32(f, 20);
    // For a 40x24 image this is 10 blocks * 16 bytes * 6 block rows = 960 with DXT5, but 40 * 4 =
    // 160 with 32-bit colour.
    if (lay.block)
        EXPECT_EQ(pitchOrLinear, lay.pitch(w) * lay.rows(h));
    else
        EXPECT_EQ(pitchOrLinear, lay.pitch(w));
    // Texels start right after the plain header, so this helper does not suit files with the
    // extended one.
    size_t off = 128;
    for (uint32_t a = 0; a < arrays; a++) {
        uint32_t lw = w, lh = h;
        for (uint32_t m = 0; m < mips; m++) {
            const TG_TextureSlice& s = t.data[a * mips + m];
            EXPECT_EQ(s.row_pitch, lay.pitch(lw)) << "array " << a << " level " << m;
            EXPECT_EQ(offset_of(f, s), off) << "array " << a << " level " << m;
            // The offset advances by the current level's size before the sides are halved.
            // Swapping these steps would place each following level too early.
            off += lay.pitch(lw) * lay.rows(lh);
            lw = lw > 1 ? lw / 2 : 1;
            lh = lh > 1 ? lh / 2 : 1;
        }
    }
    EXPECT_EQ(off, f.size());
}

TEST_F(DdsEncoders, ImageMagickWriter) {
    std::string im = find_tool({"/usr/bin/convert-im6.q16", "/usr/bin/convert"});
    // A missing tool is a reason to skip, not a failure, so the suite also passes on machines
    // without the encoder.
    if (im.empty()) GTEST_SKIP() << "ImageMagick not installed";
    // The a images are half transparent and o64 has no alpha. The uncompressed cases rely on that:
    // they expect 32-bit BGRA from the first kind and 24-bit RGB from the other.
    run(im + " -size 40x24 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel a40.png");
    run(im + " -size 64x32 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel a64.png");
    run(im + " -size 64x32 gradient:green-yellow -alpha off o64.png");

    struct Case {
        const char* name;
        std::string args;
        // Counts level 0 too, so a request for three mipmaps expects 4 and a request for none
        // expects 1. The full chain of 64x32 has 7.
        uint32_t w, h, mips;
        TG_FORMAT format;
        Layout lay;
        TG_SWIZZLE alpha;
    } cases[] = {
        // Non-power-of-two images get no mip chain from this writer.
        {"bgra", "a40.png -define dds:compression=none", 40, 24, 1, TG_B8G8R8A8_UNORM, {0, 4}, I},
        {"rgb24 full chain", "o64.png -define dds:compression=none", 64, 32, 7, TG_R8G8B8_UNORM, {0, 3}, I},
        {"dxt1 full chain", "o64.png -define dds:compression=dxt1", 64, 32, 7, TG_BC1_RGBA_UNORM_BLOCK, {8, 0}, I},
        {"dxt5 three extra levels", "a64.png -define dds:compression=dxt5 -define dds:mipmaps=3", 64, 32, 4,
         TG_BC3_UNORM_BLOCK, {16, 0}, I},
        {"dxt5 no levels", "a40.png -define dds:compression=dxt5 -define dds:mipmaps=0", 40, 24, 1,
         TG_BC3_UNORM_BLOCK, {16, 0}, I},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "im" + std::to_string(n++) + ".dds";
        run(im + " " + c.args + " " + out);
        std::vector<uint8_t> f = read_file(dir / out);
        ASSERT_GE(f.size(), 128u);
        Tex t = decode(f);
        expect_layout(f, *t, c.w, c.h, c.mips, 1, c.format, c.lay);
        EXPECT_EQ(t->swizzle[3], c.alpha);
    }
}

TEST_F(DdsEncoders, TextureToolsWriter) {
    std::string nvc = find_tool({"/usr/bin/nvcompress"});
    std::string nva = find_tool({"/usr/bin/nvassemble"});
    std::string im = find_tool({"/usr/bin/convert-im6.q16", "/usr/bin/convert"});
    // Both tools are needed because the source image is made with ImageMagick. The cube assembler
    // is not required here: without it only the last part of the test is left out.
    if (nvc.empty() || im.empty()) GTEST_SKIP() << "nvcompress or ImageMagick not installed";
    run(im + " -size 40x24 gradient:red-blue -alpha set -channel A -evaluate set 50% +channel a.png");

    // A full chain for 40x24: 40x24, 20x12, 10x6, 5x3, 2x1, 1x1.
    struct Case {
        const char* name;
        const char* args;
        uint32_t mips;
        TG_FORMAT format;
        Layout lay;
    } cases[] = {
        {"rgba", "-rgb", 6, TG_B8G8R8A8_UNORM, {0, 4}},
        {"bc1", "-bc1", 6, TG_BC1_RGBA_UNORM_BLOCK, {8, 0}},
        {"bc2", "-bc2", 6, TG_BC2_UNORM_BLOCK, {16, 0}},
        {"bc3 no mips", "-bc3 -nomips", 1, TG_BC3_UNORM_BLOCK, {16, 0}},
        {"bc4", "-bc4", 6, TG_BC4_UNORM_BLOCK, {8, 0}},
        {"bc5", "-bc5", 6, TG_BC5_UNORM_BLOCK, {16, 0}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "nv" + std::to_string(n++) + ".dds";
        run(nvc + " " + c.args + " a.png " + out);
        std::vector<uint8_t> f = read_file(dir / out);
        ASSERT_GE(f.size(), 128u);
        Tex t = decode(f);
        expect_layout(f, *t, 40, 24, c.mips, 1, c.format, c.lay);
    }

    if (nva.empty()) return;
    // Six 8x8 faces with no alpha, one level each.
    std::string faces;
    // The red values 0, 40, up to 200 differ and fit in a byte, so a face read from the wrong
    // place shows up in the final check.
    for (int i = 0; i < 6; i++) {
        std::string name = "f" + std::to_string(i) + ".png";
        // The inner single quotes keep the shell from treating the parentheses of rgb() as its own
        // syntax.
        run(im + " -size 8x8 xc:'rgb(" + std::to_string(i * 40) + ",0,0)' " + name);
        // Names are added in face order, and the final check expects the faces in the file in that
        // same order.
        faces += " " + name;
    }
    run(nva + " -cube" + faces + " -o cube.dds");
    std::vector<uint8_t> f = read_file(dir / "cube.dds");
    ASSERT_GE(f.size(), 128u);
    Tex t = decode(f);
    expect_layout(f, *t, 8, 8, 1, 6, TG_B8G8R8A8_UNORM, {0, 4});
    // The faces have no alpha, so the fourth byte of each texel is not used and alpha must read as
    // one.
    expect_swizzle(*t, I, I, I, TG_ONE);
    // Each face holds its own colour: red is the third byte of a BGRX texel.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(static_cast<const uint8_t*>(t->data[i].data)[2], i * 40) << i;
}

#endif  // _WIN32

}  // namespace
