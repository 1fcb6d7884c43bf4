// Makes the game's font texture from a console bitmap font (PSF version 1
// or 2, plain or gzip-compressed).
//
//   mkfont <font.psf[.gz]> <font.dds>
//
// The texture is 576 x 64 texels of 32-bit BGRA: 64 x 4 cells of 9 x 16,
// the cell of character code c (Latin-1) at column c % 64, row c / 64, row
// 0 at the top. Every texel is white and its alpha is the glyph's coverage,
// so filtering across a glyph's edge only fades it and never darkens it.
// Glyphs narrower than 9 columns are placed at the left of their cell, the
// way a text-mode display pads 8-column glyphs; shorter ones are centred
// vertically. Codes the font has no glyph for (the control codes among
// them) stay empty.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kCellW = 9, kCellH = 16, kCols = 64, kRows = 4;
constexpr int kTexW = kCellW * kCols, kTexH = kCellH * kRows;

struct Font {
    int width = 0, height = 0, bytes_per_row = 0;
    std::vector<std::vector<uint8_t>> glyphs;  // bitmap rows, MSB leftmost
    std::map<uint32_t, int> glyph_of;          // code point -> glyph index
    bool has_table = false;

    bool lit(int glyph, int x, int y) const
    {
        const uint8_t byte = glyphs[glyph][y * bytes_per_row + x / 8];
        return (byte >> (7 - x % 8)) & 1;
    }
};

[[noreturn]] void fail(const std::string& msg)
{
    std::fprintf(stderr, "mkfont: %s\n", msg.c_str());
    std::exit(1);
}

std::vector<uint8_t> read_maybe_gzipped(const char* path)
{
    // gzread passes uncompressed files through unchanged.
    gzFile f = gzopen(path, "rb");
    if (!f) fail(std::string("cannot open ") + path);
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        out.insert(out.end(), buf, buf + n);
    const bool bad = n < 0;
    gzclose(f);
    if (bad) fail(std::string("cannot read ") + path);
    return out;
}

uint32_t le32(const std::vector<uint8_t>& d, size_t at)
{
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | uint32_t(d[at + 3]) << 24;
}

// Decodes one UTF-8 sequence at d[i], advancing i; returns ~0u if malformed.
uint32_t utf8_next(const std::vector<uint8_t>& d, size_t& i, size_t end)
{
    const uint8_t b = d[i++];
    int more;
    uint32_t cp;
    if (b < 0x80) return b;
    if ((b & 0xe0) == 0xc0) { more = 1; cp = b & 0x1f; }
    else if ((b & 0xf0) == 0xe0) { more = 2; cp = b & 0x0f; }
    else if ((b & 0xf8) == 0xf0) { more = 3; cp = b & 0x07; }
    else return ~0u;
    for (; more > 0; --more) {
        if (i >= end || (d[i] & 0xc0) != 0x80) return ~0u;
        cp = cp << 6 | (d[i++] & 0x3f);
    }
    return cp;
}

void map_glyph(Font& font, uint32_t cp, int glyph)
{
    font.glyph_of.emplace(cp, glyph);  // the first glyph listed for a code wins
}

Font parse_psf(const std::vector<uint8_t>& d)
{
    Font font;
    size_t table_at;
    int count;
    if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
        const uint8_t mode = d[2];
        count = (mode & 0x01) ? 512 : 256;
        font.width = 8;
        font.height = d[3];
        font.bytes_per_row = 1;
        font.has_table = (mode & 0x06) != 0;
        const size_t glyph_bytes = font.height;
        if (d.size() < 4 + glyph_bytes * count) fail("truncated PSF1 font");
        for (int g = 0; g < count; ++g)
            font.glyphs.emplace_back(d.begin() + 4 + g * glyph_bytes, d.begin() + 4 + (g + 1) * glyph_bytes);
        table_at = 4 + glyph_bytes * count;
        if (font.has_table) {
            // Per glyph: 16-bit code points, 0xFFFE before multi-code
            // sequences (ignored here), 0xFFFF at the end.
            size_t i = table_at;
            for (int g = 0; g < count && i + 1 < d.size(); ++g) {
                bool in_sequence = false;
                while (i + 1 < d.size()) {
                    const uint16_t u = d[i] | d[i + 1] << 8;
                    i += 2;
                    if (u == 0xffff) break;
                    if (u == 0xfffe) in_sequence = true;
                    else if (!in_sequence) map_glyph(font, u, g);
                }
            }
        }
    } else if (d.size() >= 32 && le32(d, 0) == 0x864ab572u) {
        const uint32_t header = le32(d, 8), flags = le32(d, 12), length = le32(d, 16);
        const uint32_t glyph_bytes = le32(d, 20);
        font.height = static_cast<int>(le32(d, 24));
        font.width = static_cast<int>(le32(d, 28));
        font.bytes_per_row = (font.width + 7) / 8;
        font.has_table = flags & 1;
        if (length > 4096 || font.width <= 0 || font.height <= 0 ||
            glyph_bytes != uint32_t(font.bytes_per_row * font.height))
            fail("unexpected PSF2 header");
        count = static_cast<int>(length);
        if (d.size() < header + uint64_t(glyph_bytes) * count) fail("truncated PSF2 font");
        for (int g = 0; g < count; ++g)
            font.glyphs.emplace_back(d.begin() + header + g * glyph_bytes,
                                     d.begin() + header + (g + 1) * glyph_bytes);
        table_at = header + size_t(glyph_bytes) * count;
        if (font.has_table) {
            // Per glyph: UTF-8 code points, 0xFE before sequences, 0xFF at the end.
            size_t i = table_at;
            for (int g = 0; g < count && i < d.size(); ++g) {
                bool in_sequence = false;
                while (i < d.size()) {
                    if (d[i] == 0xff) { ++i; break; }
                    if (d[i] == 0xfe) { in_sequence = true; ++i; continue; }
                    const uint32_t cp = utf8_next(d, i, d.size());
                    if (cp != ~0u && !in_sequence) map_glyph(font, cp, g);
                }
            }
        }
    } else {
        fail("not a PSF font");
    }
    if (font.width > kCellW || font.height > kCellH) fail("glyphs larger than 9 x 16 do not fit a cell");
    return font;
}

std::vector<uint8_t> make_dds(const Font& font, int& placed)
{
    std::vector<uint8_t> out(4 + 124 + size_t(kTexW) * kTexH * 4, 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
    };
    std::memcpy(out.data(), "DDS ", 4);
    const size_t h = 4;
    put32(h + 0, 124);                                 // header size
    put32(h + 4, 0x1 | 0x2 | 0x4 | 0x8 | 0x1000 | 0x20000);  // caps, height, width, pitch, pixel format, mip count
    put32(h + 8, kTexH);
    put32(h + 12, kTexW);
    put32(h + 16, kTexW * 4);                          // row pitch
    put32(h + 24, 1);                                  // one mip level
    const size_t pf = h + 72;
    put32(pf + 0, 32);                                 // pixel format size
    put32(pf + 4, 0x40 | 0x1);                         // RGB | alpha pixels
    put32(pf + 12, 32);
    put32(pf + 16, 0x00ff0000);
    put32(pf + 20, 0x0000ff00);
    put32(pf + 24, 0x000000ff);
    put32(pf + 28, 0xff000000);
    put32(h + 104, 0x1000);                            // texture

    uint8_t* texels = out.data() + 128;
    for (size_t i = 0; i < size_t(kTexW) * kTexH; ++i) {
        texels[i * 4 + 0] = 255;
        texels[i * 4 + 1] = 255;
        texels[i * 4 + 2] = 255;
        texels[i * 4 + 3] = 0;
    }
    const int top = (kCellH - font.height) / 2;
    placed = 0;
    for (int code = 0; code < kCols * kRows; ++code) {
        int glyph;
        if (font.has_table) {
            auto it = font.glyph_of.find(static_cast<uint32_t>(code));
            // Control codes have no printable form even if a font lists them.
            if (it == font.glyph_of.end() || code < 32 || (code >= 127 && code < 160)) continue;
            glyph = it->second;
        } else {
            if (code >= int(font.glyphs.size()) || code < 32 || (code >= 127 && code < 160)) continue;
            glyph = code;
        }
        ++placed;
        const int x0 = (code % kCols) * kCellW, y0 = (code / kCols) * kCellH + top;
        for (int y = 0; y < font.height; ++y)
            for (int x = 0; x < font.width; ++x)
                if (font.lit(glyph, x, y))
                    texels[(size_t(y0 + y) * kTexW + x0 + x) * 4 + 3] = 255;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: mkfont <font.psf[.gz]> <font.dds>\n");
        return 2;
    }
    const Font font = parse_psf(read_maybe_gzipped(argv[1]));
    for (int c = 33; c < 127; ++c) {
        if (font.has_table && !font.glyph_of.count(static_cast<uint32_t>(c)))
            fail("the font has no glyph for '" + std::string(1, char(c)) + "'");
    }
    int placed = 0;
    const std::vector<uint8_t> dds = make_dds(font, placed);
    const std::string tmp = std::string(argv[2]) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) fail("cannot write " + tmp);
    const bool ok = std::fwrite(dds.data(), 1, dds.size(), f) == dds.size();
    if (std::fclose(f) != 0 || !ok) fail("cannot write " + tmp);
    if (std::rename(tmp.c_str(), argv[2]) != 0) fail(std::string("cannot replace ") + argv[2]);
    std::printf("mkfont: %d glyphs from %s\n", placed, argv[1]);
    return 0;
}
