// Device-layer decisions that need no device: choosing the physical device,
// the sample count and the surface format, laying out a texture's mip chain
// for upload, collecting vertex input, and the contracts that are checked
// before any Vulkan object is made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <regex>
#include <string>
#include <vector>

#include "tessel_graphics_vulkan.h"

// Every operator new of the program is counted, so a test can see whether a
// call made in every frame reaches the heap.
namespace {
// Checks the device layer's choices, layouts and contracts without a Vulkan device. Choice and
// layout functions get plain tables and their results are compared, while the contract tests run
// calls on a zeroed window record and match the text of the assertion that ends the process. The
// recording test swaps a Vulkan function pointer for one that stores its arguments. The replaced
// operator new below adds to this counter, which is never reset, so a test has to compare its
// value before and after the call it measures.
long g_news = 0;
}
#if defined(__GNUC__) && !defined(__clang__)
// The replacements below pair with each other; g++ only sees free().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Has to return a distinct non-null pointer even for zero bytes, whereas malloc(0) may return
// null; asking for 1 byte keeps a null result meaning failure.
void* operator new(std::size_t n)
{
    g_news++;
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](std::size_t n)
{
    return operator new(n);
}
// The memory came from malloc, so each form of delete has to hand it to free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
// Sized forms are replaced too, since the compiler may call them instead of the plain ones; free
// needs no size.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// EXPECT_DEATH takes a regular expression, so assertion text has to be escaped first. "!(w & 1)"
// becomes "!\(w & 1\)"; unescaped, the parentheses would only group and the text would not match.
// In the replacement, $& stands for the matched character.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// --- Device choice -------------------------------------------------------------

struct FakeDevice {
    const char* name;
    VkPhysicalDeviceType type;
    std::vector<VkQueueFlags> families;  // queue count 1 each, unless flags has bit 31
    // Runs parallel to families: entry i tells whether family i can present.
    std::vector<VkBool32> present;
};

// Turns the short description into the arrays TG_RateDevice takes. The id becomes a made-up device
// handle that the tests only compare, so they can tell which device was picked.
QueriedDevice rate(const FakeDevice& d, uintptr_t id)
{
    std::vector<VkQueueFamilyProperties> fam;
    for (VkQueueFlags f : d.families) {
        VkQueueFamilyProperties p{};
        p.queueFlags = f & 0x7fffffffu;
        p.queueCount = (f & 0x80000000u) ? 0 : 1;
        fam.push_back(p);
    }
    return TG_RateDevice((VkPhysicalDevice)id, d.type, VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT,
                         (uint32_t)fam.size(), fam.data(), d.present.data());
}

constexpr VkPhysicalDeviceType DISCRETE = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr VkPhysicalDeviceType INTEGRATED = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr VkPhysicalDeviceType VIRTUAL = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
constexpr VkPhysicalDeviceType CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr VkQueueFlags G = VK_QUEUE_GRAPHICS_BIT;
constexpr VkQueueFlags C = VK_QUEUE_COMPUTE_BIT;
// Bit 31 is these tables' own mark for a family with no queues. The rate helper strips it from the
// flags and sets the queue count to 0 instead.
constexpr VkQueueFlags EMPTY = 0x80000000u;

TEST(DeviceChoice, RatingByTypeAndQueueFamilies)
{
    struct Case {
        FakeDevice dev;
        int32_t score;
        uint32_t graphics, present;
    };
    // The type sets the score, but it drops to 0 when either a graphics or a presenting family is
    // missing. A missing family is reported as 0xFFFFFFFF, while the one that was found keeps its
    // index. In the case with no queues, family 0 has the graphics flag but is passed over, so
    // both indices are 1.
    const Case cases[] = {
        {{"discrete", DISCRETE, {G | C}, {1}}, 3, 0, 0},
        {{"integrated", INTEGRATED, {G}, {1}}, 2, 0, 0},
        {{"virtual", VIRTUAL, {G}, {1}}, 2, 0, 0},
        {{"cpu", CPU, {G}, {1}}, 1, 0, 0},
        {{"discrete, cannot present", DISCRETE, {G, C}, {0, 0}}, 0, 0, 0xFFFFFFFF},
        {{"no graphics family", INTEGRATED, {C}, {1}}, 0, 0xFFFFFFFF, 0},
        {{"no families", DISCRETE, {}, {}}, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {{"graphics family with no queues", DISCRETE, {G | EMPTY, G}, {0, 1}}, 3, 1, 1},
        // The first presenting family wins even when the graphics one could.
        {{"separate present family", DISCRETE, {C, G, C}, {1, 1, 0}}, 3, 1, 0},
        {{"graphics cannot present", INTEGRATED, {G, C}, {0, 1}}, 2, 0, 1},
    };
    for (const Case& c : cases) {
        QueriedDevice q = rate(c.dev, 1);
        EXPECT_EQ(q.score, c.score) << c.dev.name;
        EXPECT_EQ(q.graphics_index, c.graphics) << c.dev.name;
        EXPECT_EQ(q.present_index, c.present) << c.dev.name;
    }
}

TEST(DeviceChoice, SortsHighestFirstAndKeepsOrderAmongEquals)
{
    struct Case {
        const char* name;
        std::vector<FakeDevice> devs;
        uintptr_t chosen;  // 1-based position in enumeration order, 0 = none
    };
    const FakeDevice discrete = {"d", DISCRETE, {G}, {1}};
    const FakeDevice mute_discrete = {"md", DISCRETE, {G}, {0}};
    const FakeDevice integrated = {"i", INTEGRATED, {G}, {1}};
    const FakeDevice cpu = {"c", CPU, {G}, {1}};
    const Case cases[] = {
        {"discrete after integrated", {integrated, cpu, discrete}, 3},
        {"two discrete: first enumerated", {cpu, discrete, discrete}, 2},
        {"discrete that cannot present loses", {mute_discrete, integrated}, 2},
        {"integrated before cpu", {cpu, integrated, cpu}, 2},
        {"equal scores keep order", {cpu, cpu, cpu}, 1},
        {"nothing usable", {mute_discrete, mute_discrete}, 0},
        {"no devices", {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<QueriedDevice> rated;
        // Ids start at 1 so that a null handle can mean that no device was chosen.
        for (size_t i = 0; i < c.devs.size(); i++)
            rated.push_back(rate(c.devs[i], i + 1));
        QueriedDevice q = TG_ChooseDevice(rated.data(), (uint32_t)rated.size());
        EXPECT_EQ((uintptr_t)q.dev, c.chosen) << c.name;
        // When even the best score is 0 the result is an all-zero record, not the top entry of the
        // list. Its graphics index is therefore 0 and not 0xFFFFFFFF, so a caller has to look at
        // the score or handle first.
        if (c.chosen == 0) {
            EXPECT_EQ(q.score, 0) << c.name;
            EXPECT_EQ(q.graphics_index, 0u) << c.name;
            EXPECT_EQ(q.msaa_samples, 0u) << c.name;
        }
    }
}

TEST(DeviceChoice, StableSortKeepsEqualKeysInOrder)
{
    QueriedDevice d[6] = {};
    const int32_t scores[6] = {1, 3, 1, 2, 3, 0};
    for (int i = 0; i < 6; i++) {
        d[i].score = scores[i];
        // The index field serves as a tag for the starting position. The scores 1, 3, 1, 2, 3, 0
        // sort to 3, 3, 2, 1, 1, 0, and equal scores must keep their tags rising: 1 before 4 and 0
        // before 2. Choosing the first enumerated of two equal devices depends on this.
        d[i].graphics_index = (uint32_t)i;
    }
    stable_sort(d, 6, sizeof d[0], cmp_device);
    const uint32_t order[6] = {1, 4, 3, 0, 2, 5};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(d[i].graphics_index, order[i]) << i;
}

// From 2 up, the nearest usable count of at least 2 in doublings (ties to
// the smaller), 0 when there is none; 1 and 0 ask for one sample.
TEST(SampleCount, NearestUsableCountOfAtLeastTwo)
{
    // Distance is counted in doublings, not in samples. For 8 with 2 and 16 usable, 16 is one
    // doubling away and 2 is two, so 16 wins. For 4 with 2 and 8 usable both are one away, and the
    // smaller is taken.
    struct Case {
        uint32_t msaa;
        VkSampleCountFlags usable;
        uint32_t expect;
    } const cases[] = {
        {8, 0x1 | 0x2 | 0x4, 4}, {8, 0x1 | 0x4, 4},        {8, 0x1 | 0x2 | 0x4 | 0x8, 8},
        {8, 0x1 | 0x2, 2},       {2, 0x1 | 0x4, 4},        {16, 0x1 | 0x4, 4},
        {4, 0x1 | 0x2 | 0x8, 2}, {8, 0x1 | 0x2 | 0x10, 16}, {8, 0x1, 0},
        {2, 0x1, 0},             {1, 0x1 | 0x4, 1},        {0, 0x1 | 0x4, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TG_ChooseSampleCount(c.msaa, c.usable), c.expect) << c.msaa << " " << c.usable;
}

// A match needs both the sRGB format and the sRGB colour space. Entry 0 fails on the format and
// entry 1 on the colour space, so entry 2 wins, and it beats entry 3 by coming earlier in the
// list.
TEST(SurfaceFormat, FirstSrgbEightBitFormatElseTheFirstOffered)
{
    const VkColorSpaceKHR SRGB = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const VkColorSpaceKHR OTHER = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    const VkSurfaceFormatKHR a[] = {{VK_FORMAT_B8G8R8A8_UNORM, SRGB},
                                    {VK_FORMAT_R8G8B8A8_SRGB, OTHER},
                                    {VK_FORMAT_R8G8B8A8_SRGB, SRGB},
                                    {VK_FORMAT_B8G8R8A8_SRGB, SRGB}};
    VkSurfaceFormatKHR got = TG_ChooseSurfaceFormat(4, a);
    EXPECT_EQ(got.format, VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(got.colorSpace, SRGB);
    // Neither entry has an sRGB format, so the first is taken as it stands, although it is not an
    // eight-bit one.
    const VkSurfaceFormatKHR none[] = {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, SRGB},
                                       {VK_FORMAT_B8G8R8A8_UNORM, SRGB}};
    EXPECT_EQ(TG_ChooseSurfaceFormat(2, none).format, VK_FORMAT_A2B10G10R10_UNORM_PACK32);
}

// --- Texture upload layout ---------------------------------------------------------

struct Texture {
    // Owns the bytes of a TG_TextureData together with the slices that follow it in memory, one
    // for each mip level.
    std::vector<unsigned char> storage;
    // Points into storage, so a Texture must not be copied: the copy's pointer would still lead to
    // the original's buffer.
    TG_TextureData* tex;
    Texture(uint32_t w, uint32_t h, uint32_t mips)
    {
        // The slice array trails the struct, so its room has to be added by hand. The resize also
        // zeroes the slices, which stay without pixel data unless a test fills them in.
        storage.resize(sizeof(TG_TextureData) + mips * sizeof(TG_TextureSlice));
        tex = (TG_TextureData*)storage.data();
        *tex = TG_TextureData{};
        tex->w = w;
        tex->h = h;
        tex->d = 1;
        tex->arrays = 1;
        tex->mips = mips;
        tex->type = TG_IMAGE_2D;
        tex->format = TG_B8G8R8A8_UNORM;
    }
};

TEST(TextureLayout, StagingSizeAndLevelOffsets)
{
    struct Case {
        uint32_t w, h, mips;
        size_t total;
        std::vector<size_t> offsets;
    };
    // Levels are packed back to back at 4 bytes a pixel. For 256 x 64 that is 65536 bytes, then
    // 128 x 32 for 16384 and 64 x 16 for 4096, so the levels start at 0, 65536 and 81920.
    const Case cases[] = {
        {1, 1, 1, 4, {0}},
        {256, 64, 3, 65536 + 16384 + 4096, {0, 65536, 81920}},
        {4, 2, 2, 32 + 8, {0, 32}},
        {6, 6, 2, 144 + 36, {0, 144}},  // only levels before the last must halve evenly
    };
    for (const Case& c : cases) {
        Texture t(c.w, c.h, c.mips);
        // Filled with 999, which no case expects, so an offset that was not written shows up.
        std::vector<size_t> offsets(c.mips, 999);
        EXPECT_EQ(TG_TextureStagingLayout(t.tex, offsets.data()), c.total) << c.w << "x" << c.h;
        EXPECT_EQ(offsets, c.offsets) << c.w << "x" << c.h;
    }
}

TEST(TextureLayoutDeath, LevelsBeforeTheLastMustHalveEvenly)
{
    size_t offsets[3];
    // With two levels this size is accepted, because the 3 x 3 level is the last. A third level
    // would have to halve 3, which trips the check on the width.
    Texture six(6, 6, 3);  // level 1 is 3 x 3
    EXPECT_DEATH(TG_TextureStagingLayout(six.tex, offsets), literal("!(w & 1)"));
    // The width halves evenly from 4 to 2 here, so it is the height check that fires.
    Texture tall(8, 6, 3);  // level 1 is 4 x 3
    EXPECT_DEATH(TG_TextureStagingLayout(tall.tex, offsets), literal("!(h & 1)"));
}

TEST(TextureLayout, RowPitchIsDroppedWhenPacking)
{
    // Level 0: 2 x 2 with 4 bytes of padding per row; level 1: 1 x 1, tight.
    Texture t(2, 2, 2);
    const unsigned char level0[] = {1, 2,  3,  4,  5,  6,  7,  8,  0xEE, 0xEE, 0xEE, 0xEE,
                                    9, 10, 11, 12, 13, 14, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE};
    const unsigned char level1[] = {21, 22, 23, 24};
    // The pitch of 12 bytes is 8 bytes of pixels plus the 4 of padding. Packing has to advance the
    // source by 12 but the destination by 8.
    t.tex->data[0] = {12, level0};
    t.tex->data[1] = {4, level1};
    size_t offsets[2];
    size_t total = TG_TextureStagingLayout(t.tex, offsets);
    // The total is 16 + 4 = 20 bytes, so the buffer has no slack and none of the 0xEE bytes may
    // turn up in it.
    std::vector<unsigned char> out(total, 0);
    TG_PackTextureLevels(t.tex, offsets, out.data());
    const std::vector<unsigned char> expect = {1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                                               11, 12, 13, 14, 15, 16, 21, 22, 23, 24};
    EXPECT_EQ(out, expect);
}

// --- Vertex input and pipeline contracts ------------------------------------------------

TEST(VertexInput, BindingsInOrderOfFirstUse)
{
    // Binding 1 is met first and takes slot 0, binding 0 takes slot 1, and the third attribute
    // reuses slot 0, which leaves two bindings for three attributes.
    const TGVertexAttrib attrs[] = {
        {1, TG_PER_VERTEX, 12, 0, TG_R32G32B32_SFLOAT, 0},
        {0, TG_PER_VERTEX, 8, 1, TG_R32G32_SFLOAT, 0},
        {1, TG_PER_VERTEX, 12, 2, TG_R32_SFLOAT, 8},
    };
    VkVertexInputBindingDescription b[MAX_VERTEX_INPUTS] = {};
    VkVertexInputAttributeDescription a[MAX_VERTEX_INPUTS] = {};
    ASSERT_EQ(TG_CollectVertexInput(3, attrs, b, a), 2u);
    EXPECT_EQ(b[0].binding, 1u);
    EXPECT_EQ(b[0].stride, 12u);
    EXPECT_EQ(b[1].binding, 0u);
    EXPECT_EQ(b[1].stride, 8u);
    EXPECT_EQ(b[1].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    EXPECT_EQ(a[2].location, 2u);
    // Attributes carry the binding number, not the slot it was stored in, so this is 1 even though
    // the binding sits in slot 0.
    EXPECT_EQ(a[2].binding, 1u);
    EXPECT_EQ(a[2].format, VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(a[2].offset, 8u);
}

TEST(VertexInput, DrawingLayerVertexIsOneBindingThreeAttributes)
{
    // One interleaved vertex: two groups of four floats at 0 and 16 and a pair at 32, which ends
    // at 40 bytes, the stride.
    const TGVertexAttrib attrs[] = {
        {0, TG_PER_VERTEX, 40, 0, TG_R32G32B32A32_SFLOAT, 0},
        {0, TG_PER_VERTEX, 40, 1, TG_R32G32B32A32_SFLOAT, 16},
        {0, TG_PER_VERTEX, 40, 2, TG_R32G32_SFLOAT, 32},
    };
    VkVertexInputBindingDescription b[MAX_VERTEX_INPUTS] = {};
    VkVertexInputAttributeDescription a[MAX_VERTEX_INPUTS] = {};
    ASSERT_EQ(TG_CollectVertexInput(3, attrs, b, a), 1u);
    EXPECT_EQ(b[0].stride, 40u);
    EXPECT_EQ(a[1].offset, 16u);
    EXPECT_EQ(a[2].format, VK_FORMAT_R32G32_SFLOAT);
}

// Contracts are checked before the first Vulkan call, so a window record
// with no device behind it is enough to see them fire.
struct DeadWindow {
    TGWindow* wind = (TGWindow*)calloc(1, sizeof(TGWindow));
    // Frees the record only. A test that registers or pushes something has to call
    // TG_FreeRegistries before this runs.
    ~DeadWindow() { free(wind); }
};

// Builds a pipeline description in which the three last parameters can each break one contract.
// The values 64, 40 and 2 keep to all three, so a test changes one of them and knows which check
// has to fire.
TGPipeline make_pipeline(TGWindow* wind, size_t push_bytes, int stride2, int nshaders = 2)
{
    TGDescriptorLayout desc = {TG_TEXTURE_DESCRIPTOR, 1, 0, "tex"};
    // Holds one shader more than allowed, so that a call with MAX_SHADERS + 1 still points at real
    // elements.
    TGShader shaders[MAX_SHADERS + 1] = {};
    TGVertexAttrib attrs[] = {
        {0, TG_PER_VERTEX, 40, 0, TG_R32G32B32A32_SFLOAT, 0},
        {0, TG_PER_VERTEX, stride2, 1, TG_R32G32B32A32_SFLOAT, 16},
    };
    TGRasterizerInfo rast = {4, true, TG_COMPARE_LESS_OR_EQUAL, TG_D32_SFLOAT};
    TGAttachmentInfo att = {TG_B8G8R8A8_SRGB, 15, true, TG_BLEND_SRC_ALPHA,
                            TG_BLEND_ONE_MINUS_SRC_ALPHA, TG_BLEND_ADD};
    return TG_CreateGraphicsPipeline(wind, 1, &desc, push_bytes, nshaders, shaders, 2, attrs, &rast,
                                     1, &att);
}

TEST(PipelineContractDeath, CheckedBeforeAnythingIsCreated)
{
    DeadWindow d;
    // EXPECT_DEATH runs its statement in a child process, so the window here is untouched and
    // serves the following checks too. 129 is one byte past the limit.
    EXPECT_DEATH(make_pipeline(d.wind, 129, 40), literal("push_bytes <= 128"));
    // Both attributes read from binding 0, which can have only one stride, so 32 against 40 is
    // refused.
    EXPECT_DEATH(make_pipeline(d.wind, 64, 32),
                 literal("vertexattribs[i].stride == vertexBinding[binding_idx].stride"));
    EXPECT_DEATH(make_pipeline(d.wind, 64, 40, MAX_SHADERS + 1), literal("nshaders <= MAX_SHADERS"));
    // The same rule for the input rate: the strides agree at 8, but the two attributes of binding
    // 0 differ in rate.
    TGVertexAttrib rates[] = {{0, TG_PER_VERTEX, 8, 0, TG_R32G32_SFLOAT, 0},
                              {0, 1, 8, 1, TG_R32G32_SFLOAT, 0}};
    VkVertexInputBindingDescription b[2];
    VkVertexInputAttributeDescription a[2];
    EXPECT_DEATH(TG_CollectVertexInput(2, rates, b, a),
                 literal("input_rate == vertexBinding[binding_idx].inputRate"));
}

TEST(BufferContractDeath, DynamicBuffersStartEmptyAndWritesStayInBounds)
{
    DeadWindow d;
    const char bytes[4] = {};
    // A coherent buffer may not be given initial data, so passing bytes has to stop the call.
    EXPECT_DEATH(TG_CreateBuffer(d.wind, bytes, 4, TG_VERTEX_BUFFER_BIT | TG_COHERENT_BUFFER_BIT),
                 literal("!data"));
    TG_RegisterBuffer(d.wind, TGBufferData{}, true);
    // The handles are null and only the size of 4 counts, because the bounds are checked before
    // Vulkan is reached.
    TGBuffer four = TG_RegisterBuffer(d.wind, TGBufferData{VK_NULL_HANDLE, VK_NULL_HANDLE, 4}, false);
    // A record of size 0, as a buffer that was not created would have; even a write of one byte
    // has to be refused.
    TGBuffer failed = TG_RegisterBuffer(d.wind, TGBufferData{}, false);
    const std::string msg = literal("offset + len <= buffer.size");
    EXPECT_DEATH(TG_BufferSubData(d.wind, four, 0, 5, bytes), msg);
    EXPECT_DEATH(TG_BufferSubData(d.wind, four, 4, 1, bytes), msg);
    // SIZE_MAX + 2 wraps round to 1, which is within the 4 bytes, so comparing the sum alone would
    // let this write through.
    EXPECT_DEATH(TG_BufferSubData(d.wind, four, SIZE_MAX, 2, bytes), msg);
    EXPECT_DEATH(TG_BufferSubData(d.wind, failed, 0, 1, bytes), msg);
    TG_FreeRegistries(d.wind);
}

TEST(FrameContractDeath, AtMost256CommandBuffersPerFrame)
{
    DeadWindow d;
    // Entry 0 is a filler, since the command buffers used below are numbered from 1.
    vector_push_back(TGCmdBufData, &d.wind->cmdbufs, TGCmdBufData{});
    // Submits 257 command buffers, one more than a frame may hold.
    for (int32_t i = 1; i <= 257; i++) {
        vector_push_back(TGCmdBufData, &d.wind->cmdbufs, TGCmdBufData{});
        vector_push_back(int32_t, &d.wind->submitted_cmdbufs[0], i);
    }
    EXPECT_DEATH(TG_EndFrame(d.wind), literal("ncmds <= 256"));
    TG_FreeRegistries(d.wind);
}

// --- Recording without a device ----------------------------------------------------

struct RecordedBarrier {
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkPipelineStageFlags from = 0, to = 0;
    // Copies of the barriers, because the caller's array need not outlive the call.
    std::vector<VkImageMemoryBarrier> images;
};
RecordedBarrier g_barrier;

// Has the exact signature and calling convention of vkCmdPipelineBarrier so that it can take its
// place. Each call overwrites what the one before recorded.
void VKAPI_CALL record_barrier(VkCommandBuffer cmd, VkPipelineStageFlags from,
                               VkPipelineStageFlags to, VkDependencyFlags, uint32_t,
                               const VkMemoryBarrier*, uint32_t, const VkBufferMemoryBarrier*,
                               uint32_t nimages, const VkImageMemoryBarrier* images)
{
    g_barrier.cmd = cmd;
    g_barrier.from = from;
    g_barrier.to = to;
    g_barrier.images.assign(images, images + nimages);
}

TEST(Recording, ImageBarriersPassThroughWithoutTouchingTheHeap)
{
    DeadWindow d;
    vector_push_back(TGCmdBufData, &d.wind->cmdbufs, TGCmdBufData{});
    // Entry 1 gets a made-up handle that is only compared. Handle 1 passed to the call below has
    // to resolve to it.
    vector_push_back(TGCmdBufData, &d.wind->cmdbufs,
                     TGCmdBufData{(VkCommandBuffer)(uintptr_t)0xC0});
    TG_RegisterImage(d.wind, TGImageData{}, true);
    TGImage colour = TG_RegisterImage(d.wind, TGImageData{(VkImage)(uintptr_t)0x11, {}, {}, {}}, false);
    TGImage depth = TG_RegisterImage(d.wind, TGImageData{(VkImage)(uintptr_t)0x22, {}, {}, {}}, false);
    // The entry point is a variable, so it can be swapped; the real value is kept and put back at
    // the end, or later tests would still call the recorder.
    const PFN_vkCmdPipelineBarrier real = vkCmdPipelineBarrier;
    vkCmdPipelineBarrier = record_barrier;
    // Reserved before counting, because the recorder runs inside the measured call and its own
    // growth would be counted as an allocation. The room is enough for the list of 40 as well.
    g_barrier.images.reserve(40);

    // The shell's start-of-frame barriers.
    TGImageBarrier b[3] = {
        {TG_IMAGE_LAYOUT_UNDEFINED, TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
         TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, colour, TG_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
        {TG_IMAGE_LAYOUT_UNDEFINED, TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0,
         TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, colour, TG_IMAGE_ASPECT_COLOR_BIT, 2, 3, 4, 5},
        {TG_IMAGE_LAYOUT_UNDEFINED, TG_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0,
         TG_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, depth, TG_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0,
         1},
    };
    const long news = g_news;
    TG_CmdPipelineBarrier(d.wind, (TGCmdBuf)(intptr_t)1, TG_STAGE_TOP_OF_PIPE_BIT,
                          TG_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0, nullptr, 3, b);
    // Only the difference matters, since everything allocated earlier in the program is in the
    // counter too.
    EXPECT_EQ(g_news, news) << "a per-frame barrier allocated";

    EXPECT_EQ(g_barrier.cmd, (VkCommandBuffer)(uintptr_t)0xC0);
    EXPECT_EQ(g_barrier.from, (VkPipelineStageFlags)VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT);
    EXPECT_EQ(g_barrier.to, (VkPipelineStageFlags)VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    ASSERT_EQ(g_barrier.images.size(), 3u);
    const VkImageMemoryBarrier& c = g_barrier.images[1];
    EXPECT_EQ(c.sType, VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    EXPECT_EQ(c.pNext, nullptr);
    EXPECT_EQ(c.image, (VkImage)(uintptr_t)0x11);
    EXPECT_EQ(c.oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(c.newLayout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    EXPECT_EQ(c.dstAccessMask, (VkAccessFlags)VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
    // Equal family indices mean that the barrier does not transfer ownership between queue
    // families.
    EXPECT_EQ(c.srcQueueFamilyIndex, 0u);
    EXPECT_EQ(c.dstQueueFamilyIndex, 0u);
    // The second barrier uses 2, 3, 4 and 5 for its range, so fields that were swapped on the way
    // would show.
    EXPECT_EQ(c.subresourceRange.baseMipLevel, 2u);
    EXPECT_EQ(c.subresourceRange.levelCount, 3u);
    EXPECT_EQ(c.subresourceRange.baseArrayLayer, 4u);
    EXPECT_EQ(c.subresourceRange.layerCount, 5u);
    EXPECT_EQ(g_barrier.images[2].image, (VkImage)(uintptr_t)0x22);
    EXPECT_EQ(g_barrier.images[2].subresourceRange.aspectMask,
              (VkImageAspectFlags)VK_IMAGE_ASPECT_DEPTH_BIT);

    // A long list still arrives whole and in order.
    std::vector<TGImageBarrier> many(40, b[0]);
    // Only the last entry differs, so finding it at 39 with the colour image still at 38 shows
    // that the list was neither cut short nor reordered.
    many[39].image = depth;
    TG_CmdPipelineBarrier(d.wind, (TGCmdBuf)(intptr_t)1, TG_STAGE_TOP_OF_PIPE_BIT,
                          TG_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0, nullptr, 40, many.data());
    ASSERT_EQ(g_barrier.images.size(), 40u);
    EXPECT_EQ(g_barrier.images[38].image, (VkImage)(uintptr_t)0x11);
    EXPECT_EQ(g_barrier.images[39].image, (VkImage)(uintptr_t)0x22);

    vkCmdPipelineBarrier = real;
    TG_FreeRegistries(d.wind);
}

}  // namespace
