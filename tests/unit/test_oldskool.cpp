// The drawing layer's recording, checked on a context without a device:
// what lands in the frame's vertex array, index array and command list,
// the matrix stack and transforms, and text layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "oldskool_graphics.h"

namespace {

// Drives the recording functions with small inputs and compares what they leave in the context:
// vertices, indices, commands and the matrix stack. The fixture gives each test a new context that
// has been reset, so counts and start offsets begin at zero. Many expectations follow from one
// scheme: binds and matrix changes just set state, and a draw writes a matrix or bind command
// ahead of itself if that state differs from what the frame last recorded. Client arrays work
// alike: the first draw after a change turns them into vertices, which later draws share. Broken
// preconditions run in child processes, since they end the process.
const TGImage kWhite = (TGImage)(intptr_t)7;
// Made-up handles do here because the tests just compare them; they have to differ from each
// other.
const TGImage kFont = (TGImage)(intptr_t)9;
const TGImage kOther = (TGImage)(intptr_t)11;

class Oldskool : public ::testing::Test {
protected:
    void SetUp() override
    {
        k = osCreateContextRecord(nullptr);
        k->white = kWhite;
        k->font = kFont;
        // The reset comes after the images are set because it makes the white image the bound one
        // and so needs to see it.
        osReset(k);
    }
    void TearDown() override { osFreeContextRecord(k); }

    std::vector<int> cmd_types() const
    {
        std::vector<int> t;
        for (int i = 0; i < k->numcmds; i++)
            t.push_back(k->cmds[i].type);
        return t;
    }
    const OldskoolCmd& cmd(int i) const { return k->cmds[i]; }
    // Adds three vertices at x = 0, 1, 2 under whatever matrix and image are set. They lie on one
    // line, which does not matter as nothing is rasterised.
    void triangle()
    {
        osBegin(k, OS_TRIANGLES);
        for (int i = 0; i < 3; i++)
            osVertex3fv(k, std::vector<float>{float(i), 0, 0}.data());
        osEnd(k);
    }

    OldskoolContext* k = nullptr;
};

void expect_vec(const float* got, std::vector<float> want)
{
    // Compares as many components as want has, so two-component texture coordinates and
    // four-component positions both fit.
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_FLOAT_EQ(got[i], want[i]) << "component " << i;
}

void expect_draw(const OldskoolCmd& c, int type, int start, int count)
{
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.draw.prim, OS_TRIANGLES);
    EXPECT_EQ(c.draw.start, start);
    EXPECT_EQ(c.draw.count, count);
}

bool same_bits(const mat4& a, const mat4& b)
{
    // A byte comparison tells -0 from +0, which == on floats would not.
    return memcmp(&a, &b, sizeof a) == 0;
}

// --- Matrix and texture state into commands ---------------------------------------

TEST_F(Oldskool, FirstDrawRecordsMatrixAndWhiteThenOnlyChanges)
{
    osBindTexture(k, kOther);  // no draw follows before the next bind: nothing recorded
    osBindTexture(k, kWhite);
    triangle();
    triangle();
    // The second triangle adds just a draw, because matrix and image are what the frame last
    // recorded.
    ASSERT_EQ(cmd_types(), (std::vector<int>{OS_PUSHMAT, OS_BIND_SET, OS_DRAW_ARRAYS, OS_DRAW_ARRAYS}));
    EXPECT_TRUE(same_bits(cmd(0).matrix, mat4_id()));
    EXPECT_EQ(cmd(1).image, kWhite);
    expect_draw(cmd(2), OS_DRAW_ARRAYS, 0, 3);
    expect_draw(cmd(3), OS_DRAW_ARRAYS, 3, 3);

    // A matrix equal in value but with -0 where the identity has +0 is a
    // different matrix.
    mat4 m = mat4_id();
    m.cols[3].data[0] = -0.0f;
    osLoadMatrix(k, m);
    osBindTexture(k, kOther);
    triangle();
    ASSERT_EQ(k->numcmds, 7);
    EXPECT_EQ(cmd(4).type, OS_PUSHMAT);
    EXPECT_TRUE(same_bits(cmd(4).matrix, m));
    EXPECT_EQ(cmd(5).type, OS_BIND_SET);
    EXPECT_EQ(cmd(5).image, kOther);

    // A new frame records both again, even though nothing changed.
    osReset(k);
    triangle();
    EXPECT_EQ(cmd_types(), (std::vector<int>{OS_PUSHMAT, OS_BIND_SET, OS_DRAW_ARRAYS}));
    EXPECT_EQ(cmd(1).image, kWhite);
}

TEST_F(Oldskool, MatrixCurrentAtEndAppliesToTheWholePrimitiveAndClearsComeFirst)
{
    // Vertices are stored untransformed and the matrix is recorded at osEnd, so the translation
    // after the vertex still applies to it. The clears are recorded when called, which puts them
    // ahead of the matrix and the bind.
    osBegin(k, OS_TRIANGLES);
    osVertex2fv(k, std::vector<float>{0, 0}.data());
    osClearColor4fv(k, std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}.data());
    osClearDepth(k, 0.75f);
    osTranslate3fv(k, std::vector<float>{1, 2, 3}.data());
    osEnd(k);
    ASSERT_EQ(cmd_types(),
              (std::vector<int>{OS_CLEARCOLOR, OS_CLEARDEPTH, OS_PUSHMAT, OS_BIND_SET, OS_DRAW_ARRAYS}));
    expect_vec(cmd(0).clearcolor.data, {0.1f, 0.2f, 0.3f, 0.4f});
    // The depth goes into all four components of the same field that a colour clear uses.
    expect_vec(cmd(1).clearcolor.data, {0.75f, 0.75f, 0.75f, 0.75f});
    expect_vec(cmd(2).matrix.cols[3].data, {1, 2, 3, 1});
    expect_draw(cmd(4), OS_DRAW_ARRAYS, 0, 1);

    // An empty primitive still draws, with zero vertices.
    osBegin(k, OS_TRIANGLES);
    osEnd(k);
    // Its start is 1, the number of vertices already stored, and no matrix or bind precedes it as
    // neither changed.
    expect_draw(cmd(5), OS_DRAW_ARRAYS, 1, 0);
}

// --- Immediate-mode vertices ----------------------------------------------------------

TEST_F(Oldskool, VerticesTakeTheCurrentColourAndTexCoordWhenGiven)
{
    osBegin(k, OS_TRIANGLES);
    osVertex3fv(k, std::vector<float>{1, 2, 3}.data());  // default colour (0, 0, 0, 1)
    osColor3fv(k, std::vector<float>{0.5f, 0.25f, 1}.data());
    osTexCoord2fv(k, std::vector<float>{0.125f, 0.5f}.data());
    osVertex2fv(k, std::vector<float>{4, 5}.data());
    osColor4fv(k, std::vector<float>{1, 0, 0, 0.5f}.data());
    osVertex4fv(k, std::vector<float>{6, 7, 8, 2}.data());
    osEnd(k);

    ASSERT_EQ(k->numverts, 3);
    expect_vec(k->verts[0].pos.data, {1, 2, 3, 1});
    expect_vec(k->verts[0].color.data, {0, 0, 0, 1});
    expect_vec(k->verts[0].texcoord.data, {0, 0});
    expect_vec(k->verts[1].pos.data, {4, 5, 0, 1});
    expect_vec(k->verts[1].color.data, {0.5f, 0.25f, 1, 1});
    expect_vec(k->verts[1].texcoord.data, {0.125f, 0.5f});
    expect_vec(k->verts[2].pos.data, {6, 7, 8, 2});
    expect_vec(k->verts[2].color.data, {1, 0, 0, 0.5f});

    osReset(k);
    expect_vec(k->active_color.data, {0, 0, 0, 1});
    expect_vec(k->active_texcoord.data, {0, 0});
}

// --- Client arrays ----------------------------------------------------------------------

TEST_F(Oldskool, ArraysFillMissingComponentsAndNeverTakeTheCurrentColour)
{
    const float pos[] = {1, 2, 3, 4, 5, 6};
    const float col[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
    // Set to a value that would show up in the results if a draw from arrays took the current
    // colour.
    osColor4fv(k, std::vector<float>{0.3f, 0.3f, 0.3f, 0.3f}.data());
    osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0);
    osColorPointer(k, 3, OS_FLOAT, 3, 0, col, 0);
    osDrawArrays(k, OS_TRIANGLES, 0, 3);
    ASSERT_EQ(k->numverts, 3);
    expect_vec(k->verts[2].pos.data, {5, 6, 0, 1});
    expect_vec(k->verts[2].color.data, {0.7f, 0.8f, 0.9f, 1});
    expect_vec(k->verts[2].texcoord.data, {0, 0});

    // No colour array: opaque white whatever the current colour.
    osReset(k);
    osColor4fv(k, std::vector<float>{0.3f, 0.3f, 0.3f, 0.3f}.data());
    osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0);
    osTexCoordPointer(k, 2, OS_FLOAT, 3, 0, pos, 0);
    osDrawArrays(k, OS_TRIANGLES, 0, 3);
    expect_vec(k->verts[1].color.data, {1, 1, 1, 1});
    expect_vec(k->verts[1].texcoord.data, {3, 4});
}

TEST_F(Oldskool, StrideAndOffsetPickTheCallersElements)
{
    // Width 2 elements 16 bytes apart, the first one 8 bytes in.
    const float padded[] = {-1, -1, 1, 2, -1, -1, 3, 4, -1, -1, 5, 6};
    const float packed[] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* name;
        const float* data;
        int stride;
        int offset;
    } cases[] = {
        {"stride 0", packed, 0, 0},
        {"explicit packed stride", packed, 8, 0},
        {"stride 16, offset 8", padded, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        osReset(k);
        osVertexPointer(k, 2, OS_FLOAT, 3, c.stride, c.data, c.offset);
        // The layer keeps its own packed copy, so whatever the caller's layout the stored stride
        // is 2 floats of 4 bytes and the offset 0.
        EXPECT_EQ(k->arrays[OS_VERTEX].stride, 8);
        EXPECT_EQ(k->arrays[OS_VERTEX].offset, 0);
        osDrawArrays(k, OS_TRIANGLES, 0, 3);
        ASSERT_EQ(k->numverts, 3);
        // Element i holds 2i + 1 and 2i + 2, so a read of the padding would show as -1.
        for (int i = 0; i < 3; i++)
            expect_vec(k->verts[i].pos.data, {float(2 * i + 1), float(2 * i + 2), 0, 1});
    }
    // Offset 8 on packed width-2 data skips the first element.
    osReset(k);
    osVertexPointer(k, 2, OS_FLOAT, 2, 0, packed, 8);
    osDrawArrays(k, OS_TRIANGLES, 0, 2);
    expect_vec(k->verts[0].pos.data, {3, 4, 0, 1});
}

TEST_F(Oldskool, ArraysAreCopiedOncePerChangeAndSharedByDraws)
{
    triangle();  // the copy lands after these 3 vertices
    float pos[12] = {0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0};
    osVertexPointer(k, 2, OS_FLOAT, 4, 0, pos, 0);
    pos[0] = 99;  // the caller's memory is free once the call returns
    const uint16_t a[] = {0, 1, 2};
    const uint32_t b[] = {2, 3, 0};
    osDrawElements(k, OS_TRIANGLES, 3, OS_UNSIGNED_SHORT, a);
    // A matrix change between draws adds a matrix command but must not cause a second copy of the
    // arrays.
    osTranslate3fv(k, std::vector<float>{1, 0, 0}.data());
    osDrawElements(k, OS_TRIANGLES, 3, OS_UNSIGNED_INT, b);
    osDrawArrays(k, OS_TRIANGLES, 1, 3);

    EXPECT_EQ(k->numverts, 7);
    EXPECT_EQ(k->uploaded_array_start, 3);
    EXPECT_EQ(k->uploaded_array_count, 4);
    expect_vec(k->verts[3].pos.data, {0, 0, 0, 1});
    ASSERT_EQ(k->numinds, 6);
    // Indices are stored with the copy's start added: 0, 1, 2 become 3, 4, 5 and 2, 3, 0 become 5,
    // 6, 3.
    EXPECT_EQ(std::vector<uint32_t>(k->inds, k->inds + 6), (std::vector<uint32_t>{3, 4, 5, 5, 6, 3}));
    ASSERT_EQ(cmd_types(), (std::vector<int>{OS_PUSHMAT, OS_BIND_SET, OS_DRAW_ARRAYS, OS_DRAW_ELEMENTS,
                                             OS_PUSHMAT, OS_DRAW_ELEMENTS, OS_DRAW_ARRAYS}));
    // For indexed draws start counts in the index array; for the last draw it counts vertices, 3
    // for the copy plus the caller's 1.
    expect_draw(cmd(3), OS_DRAW_ELEMENTS, 0, 3);
    expect_draw(cmd(5), OS_DRAW_ELEMENTS, 3, 3);
    expect_draw(cmd(6), OS_DRAW_ARRAYS, 4, 3);  // start counts array elements
}

// Every mix of widths the slots take (osAttribPointer allows 1 to 4 in each),
// packed and spread out, against the rule written out per component: a
// missing component of a position or colour comes from (0, 0, 0, 1), no
// colour array means white, a texture coordinate is the first two of
// (t, 0, 0, 0), none means (0, 0).
TEST_F(Oldskool, EveryWidthMixExpandsByTheSameRule)
{
    const int n = 5;
    // Gives each slot, element and component its own number, so a mix-up shows: slot 2, element 3,
    // component 1 is 232.
    auto value = [](int slot, int i, int c) { return float(100 * slot + 10 * i + c + 1); };
    // A position is required, so its width starts at 1; width 0 for the others means no array.
    // With two paddings that makes 4 * 5 * 5 * 2 = 200 mixes.
    for (int pw = 1; pw <= 4; pw++)
        for (int cw = 0; cw <= 4; cw++)
            for (int tw = 0; tw <= 4; tw++)
                for (int pad : {0, 3}) {
                    SCOPED_TRACE(testing::Message() << "widths " << pw << " " << cw << " " << tw << ", pad " << pad);
                    const int widths[3] = {pw, cw, tw};
                    std::vector<float> data[3];
                    // Drops the previous mix's array data; without it a slot of width 0 would
                    // still hold the array of an earlier mix.
                    osReset(k);
                    triangle();  // the copy lands after these
                    for (int slot = 0; slot < 3; slot++) {
                        if (widths[slot] == 0)
                            continue;
                        const int step = widths[slot] + pad;  // floats from one element to the next
                        // One spare float leads and pad floats follow each element, all -7, a
                        // value no expectation contains. Width 2 with pad 3 gives step 5 and 26
                        // floats, element i starting at float 1 + 5i.
                        data[slot].assign(size_t(1 + step * n), -7.0f);
                        for (int i = 0; i < n; i++)
                            for (int c = 0; c < widths[slot]; c++)
                                data[slot][size_t(1 + i * step + c)] = value(slot, i, c);
                        // The last argument skips the spare float, 4 bytes. The stride is in
                        // bytes, 20 for a step of 5, and 0 stands for packed.
                        osAttribPointer(k, slot, widths[slot], OS_FLOAT, n, pad ? step * 4 : 0, data[slot].data(), 4);
                    }
                    osDrawArrays(k, OS_TRIANGLES, 0, n);
                    ASSERT_EQ(k->numverts, 3 + n);
                    for (int i = 0; i < n; i++) {
                        const OldskoolVert& v = k->verts[3 + i];
                        const float fill[4] = {0, 0, 0, 1};
                        for (int c = 0; c < 4; c++) {
                            EXPECT_EQ(v.pos.data[c], c < pw ? value(0, i, c) : fill[c]) << i << " pos " << c;
                            // No array gives 1 in all four components, while an array of width 1
                            // to 3 gets 0 for missing green or blue and 1 for alpha.
                            const float colour = cw == 0 ? 1.0f : c < cw ? value(1, i, c) : fill[c];
                            EXPECT_EQ(v.color.data[c], colour) << i << " colour " << c;
                        }
                        // A vertex keeps two texture components, so widths 3 and 4 must give the
                        // same result as 2.
                        for (int c = 0; c < 2; c++)
                            EXPECT_EQ(v.texcoord.data[c], c < tw ? value(2, i, c) : 0.0f) << i << " texcoord " << c;
                    }
                }
}

// Every index type, including the last element of the arrays, lands as
// the copy's start plus the index, in order.
TEST_F(Oldskool, IndicesOfEveryTypeReachTheLastElement)
{
    triangle();
    std::vector<float> pos(2 * 300, 0.0f);
    osVertexPointer(k, 2, OS_FLOAT, 300, 0, pos.data(), 0);
    // A byte reaches element 255 at most, stored as 258; the wider types reach the last element,
    // 299, stored as 302.
    const uint8_t bytes[] = {255, 0, 7, 254};
    const uint16_t shorts[] = {299, 0, 13, 298, 1};
    const uint32_t ints[] = {0, 299, 150};
    osDrawElements(k, OS_TRIANGLES, 4, OS_UNSIGNED_BYTE, bytes);
    osDrawElements(k, OS_TRIANGLES, 5, OS_UNSIGNED_SHORT, shorts);
    // Zero indices with a null pointer are allowed and add nothing to the index array.
    osDrawElements(k, OS_TRIANGLES, 0, OS_UNSIGNED_INT, nullptr);
    osDrawElements(k, OS_TRIANGLES, 3, OS_UNSIGNED_INT, ints);
    EXPECT_EQ(std::vector<uint32_t>(k->inds, k->inds + k->numinds),
              (std::vector<uint32_t>{258, 3, 10, 257, 302, 3, 16, 301, 4, 3, 302, 153}));
}

TEST_F(Oldskool, IndicesAreReadUnsigned)
{
    // Room for each 16-bit index. No vertices come first, so the copy starts at 0 and the stored
    // indices equal the given ones.
    std::vector<float> pos(2 * 65536, 0.0f);
    osVertexPointer(k, 2, OS_FLOAT, 65536, 0, pos.data(), 0);
    // Read as signed, 200 would be -56, and 65535 in the next array -1.
    const uint8_t bytes[] = {200, 255, 0};
    const uint16_t shorts[] = {65535, 40000, 1};
    osDrawElements(k, OS_TRIANGLES, 3, OS_UNSIGNED_BYTE, bytes);
    osDrawElements(k, OS_TRIANGLES, 3, OS_UNSIGNED_SHORT, shorts);
    EXPECT_EQ(std::vector<uint32_t>(k->inds, k->inds + 6),
              (std::vector<uint32_t>{200, 255, 0, 65535, 40000, 1}));
}

TEST_F(Oldskool, ClearedColourArrayReusesTheEarlierCopyUntilAnotherArrayIsSet)
{
    const float pos[] = {0, 0, 1, 0, 1, 1};
    const float red[] = {1, 0, 0, 1, 0, 0, 1, 0, 0};
    osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0);
    osColorPointer(k, 3, OS_FLOAT, 3, 0, red, 0);
    osDrawArrays(k, OS_TRIANGLES, 0, 3);
    // A count of 0 with null data removes the colour array, but that alone does not mark the
    // arrays as changed. The next draw therefore reuses the three red vertices.
    osColorPointer(k, 3, OS_FLOAT, 0, 0, nullptr, 0);
    EXPECT_EQ(k->arrays[OS_COLOR].data, nullptr);
    osDrawArrays(k, OS_TRIANGLES, 0, 3);
    EXPECT_EQ(k->numverts, 3);
    expect_draw(cmd(3), OS_DRAW_ARRAYS, 0, 3);

    // Setting an array, even with the same data, forces a new copy, which starts at vertex 3 and
    // is white because the colour array is gone.
    osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0);
    osDrawArrays(k, OS_TRIANGLES, 0, 3);
    EXPECT_EQ(k->numverts, 6);
    expect_vec(k->verts[3].color.data, {1, 1, 1, 1});
    expect_draw(cmd(4), OS_DRAW_ARRAYS, 3, 3);
}

// --- Capacities -------------------------------------------------------------------------

TEST(OldskoolGpuSize, PowerOfTwoOfTheBytesAndFourForNothing)
{
    // 1000 vertices of 40 bytes are 40,000 bytes, rounded up to 65,536; one vertex, 40 bytes,
    // gives 64.
    EXPECT_EQ(osGpuBufferBytes(1000, sizeof(OldskoolVert)), 65536u);
    EXPECT_EQ(osGpuBufferBytes(0, sizeof(OldskoolVert)), 4u);
    EXPECT_EQ(osGpuBufferBytes(1, sizeof(OldskoolVert)), 64u);
    // 64 bytes are already a power of two and stay; one more index makes 68 and doubles the
    // buffer.
    EXPECT_EQ(osGpuBufferBytes(16, sizeof(uint32_t)), 64u);
    EXPECT_EQ(osGpuBufferBytes(17, sizeof(uint32_t)), 128u);
}

TEST_F(Oldskool, FramesLikeTheLastAllocateNothing)
{
    std::vector<float> pos(2 * 1000, 0.5f);
    std::vector<uint16_t> idx(999);
    for (size_t i = 0; i < idx.size(); i++)
        idx[i] = uint16_t(i);
    // One frame that touches all six blocks compared below: vertices, indices, commands, the
    // matrix stack and the stores of the vertex and colour arrays.
    auto frame = [&](int n) {
        osReset(k);
        osVertexPointer(k, 2, OS_FLOAT, n, 0, pos.data(), 0);
        // 500 colours of width 4 use the same 2000 floats as 1000 positions. Their count does not
        // match the positions, so the array has to be cleared before the draw; its store stays
        // allocated.
        osColorPointer(k, 4, OS_FLOAT, n / 2, 0, pos.data(), 0);
        osColorPointer(k, 4, OS_FLOAT, 0, 0, nullptr, 0);
        osDrawElements(k, OS_TRIANGLES, n - 1, OS_UNSIGNED_SHORT, idx.data());
        osPushMatrix(k);
        osPushMatrix(k);
        osDrawText2fv(k, "abc", std::vector<float>{0, 0}.data());
        osPopMatrix(k);
        osPopMatrix(k);
    };
    frame(1000);
    EXPECT_EQ(k->vertsize, 65536u);  // 1018 vertices of 40 bytes
    const void* blocks[] = {k->verts, k->inds, k->cmds, k->matstack, k->arraystore[OS_VERTEX],
                            k->arraystore[OS_COLOR]};
    const size_t sizes[] = {k->vertsize, k->indsize, k->cmdsize, k->matsize};
    // The smaller frame in the middle checks that the buffers do not shrink, which would make the
    // next large one allocate again.
    for (int n : {1000, 400, 1000}) {
        frame(n);
        const void* now[] = {k->verts, k->inds, k->cmds, k->matstack, k->arraystore[OS_VERTEX],
                             k->arraystore[OS_COLOR]};
        const size_t now_sizes[] = {k->vertsize, k->indsize, k->cmdsize, k->matsize};
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(now[i], blocks[i]) << "block " << i << ", frame of " << n;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(now_sizes[i], sizes[i]) << "capacity " << i;
    }
    EXPECT_EQ(k->nummats, 1);
}

TEST_F(Oldskool, ResetDropsArrayDataButKeepsTheirShape)
{
    const float pos[] = {0, 0, 0, 1, 0, 0, 1, 1, 0};
    osVertexPointer(k, 3, OS_FLOAT, 3, 0, pos, 0);
    // Leaves a pushed matrix and an open primitive behind, both of which the reset has to undo.
    osPushMatrix(k);
    osBegin(k, OS_TRIANGLES);
    osReset(k);
    EXPECT_EQ(k->state, OS_IDLE);
    EXPECT_EQ(k->nummats, 1);
    // With the data gone, a draw stops with an assertion until the array is set again, even though
    // count, width and stride still read as before.
    EXPECT_EQ(k->arrays[OS_VERTEX].data, nullptr);
    EXPECT_EQ(k->arrays[OS_VERTEX].count, 3);
    EXPECT_EQ(k->arrays[OS_VERTEX].vector_width, 3);
    EXPECT_EQ(k->arrays[OS_VERTEX].stride, 12);
    EXPECT_TRUE(k->arrays_changed);
    EXPECT_EQ(k->image, kWhite);
    // White is bound but not yet recorded in the new frame, so the next draw writes a bind.
    EXPECT_EQ(k->last_image, TG_NULL_HANDLE);
}

// --- Broken contracts ---------------------------------------------------------------------

using OldskoolDeathTest = Oldskool;

// The alias gives the suite a name ending in DeathTest, and GoogleTest runs such suites before the
// others. Each case's statement runs in a child process, so the state it breaks does not reach the
// next case or the teardown.
TEST_F(OldskoolDeathTest, EachBrokenPreconditionStopsWithItsText)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const float pos[] = {0, 0, 1, 0, 1, 1};
    const uint8_t three[] = {3};
    // text is the asserted expression as the source spells it. Some cases need valid steps first:
    // the pop fails because osLoadIdentity cuts the stack back to one matrix, undoing the push,
    // and the draw after osReset fails because the array data is gone.
    struct Case {
        const char* text;
        std::function<void()> run;
    } cases[] = {
        {"primtype == OS_TRIANGLES", [&] { osBegin(k, OS_LINES); }},
        {"k->state == OS_IDLE", [&] { osBegin(k, OS_TRIANGLES); osBegin(k, OS_TRIANGLES); }},
        {"k->state != OS_IDLE", [&] { osVertex2fv(k, pos); }},
        {"k->state != OS_IDLE", [&] { osEnd(k); }},
        {"array < OS_NUM_ARRAYS", [&] { osAttribPointer(k, OS_NUM_ARRAYS, 2, OS_FLOAT, 3, 0, pos, 0); }},
        {"array >= 0", [&] { osAttribPointer(k, -1, 2, OS_FLOAT, 0, 0, nullptr, 0); }},
        {"1 <= vector_width && vector_width <= 4",
         [&] { osAttribPointer(k, OS_VERTEX, 5, OS_FLOAT, 1, 0, pos, 0); }},
        {"type == OS_FLOAT", [&] { osVertexPointer(k, 2, OS_INT, 3, 0, pos, 0); }},
        {"2 <= vector_width", [&] { osVertexPointer(k, 1, OS_FLOAT, 3, 0, pos, 0); }},
        {"3 <= vector_width", [&] { osColorPointer(k, 2, OS_FLOAT, 3, 0, pos, 0); }},
        {"2 == vector_width", [&] { osTexCoordPointer(k, 3, OS_FLOAT, 2, 0, pos, 0); }},
        {"mode == OS_TRIANGLES", [&] { osDrawArrays(k, OS_POINTS, 0, 3); }},
        {"k->state == OS_IDLE", [&] { osBegin(k, OS_TRIANGLES); osDrawElements(k, OS_TRIANGLES, 1, OS_UNSIGNED_BYTE, three); }},
        {"type == OS_UNSIGNED_INT || type == OS_UNSIGNED_SHORT || type == OS_UNSIGNED_BYTE",
         [&] { osDrawElements(k, OS_TRIANGLES, 1, OS_BYTE, three); }},
        {"index < vertex_count",
         [&] { osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0); osDrawElements(k, OS_TRIANGLES, 1, OS_UNSIGNED_BYTE, three); }},
        {"index < vertex_count",  // one bad index after good ones
         [&] { const uint32_t late[] = {0, 2, 1, 3, 0}; osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0); osDrawElements(k, OS_TRIANGLES, 5, OS_UNSIGNED_INT, late); }},
        {"k->arrays[OS_VERTEX].data && k->arrays[OS_VERTEX].count",
         [&] { osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0); osReset(k); osDrawArrays(k, OS_TRIANGLES, 0, 3); }},
        {"k->arrays[OS_VERTEX].count == k->arrays[OS_TEXCOORD].count",
         [&] { osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0); osTexCoordPointer(k, 2, OS_FLOAT, 2, 0, pos, 0); osDrawArrays(k, OS_TRIANGLES, 0, 3); }},
        {"k->state == OS_IDLE", [&] { osBegin(k, OS_TRIANGLES); osDrawText2fv(k, "A", pos); }},
        {"k->nummats > 1", [&] { osPushMatrix(k); osLoadIdentity(k); osPopMatrix(k); }},
        // TG_NULL_HANDLE bound: at the first draw of a frame it would record no bind at all.
        {"k->image != TG_NULL_HANDLE",
         [&] { osBindTexture(k, TG_NULL_HANDLE); osBegin(k, OS_TRIANGLES); osEnd(k); }},
        {"k->image != TG_NULL_HANDLE",
         [&] { osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0); osDrawArrays(k, OS_TRIANGLES, 0, 3); osBindTexture(k, TG_NULL_HANDLE); osDrawArrays(k, OS_TRIANGLES, 0, 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The expression texts hold regex specials: match them literally.
        std::string literal;
        // Turns k->arrays[OS_VERTEX].count into k->arrays\[OS_VERTEX\]\.count; unescaped, the
        // brackets would be read as a character class.
        for (char ch : std::string(c.text)) {
            if (strchr("|[]().*+?^$\\{}", ch))
                literal += '\\';
            literal += ch;
        }
        // The pattern also pins the source file but leaves open what follows the colon, so moving
        // an assertion within that file does not break the test.
        EXPECT_DEATH(c.run(), "assertion failed: " + literal + " \\(src/shared/oldskool_graphics\\.cpp:");
    }
}

TEST_F(OldskoolDeathTest, ColourCountMismatchPrintsBothCountsThenStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const float pos[] = {0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_DEATH(
        {
            dup2(2, 1);  // the counts go to standard output; fold it into what is matched
            osVertexPointer(k, 2, OS_FLOAT, 3, 0, pos, 0);
            osColorPointer(k, 4, OS_FLOAT, 2, 0, pos, 0);
            osDrawArrays(k, OS_TRIANGLES, 0, 3);
        },
        "3\n2\n\nassertion failed: k->arrays\\[OS_VERTEX\\]\\.count == k->arrays\\[OS_COLOR\\]\\.count");
}

// --- Matrix stack and transforms ---------------------------------------------------------

vec4 apply(OldskoolContext* k, vec4 p)
{
    // The top of the stack is the last of nummats matrices. The point stands to the right of the
    // matrix, so the transform multiplied in last acts on it first.
    return mat4_mul_vec4(k->matstack[k->nummats - 1], p);
}

TEST_F(Oldskool, TransformsMultiplyOnTheRight)
{
    const float pi = 3.14159265358979f;
    // setup builds a matrix on a fresh identity, and in must map to want. In the scale and
    // translate case the origin moves to x = 1 and is then doubled to 2; the other order would
    // give 1.
    struct Case {
        const char* name;
        std::function<void()> setup;
        vec4 in;
        vec4 want;
    } cases[] = {
        {"translate", [&] { osTranslate3fv(k, std::vector<float>{1, 2, 3}.data()); },
         {{0, 0, 0, 1}}, {{1, 2, 3, 1}}},
        {"translate from doubles", [&] { osTranslate3dv(k, std::vector<double>{1, 2, 3}.data()); },
         {{0, 0, 0, 1}}, {{1, 2, 3, 1}}},
        {"scale then translate: the translation acts first",
         [&] {
             osScale3fv(k, std::vector<float>{2, 2, 2}.data());
             osTranslate3fv(k, std::vector<float>{1, 0, 0}.data());
         },
         {{0, 0, 0, 1}}, {{2, 0, 0, 1}}},
        {"scale from doubles", [&] { osScale3dv(k, std::vector<double>{2, 3, 4}.data()); },
         {{1, 1, 1, 1}}, {{2, 3, 4, 1}}},
        {"rotate a quarter turn about z", [&] { osRotate3fv(k, pi / 2, std::vector<float>{0, 0, 1}.data()); },
         {{1, 0, 0, 1}}, {{0, 1, 0, 1}}},
        {"rotate from doubles", [&] { osRotate3dv(k, 3.14159265358979323846 / 2, std::vector<double>{0, 0, 1}.data()); },
         {{1, 0, 0, 1}}, {{0, 1, 0, 1}}},
        {"squish: top of clip space", [&] { osVulkanSquish(k); }, {{0, 1, -1, 1}}, {{0, -1, 0, 1}}},
        {"squish: far", [&] { osVulkanSquish(k); }, {{0, 0, 1, 1}}, {{0, 0, 1, 1}}},
        {"push keeps the top", [&] { osTranslate3fv(k, std::vector<float>{1, 0, 0}.data()); osPushMatrix(k); },
         {{0, 0, 0, 1}}, {{1, 0, 0, 1}}},
        {"pop returns to the saved matrix",
         [&] {
             osPushMatrix(k);
             osTranslate3fv(k, std::vector<float>{5, 0, 0}.data());
             osPopMatrix(k);
         },
         {{0, 0, 0, 1}}, {{0, 0, 0, 1}}},
        {"ortho maps the box corner",
         [&] { osOrtho(k, 0, 4, 0, 3, 1, 3); }, {{4, 3, -1, 1}}, {{1, 1, -1, 1}}},
        {"mult by a column-order matrix",
         [&] {
             mat4 t = mat4_translate(vec3{{7, 8, 9}});
             osMultMatrix16fv(k, &t.cols[0].data[0]);
         },
         {{0, 0, 0, 1}}, {{7, 8, 9, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Also removes the extra matrix that the push case leaves, so cases do not depend on their
        // order.
        osLoadIdentity(k);
        c.setup();
        vec4 got = apply(k, c.in);
        // An absolute tolerance is needed as the float cosine of pi / 2 is not quite 0.
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(got.data[i], c.want.data[i], 1e-6f) << "component " << i;
    }
}

TEST_F(Oldskool, PerspectiveDepthsBeforeAndAfterTheClipCorrection)
{
    struct Case {
        bool squish;
        float z_eye;
        float depth;
    } cases[] = {{false, -1, -1}, {false, -100, 1}, {true, -1, 0}, {true, -100, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "squish " << c.squish << ", z " << c.z_eye);
        osLoadIdentity(k);
        // Multiplied in before the projection, the correction acts after it: it turns depths from
        // -1 to 1 into 0 to 1.
        if (c.squish)
            osVulkanSquish(k);
        osPerspective(k, 4.0f / 3.0f, 1.0f, 1, 100);
        vec4 clip = apply(k, vec4{{0, 0, c.z_eye, 1}});
        EXPECT_NEAR(clip.data[2] / clip.data[3], c.depth, 1e-5f);
    }
    // The infinite reversed projection: 1 at the near plane, toward 0 far away.
    osLoadIdentity(k);
    osReversePerspectiveIdeal(k, 1, 1, 0.5f);
    // Depth here is near over distance: 0.5 / 0.5 = 1, and 0.5 / 5000 = 0.0001, within the
    // tolerance of 0.
    vec4 nearp = apply(k, vec4{{0, 0, -0.5f, 1}});
    vec4 farp = apply(k, vec4{{0, 0, -5000, 1}});
    EXPECT_NEAR(nearp.data[2] / nearp.data[3], 1, 1e-6f);
    EXPECT_NEAR(farp.data[2] / farp.data[3], 0, 1e-3f);
}

TEST_F(Oldskool, UnnormalisedAxisAndTransposedLoads)
{
    const float pi = 3.14159265358979f;
    // The axis of length 2 is not normalised, so it scales the result: 0.5 * 4 + 0.5 = 2.5 in the
    // corner that a unit axis leaves at 1.
    osRotate3fv(k, pi / 2, std::vector<float>{0, 0, 2}.data());
    // s^2 * 4 + c^2 with s = c = sqrt(1/2)
    EXPECT_NEAR(k->matstack[0].cols[3].data[3], 2.5f, 1e-6f);

    // Written row by row, with the translation at the end of the first three rows; the transposed
    // load must move it to the last column.
    const float rows[16] = {1, 0, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1};
    osLoadTransposeMatrix16fv(k, rows);
    mat4 loaded = k->matstack[0];
    osLoadIdentity(k);
    osTranslate3fv(k, std::vector<float>{4, 5, 6}.data());
    EXPECT_TRUE(same_bits(loaded, k->matstack[0]));

    osLoadIdentity(k);
    osTranslate3fv(k, std::vector<float>{1, 0, 0}.data());
    // This matrix acts first, taking the origin to (4, 5, 6); the earlier translation then adds 1
    // to x.
    osMultTransposeMatrix16fv(k, rows);
    vec4 p = apply(k, vec4{{0, 0, 0, 1}});
    expect_vec(p.data, {5, 5, 6, 1});

    mat4 cols = mat4_scale(vec3{{2, 2, 2}});
    osLoadMatrix16fv(k, &cols.cols[0].data[0]);
    EXPECT_TRUE(same_bits(k->matstack[0], cols));
    EXPECT_EQ(k->nummats, 1);
}

TEST_F(Oldskool, FrustumMatchesItsBuilder)
{
    osFrustum(k, -1, 1, -1, 1, 1, 10);
    EXPECT_TRUE(same_bits(k->matstack[0], mat4_frustum(-1, 1, -1, 1, 1, 10)));
}

// --- Text ---------------------------------------------------------------------------------

TEST_F(Oldskool, TextLaysOutOneCellPerByte)
{
    osColor4fv(k, std::vector<float>{1, 1, 0, 1}.data());
    osDrawText2fv(k, "AB", std::vector<float>{10, 20}.data());
    ASSERT_EQ(k->numverts, 12);
    ASSERT_EQ(cmd_types(), (std::vector<int>{OS_PUSHMAT, OS_BIND_SET, OS_DRAW_ARRAYS}));
    EXPECT_EQ(cmd(1).image, kFont);
    expect_draw(cmd(2), OS_DRAW_ARRAYS, 0, 12);

    // Corners 0,1,2,0,2,3 of each cell: top-left, bottom-left, bottom-right,
    // top-right; each samples the centre of the cell's corner texel.
    const float cx[] = {0, 0, 9, 0, 9, 9};
    const float cy[] = {0, 16, 16, 0, 16, 0};
    // Half a texel inside the cell at both ends: 0 gives 0.5 and 9 gives 8.5, so the corners do
    // not sample the neighbouring cell.
    auto texel = [](float corner, float last) { return corner == 0 ? 0.5f : last - 0.5f; };
    for (int ch = 0; ch < 2; ch++) {
        // 'A' is 65: column 65 % 64 = 1 and row 65 / 64 = 1, in an image of 64 columns and 4 rows,
        // 576 by 64 texels.
        const int code = 'A' + ch;  // column 1 or 2, row 1
        for (int j = 0; j < 6; j++) {
            const OldskoolVert& v = k->verts[ch * 6 + j];
            SCOPED_TRACE(testing::Message() << "char " << ch << " corner " << j);
            expect_vec(v.pos.data, {10 + 9.0f * ch + cx[j], 20 + cy[j], 0, 1});
            expect_vec(v.texcoord.data, {((code % 64) * 9 + texel(cx[j], 9)) / 576.0f,
                                         ((code / 64) * 16 + texel(cy[j], 16)) / 64.0f});
            expect_vec(v.color.data, {1, 1, 0, 1});
        }
    }
    // A's cell spans texels 9..18 and 16..32; its corners sample the centres
    // of the texels just inside.
    EXPECT_FLOAT_EQ(k->verts[0].texcoord.data[0], 9.5f / 576);
    EXPECT_FLOAT_EQ(k->verts[2].texcoord.data[0], 17.5f / 576);
    EXPECT_FLOAT_EQ(k->verts[0].texcoord.data[1], 16.5f / 64);
    EXPECT_FLOAT_EQ(k->verts[2].texcoord.data[1], 31.5f / 64);
    // Left on the top-right corner of the last cell.
    expect_vec(k->active_texcoord.data, {(2 * 9 + 8.5f) / 576.0f, 16.5f / 64.0f});
}

TEST_F(Oldskool, HighBytesDrawFromTheLowerRows)
{
    // Column and row are the byte's remainder and quotient by 64: 200 = 3 * 64 + 8. The newline
    // has no special meaning and draws its own cell.
    struct Case {
        unsigned char byte;
        int column, row;
    } cases[] = {{200, 8, 3}, {255, 63, 3}, {128, 0, 2}, {' ', 32, 0}, {'\n', 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.byte));
        osReset(k);
        // Where char is signed, 200 becomes -56, so the layout has to go back to unsigned or the
        // column comes out negative. The lower bound below checks that.
        const char text[2] = {(char)c.byte, 0};
        osDrawText2fv(k, text, std::vector<float>{0, 0}.data());
        ASSERT_EQ(k->numverts, 6);
        expect_vec(k->verts[0].texcoord.data, {(c.column * 9 + 0.5f) / 576.0f, (c.row * 16 + 0.5f) / 64.0f});
        expect_vec(k->verts[2].texcoord.data, {(c.column * 9 + 8.5f) / 576.0f, (c.row * 16 + 15.5f) / 64.0f});
        for (int j = 0; j < 6; j++) {
            EXPECT_GE(k->verts[j].texcoord.data[0], 0.0f);
            EXPECT_LE(k->verts[j].texcoord.data[1], 1.0f);
        }
    }
}

TEST_F(Oldskool, TextRestoresTheBoundImageButStaysTheLastRecorded)
{
    osBindTexture(k, kOther);
    // Even an empty string records the font bind and a draw of no vertices.
    osDrawText2fv(k, "", std::vector<float>{0, 0}.data());
    EXPECT_EQ(k->image, kOther);
    // The bound image is back to kOther, but the last recorded one is the font, so this draw has
    // to write a bind again.
    triangle();
    ASSERT_EQ(cmd_types(), (std::vector<int>{OS_PUSHMAT, OS_BIND_SET, OS_DRAW_ARRAYS, OS_BIND_SET,
                                             OS_DRAW_ARRAYS}));
    expect_draw(cmd(2), OS_DRAW_ARRAYS, 0, 0);
    EXPECT_EQ(cmd(1).image, kFont);
    EXPECT_EQ(cmd(3).image, kOther);
}

}  // namespace
