// Random but valid call sequences for the drawing layer, and a model of what
// each frame must record. Shared by the seeded run on a real device
// (gpu/test_oldskool_sequences.cpp) and the device-free fuzz target
// (fuzz/fuzz_oldskool.cpp).
//
// A frame is osReset (left out in a context's first frame, when the caller
// asks), the projection the game uses, then a random list of operations:
// immediate primitives (2, 3 or 4 components, with and without colour and
// texture-coordinate changes, clears and transforms inside),
// client arrays (every vector width, strides from overlapping to padded,
// unaligned offsets, counts up to sizes that grow the GPU buffers) drawn by
// osDrawArrays and by osDrawElements with each index type, text, clears,
// texture binds (TG_NULL_HANDLE among them, never while a draw follows)
// and the matrix stack pushed deep and popped back. Every draw count may
// be 0.
//
// While the operations run, the model writes down what the command list
// must hold: each draw with the very vertices it must show (positions,
// colours, texture coordinates, read back through the index list for
// indexed draws), the matrix and texture in effect for it, and every clear
// in order. check() compares the context's list with that.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "oldskool_graphics.h"

namespace osseq {

// Where the choices come from: a seeded generator or the fuzzer's bytes.
class Source {
public:
    virtual ~Source() = default;
    // `nbytes` (1 to 4) bytes of choice, as an unsigned number.
    virtual uint32_t take(int nbytes) = 0;

    // 0 to n - 1 (0 when n is 0).
    uint32_t below(uint32_t n)
    {
        if (n <= 1)
            return 0;
        const int nbytes = n <= 0x100 ? 1 : n <= 0x10000 ? 2 : 4;
        return take(nbytes) % n;
    }
    bool one_in(uint32_t n) { return below(n) == 0; }
    float between(float lo, float hi) { return lo + (hi - lo) * float(take(2)) / 65535.0f; }
};

struct Limits {
    int ops_per_frame;  // at most this many operations in a frame
    int big_vertices;   // the largest client arrays, to grow the buffers
    int max_depth;      // deepest matrix stack pushed
    int width, height;  // the projection's extent
};

// What a frame's command list must hold, in order: draws and clears.
struct Expected {
    enum Kind { DRAW_ARRAYS, DRAW_ELEMENTS, CLEAR_COLOR, CLEAR_DEPTH } kind;
    std::vector<OldskoolVert> verts;  // draws: the vertices drawn, in order
    mat4 matrix;                      // draws: the matrix in effect
    TGImage image;                    // draws: the texture in effect
    vec4 clear;                       // clears
};

// Totals over a run, to show what it reached.
struct Coverage {
    long frames = 0, immediate = 0, arrays = 0, elements[4] = {}, texts = 0, empty_draws = 0;
    long clears = 0, binds = 0, null_binds = 0, deepest = 1, most_vertices = 0;
    bool widths[5] = {}, bytes[256] = {};
};

class Sequencer {
public:
    Sequencer(OldskoolContext* k, Source& src, Limits lim) : k_(k), src_(src), lim_(lim) {}

    // osReset and one frame of random operations; the caller submits.
    // Without `reset` (only for the first frame of a context fresh from
    // osCreate) the frame draws straight away, as a program may.
    void frame(bool reset = true)
    {
        expected_.clear();
        if (reset)
            osReset(k_);
        colour_ = vec4{{0, 0, 0, 1}};
        texcoord_ = vec2{{0, 0}};
        image_ = k_->white;
        depth_ = 1;
        osVulkanSquish(k_);
        osOrtho(k_, 0, float(lim_.width), float(lim_.height), 0, -1, 1);
        cov_.frames++;
        const int ops = int(src_.below(uint32_t(lim_.ops_per_frame) + 1));
        for (int i = 0; i < ops; i++) {
            switch (src_.below(8)) {
            case 0:
            case 1: immediate(); break;
            case 2:
            case 3: arrays(); break;
            case 4: text(); break;
            case 5: clear(); break;
            case 6: bind(); break;
            default: matrices(); break;
            }
        }
        // Left bound at the end of a frame, the null texture is harmless:
        // no draw follows it, and the next osReset binds the white one.
        if (src_.one_in(8)) {
            osBindTexture(k_, TG_NULL_HANDLE);
            cov_.null_binds++;
        }
        cov_.most_vertices = std::max(cov_.most_vertices, long(k_->numverts));
    }

    // Empty when the context's command list and arrays are what the frame
    // must have recorded; otherwise what differs, first difference only.
    std::string check() const
    {
        char why[256];
        auto fail = [&](const char* what, int i) {
            snprintf(why, sizeof why, "command %d of %d: %s", i, k_->numcmds, what);
            return std::string(why);
        };
        if (k_->state != OS_IDLE)
            return "a primitive is still open";
        if (k_->nummats != depth_)
            return "the matrix stack is not as deep as pushed";
        if (k_->numverts < 0 || size_t(k_->numverts) * sizeof(OldskoolVert) > k_->vertsize ||
            k_->numinds < 0 || size_t(k_->numinds) * sizeof(uint32_t) > k_->indsize ||
            k_->numcmds < 0 || size_t(k_->numcmds) * sizeof(OldskoolCmd) > k_->cmdsize)
            return "a count is beyond its array's capacity";
        size_t next = 0;
        bool have_matrix = false, have_image = false;
        mat4 matrix{};
        TGImage image = TG_NULL_HANDLE;
        for (int i = 0; i < k_->numcmds; i++) {
            const OldskoolCmd& c = k_->cmds[i];
            switch (c.type) {
            case OS_PUSHMAT:
                if (have_matrix && memcmp(&matrix, &c.matrix, sizeof matrix) == 0)
                    return fail("the same matrix recorded twice in a row", i);
                matrix = c.matrix;
                have_matrix = true;
                continue;
            case OS_BIND_SET:
                if (have_image && image == c.image)
                    return fail("the same texture bound twice in a row", i);
                image = c.image;
                have_image = true;
                continue;
            case OS_CLEARCOLOR:
            case OS_CLEARDEPTH: {
                const Expected::Kind kind =
                    c.type == OS_CLEARCOLOR ? Expected::CLEAR_COLOR : Expected::CLEAR_DEPTH;
                if (next >= expected_.size() || expected_[next].kind != kind)
                    return fail("a clear where none is due", i);
                if (memcmp(&c.clearcolor, &expected_[next].clear, sizeof(vec4)) != 0)
                    return fail("a clear of the wrong value", i);
                next++;
                continue;
            }
            case OS_DRAW_ARRAYS:
            case OS_DRAW_ELEMENTS:
                break;
            default:
                return fail("an unknown command type", i);
            }
            const bool indexed = c.type == OS_DRAW_ELEMENTS;
            if (next >= expected_.size() ||
                expected_[next].kind != (indexed ? Expected::DRAW_ELEMENTS : Expected::DRAW_ARRAYS))
                return fail("a draw where none of its kind is due", i);
            const Expected& e = expected_[next++];
            if (c.draw.prim != OS_TRIANGLES)
                return fail("a draw of another primitive", i);
            if (c.draw.count != int(e.verts.size()))
                return fail("a draw of the wrong count", i);
            const int limit = indexed ? k_->numinds : k_->numverts;
            if (c.draw.start < 0 || c.draw.count < 0 || c.draw.start > limit - c.draw.count)
                return fail("a draw beyond its array", i);
            if (!have_matrix || memcmp(&matrix, &e.matrix, sizeof matrix) != 0)
                return fail("a draw under the wrong matrix", i);
            if (!have_image || image != e.image)
                return fail("a draw with the wrong texture", i);
            for (int v = 0; v < c.draw.count; v++) {
                uint32_t at = uint32_t(c.draw.start + v);
                if (indexed) {
                    at = k_->inds[at];
                    if (at >= uint32_t(k_->numverts))
                        return fail("an index beyond the vertices", i);
                }
                if (memcmp(&k_->verts[at], &e.verts[size_t(v)], sizeof(OldskoolVert)) != 0) {
                    snprintf(why, sizeof why, "command %d: vertex %d of the draw differs", i, v);
                    return why;
                }
            }
        }
        if (next != expected_.size())
            return "the list ends before every draw and clear is recorded";
        return "";
    }

    const Coverage& coverage() const { return cov_; }

private:
    // Draws whose texture coordinates vary across a triangle use the font,
    // sampled through the nearest sampler, never the white texture: the
    // white texture's default sampler filters anisotropically, and lavapipe
    // (Mesa 22.3.6) can loop forever in its shader code on sliver triangles
    // with varying coordinates through such a sampler. That is the
    // driver's fault, not the layer's; constant coordinates under the white
    // texture and varying ones under the font still cover every path.
    bool may_vary() const { return image_ == k_->font; }

    void pick_texture()
    {
        const TGImage want = src_.one_in(2) ? k_->font : k_->white;
        if (want != image_ || src_.one_in(4)) {
            osBindTexture(k_, want);
            image_ = want;
            cov_.binds++;
        }
    }

    void expect_draw(Expected::Kind kind, std::vector<OldskoolVert> verts, TGImage image)
    {
        if (verts.empty())
            cov_.empty_draws++;
        Expected e{};
        e.kind = kind;
        e.verts = std::move(verts);
        e.matrix = k_->matstack[k_->nummats - 1];
        e.image = image;
        expected_.push_back(std::move(e));
    }

    float coord_x() { return src_.between(-20.0f, float(lim_.width) + 20.0f); }
    float coord_y() { return src_.between(-20.0f, float(lim_.height) + 20.0f); }

    void immediate()
    {
        cov_.immediate++;
        pick_texture();
        const bool vary = may_vary() && !src_.one_in(3);
        osBegin(k_, OS_TRIANGLES);
        std::vector<OldskoolVert> verts;
        const int n = src_.one_in(6) ? 0 : 3 * int(1 + src_.below(12));
        for (int i = 0; i < n; i++) {
            switch (src_.below(12)) {
            case 0: {
                const float c[3] = {src_.between(0, 1), src_.between(0, 1), src_.between(0, 1)};
                osColor3fv(k_, c);
                colour_ = vec4{{c[0], c[1], c[2], 1}};
                break;
            }
            case 1: {
                const float c[4] = {src_.between(0, 1), src_.between(0, 1), src_.between(0, 1),
                                    src_.between(0, 1)};
                osColor4fv(k_, c);
                colour_ = vec4{{c[0], c[1], c[2], c[3]}};
                break;
            }
            case 2:
                if (vary) {
                    const float t[2] = {src_.between(-0.5f, 1.5f), src_.between(-0.5f, 1.5f)};
                    osTexCoord2fv(k_, t);
                    texcoord_ = vec2{{t[0], t[1]}};
                }
                break;
            case 3:  // applies to the whole primitive: the matrix at osEnd counts
                small_transform();
                break;
            case 4:  // recorded at once, before the primitive's draw
                clear();
                break;
            default:
                break;
            }
            vec4 pos{{coord_x(), coord_y(), 0, 1}};
            switch (src_.below(3)) {
            case 0: osVertex2fv(k_, pos.data); break;
            case 1:
                pos.data[2] = src_.between(-0.9f, 0.9f);
                osVertex3fv(k_, pos.data);
                break;
            default:
                pos.data[2] = src_.between(-0.9f, 0.9f);
                pos.data[3] = src_.between(0.5f, 2.0f);
                osVertex4fv(k_, pos.data);
                break;
            }
            verts.push_back(OldskoolVert{pos, colour_, texcoord_});
        }
        osEnd(k_);
        expect_draw(Expected::DRAW_ARRAYS, std::move(verts), image_);
    }

    // One client array of `n` elements of `width` floats in caller memory
    // laid out with a random stride and offset, and the elements as the
    // layer must read them (missing components from `fill`). Component c
    // of an element lies in range[c]; where elements overlap, a float is
    // several components at once and lies in `shared`. Padding between
    // elements holds a value no element has.
    struct Array {
        int width = 0, stride = 0, offset = 0;
        std::vector<unsigned char> bytes;
        std::vector<vec4> elems;
    };

    Array make_array(int n, int width, vec4 fill, const float (*range)[2], const float* shared)
    {
        Array a;
        a.width = width;
        const int elem = 4 * width;
        switch (src_.below(4)) {
        case 0: a.stride = 0; break;
        case 1: a.stride = elem; break;
        case 2: a.stride = 4; break;  // elements overlap: each starts one float on
        default: a.stride = elem + int(1 + src_.below(16)); break;
        }
        a.offset = int(src_.below(17));
        const size_t step = size_t(a.stride ? a.stride : elem);
        a.bytes.assign(size_t(a.offset) + size_t(n - 1) * step + size_t(elem), 0);
        // Padding holds 0x7f bytes, a float of about 3.4e38.
        std::fill(a.bytes.begin(), a.bytes.end(), (unsigned char)0x7f);
        if (step < size_t(elem)) {
            for (size_t at = size_t(a.offset); at + 4 <= a.bytes.size(); at += 4) {
                const float f = src_.between(shared[0], shared[1]);
                memcpy(&a.bytes[at], &f, 4);
            }
        } else {
            for (int i = 0; i < n; i++)
                for (int c = 0; c < width; c++) {
                    const float f = src_.between(range[c][0], range[c][1]);
                    memcpy(&a.bytes[size_t(a.offset) + size_t(i) * step + size_t(4 * c)], &f, 4);
                }
        }
        a.elems.resize(size_t(n));
        for (int i = 0; i < n; i++) {
            vec4 v = fill;
            memcpy(v.data, &a.bytes[size_t(a.offset) + size_t(i) * step], size_t(elem));
            a.elems[size_t(i)] = v;
        }
        cov_.widths[width] = true;
        return a;
    }

    void arrays()
    {
        cov_.arrays++;
        pick_texture();
        int n;
        if (src_.one_in(40))
            n = lim_.big_vertices / 2 + int(src_.below(uint32_t(lim_.big_vertices / 2) + 1));
        else
            n = 1 + int(src_.below(src_.one_in(4) ? 300 : 30));
        const vec4 fill{{0, 0, 0, 1}};
        // x and y over the window (a small patch of it for large arrays, to
        // keep the device's fill work modest), depth inside the view, w
        // positive; where components overlap, values that are all of these
        // at once.
        const float x0 = n > 1000 ? coord_x() : -20.0f, y0 = n > 1000 ? coord_y() : -20.0f;
        const float x1 = n > 1000 ? x0 + 16.0f : float(lim_.width) + 20.0f;
        const float y1 = n > 1000 ? y0 + 16.0f : float(lim_.height) + 20.0f;
        const float pos_range[4][2] = {{x0, x1},
                                       {y0, y1},
                                       {-0.9f, 0.9f},
                                       {0.5f, 2.0f}};
        const float pos_shared[2] = {0.5f, 0.9f};
        const float unit[4][2] = {{0, 1}, {0, 1}, {0, 1}, {0, 1}};
        const float unit_shared[2] = {0, 1};
        const float tex_range[4][2] = {{-0.5f, 1.5f}, {-0.5f, 1.5f}, {0, 0}, {0, 0}};
        const float tex_shared[2] = {-0.5f, 1.5f};
        Array pos = make_array(n, 2 + int(src_.below(3)), fill, pos_range, pos_shared);
        const bool with_colour = !src_.one_in(3);
        const bool with_texcoord = may_vary() && !src_.one_in(3);
        Array colour, texcoord;
        if (with_colour)
            colour = make_array(n, 3 + int(src_.below(2)), fill, unit, unit_shared);
        if (with_texcoord)
            texcoord = make_array(n, 2, vec4{{0, 0, 0, 0}}, tex_range, tex_shared);

        // Unset arrays are cleared first; the vertex array is always set
        // last, so the next draw copies this set.
        if (with_colour)
            osColorPointer(k_, colour.width, OS_FLOAT, n, colour.stride, colour.bytes.data(),
                           colour.offset);
        else
            osColorPointer(k_, 4, OS_FLOAT, 0, 0, nullptr, 0);
        if (with_texcoord)
            osTexCoordPointer(k_, 2, OS_FLOAT, n, texcoord.stride, texcoord.bytes.data(),
                              texcoord.offset);
        else
            osTexCoordPointer(k_, 2, OS_FLOAT, 0, 0, nullptr, 0);
        osVertexPointer(k_, pos.width, OS_FLOAT, n, pos.stride, pos.bytes.data(), pos.offset);

        auto vertex = [&](int i) {
            OldskoolVert v;
            v.pos = pos.elems[size_t(i)];
            v.color = with_colour ? colour.elems[size_t(i)] : vec4{{1, 1, 1, 1}};
            v.texcoord = with_texcoord ? vec2{{texcoord.elems[size_t(i)].data[0],
                                               texcoord.elems[size_t(i)].data[1]}}
                                       : vec2{{0, 0}};
            return v;
        };

        const int draws = 1 + int(src_.below(3));
        for (int d = 0; d < draws; d++) {
            if (d > 0 && src_.one_in(2))
                small_transform();
            if (d > 0 && !with_texcoord && src_.one_in(3))
                pick_texture();
            std::vector<OldskoolVert> verts;
            if (src_.one_in(2)) {
                const int start = int(src_.below(uint32_t(n)));
                const int count = src_.one_in(5) ? 0 : int(src_.below(uint32_t(n - start) + 1));
                for (int i = 0; i < count; i++)
                    verts.push_back(vertex(start + i));
                osDrawArrays(k_, OS_TRIANGLES, start, count);
                expect_draw(Expected::DRAW_ARRAYS, std::move(verts), image_);
            } else {
                static const int types[3] = {OS_UNSIGNED_BYTE, OS_UNSIGNED_SHORT, OS_UNSIGNED_INT};
                const int type = types[src_.below(3)];
                const uint32_t reach = uint32_t(type == OS_UNSIGNED_BYTE ? std::min(n, 256) : n);
                const int count = src_.one_in(5) ? 0 : 3 * int(src_.below(uint32_t(2 * n) / 3 + 2));
                std::vector<unsigned char> buf;
                for (int i = 0; i < count; i++) {
                    // The last element the index type can reach comes up often.
                    const uint32_t index = src_.one_in(4) ? reach - 1 : src_.below(reach);
                    if (type == OS_UNSIGNED_BYTE) {
                        buf.push_back((unsigned char)index);
                    } else if (type == OS_UNSIGNED_SHORT) {
                        const uint16_t s = uint16_t(index);
                        buf.insert(buf.end(), (const unsigned char*)&s, (const unsigned char*)&s + 2);
                    } else {
                        buf.insert(buf.end(), (const unsigned char*)&index,
                                   (const unsigned char*)&index + 4);
                    }
                    verts.push_back(vertex(int(index)));
                }
                buf.resize(buf.size() + 1);  // never a null pointer, even for count 0
                osDrawElements(k_, OS_TRIANGLES, count, type, buf.data());
                cov_.elements[type]++;
                expect_draw(Expected::DRAW_ELEMENTS, std::move(verts), image_);
            }
        }
    }

    void text()
    {
        cov_.texts++;
        std::string s;
        if (src_.one_in(8)) {
            // Every byte from 1 to 255, starting anywhere.
            const int first = int(src_.below(255));
            for (int i = 0; i < 255; i++)
                s.push_back(char(1 + (first + i) % 255));
        } else {
            const int len = src_.one_in(5) ? 0 : int(1 + src_.below(24));
            for (int i = 0; i < len; i++)
                s.push_back(char(1 + src_.below(255)));
        }
        const float pen[2] = {coord_x(), coord_y()};
        // Text draws with the font, whatever is bound, and leaves the
        // binding as it was (image_ stays).
        std::vector<OldskoolVert> verts;
        static const int corner[6][2] = {{0, 0}, {0, 16}, {9, 16}, {0, 0}, {9, 16}, {9, 0}};
        // Each corner samples the centre of the cell's texel at that corner.
        auto inside = [](int d, int last) { return d == 0 ? 0.5f : float(last) - 0.5f; };
        const float du = 1.0f / 576.0f, dv = 1.0f / 64.0f;
        for (size_t i = 0; i < s.size(); i++) {
            const int c = (unsigned char)s[i];
            cov_.bytes[c] = true;
            for (const auto& d : corner) {
                texcoord_ = vec2{{(float((c % 64) * 9) + inside(d[0], 9)) * du,
                                  (float((c / 64) * 16) + inside(d[1], 16)) * dv}};
                const vec4 p{{pen[0] + float(9 * int(i) + d[0]), pen[1] + float(d[1]), 0, 1}};
                verts.push_back(OldskoolVert{p, colour_, texcoord_});
            }
        }
        expect_draw(Expected::DRAW_ARRAYS, std::move(verts), k_->font);
        osDrawText2fv(k_, s.c_str(), pen);
    }

    void clear()
    {
        cov_.clears++;
        Expected e{};
        if (src_.one_in(2)) {
            const float c[4] = {src_.between(0, 1), src_.between(0, 1), src_.between(0, 1), 1};
            osClearColor4fv(k_, c);
            e.kind = Expected::CLEAR_COLOR;
            e.clear = vec4{{c[0], c[1], c[2], c[3]}};
        } else {
            const float d = src_.between(0, 1);
            osClearDepth(k_, d);
            e.kind = Expected::CLEAR_DEPTH;
            e.clear = vec4{{d, d, d, d}};
        }
        expected_.push_back(e);
    }

    void bind()
    {
        // A bind that no draw follows records nothing; one that a draw
        // follows is checked there. TG_NULL_HANDLE may be bound as long as
        // another texture is bound before the next draw.
        if (src_.one_in(4)) {
            osBindTexture(k_, TG_NULL_HANDLE);
            cov_.null_binds++;
        }
        image_ = src_.one_in(2) ? k_->font : k_->white;
        osBindTexture(k_, image_);
        cov_.binds++;
    }

    void small_transform()
    {
        switch (src_.below(3)) {
        case 0: {
            const float t[3] = {src_.between(-20, 20), src_.between(-20, 20), 0};
            osTranslate3fv(k_, t);
            break;
        }
        case 1: {
            const float s[3] = {src_.between(0.5f, 2), src_.between(0.5f, 2), 1};
            osScale3fv(k_, s);
            break;
        }
        default: {
            const float axis[3] = {0, 0, 1};
            osRotate3fv(k_, src_.between(-0.3f, 0.3f), axis);
            break;
        }
        }
    }

    void matrices()
    {
        switch (src_.below(5)) {
        case 0:
            osPushMatrix(k_);
            depth_++;
            break;
        case 1:
            if (depth_ > 1) {
                osPopMatrix(k_);
                depth_--;
            }
            break;
        case 2: {
            // Deep and back: nothing a draw sees changes.
            const int target = depth_ + int(src_.below(uint32_t(lim_.max_depth)));
            while (depth_ < target) {
                osPushMatrix(k_);
                depth_++;
                if (src_.one_in(8))
                    small_transform();
            }
            cov_.deepest = std::max(cov_.deepest, long(depth_));
            const int back = int(src_.below(uint32_t(depth_)));
            while (depth_ > 1 + back) {
                osPopMatrix(k_);
                depth_--;
            }
            break;
        }
        default:
            small_transform();
            break;
        }
    }

    OldskoolContext* k_;
    Source& src_;
    Limits lim_;
    std::vector<Expected> expected_;
    vec4 colour_{};
    vec2 texcoord_{};
    TGImage image_ = TG_NULL_HANDLE;  // what osBindTexture last set
    int depth_ = 1;
    Coverage cov_;
};

}  // namespace osseq
