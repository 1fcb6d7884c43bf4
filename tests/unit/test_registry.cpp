// Handle registries of the device layer on a window record with no device
// behind it: registration, lookup, reuse of freed slots, handle signs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tessel_graphics_vulkan.h"

namespace {

// Escapes regex metacharacters, because EXPECT_DEATH reads its string argument as a pattern. For
// example, "a.b" becomes "a\.b", so the dot matches only a dot.
std::string literal(const std::string& text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Handles are pointers, but these tests care about their sign and index, so they are compared as
// signed integers.
intptr_t value(const void* handle)
{
    return (intptr_t)handle;
}

// A window record laid out as TG_CreateWindow and TG_CreateAppObjects leave
// it: the null entry of every registry, and the two built-in samplers
// (fake non-null values: nothing here talks to a device).
struct FakeWindow {
    // calloc zeroes the record, so the registrations below start from zeroed registries and the
    // order they run in decides the indices.
    TGWindow* wind = (TGWindow*)calloc(1, sizeof(TGWindow));
    FakeWindow()
    {
        TG_RegisterSampler(wind, VK_NULL_HANDLE);
        TG_RegisterBuffer(wind, TGBufferData{}, true);
        TG_RegisterImage(wind, TGImageData{}, true);
        TG_RegisterPipeline(wind, TGPipelineData{});
        // The null sampler already holds index 0, so these two land on 1 and 2, where the sampler
        // constants expect them.
        TG_RegisterSampler(wind, (VkSampler)(uintptr_t)0x1001);
        TG_RegisterSampler(wind, (VkSampler)(uintptr_t)0x1002);
        // Entry 0 is pushed directly, which makes 1 the first command buffer index out of range.
        vector_push_back(TGCmdBufData, &wind->cmdbufs, TGCmdBufData{});
    }
    ~FakeWindow()
    {
        // The registries are reached through wind, so they must be released before the record
        // itself.
        TG_FreeRegistries(wind);
        free(wind);
    }
};

// The tag lets a test tell which record a handle reaches without a real image behind it.
TGImageData image_tagged(uintptr_t tag)
{
    TGImageData d{};
    d.sampler = (VkSampler)tag;  // a borrowed member: never destroyed by the registry
    return d;
}

TEST(Registry, FirstUserHandlesFollowTheReservedEntries)
{
    FakeWindow f;
    EXPECT_EQ(value(TG_RegisterImage(f.wind, image_tagged(1), true)), 1);
    EXPECT_EQ(value(TG_RegisterBuffer(f.wind, TGBufferData{}, true)), 1);
    EXPECT_EQ(value(TG_RegisterPipeline(f.wind, TGPipelineData{})), 1);
    EXPECT_EQ(value(TG_RegisterSampler(f.wind, VK_NULL_HANDLE)), 3);
    EXPECT_EQ(*TG_FetchSamplerData(f.wind, TG_SAMPLER_DEFAULT), (VkSampler)(uintptr_t)0x1001);
    EXPECT_EQ(*TG_FetchSamplerData(f.wind, TG_SAMPLER_NEAREST), (VkSampler)(uintptr_t)0x1002);
    EXPECT_EQ(value(TG_EnumToSampler(TG_SAMPLER_NEAREST_INDEX)), value(TG_SAMPLER_NEAREST));
}

TEST(Registry, DynamicHandlesAreNegatedAndFetchByAbsoluteValue)
{
    FakeWindow f;
    for (uintptr_t i = 1; i <= 4; i++)
        TG_RegisterImage(f.wind, image_tagged(i), true);
    // Static images hold 1 to 4, so this one gets index 5, and the false argument makes its handle
    // -5.
    TGImage dyn = TG_RegisterImage(f.wind, image_tagged(5), false);
    EXPECT_EQ(value(dyn), -5);
    EXPECT_EQ(TG_FetchImageData(f.wind, dyn), TG_FetchImageData(f.wind, (TGImage)(intptr_t)5));
    EXPECT_EQ(TG_FetchImageData(f.wind, dyn)->sampler, (VkSampler)(uintptr_t)5);

    TGBuffer dbuf = TG_RegisterBuffer(f.wind, TGBufferData{VK_NULL_HANDLE, VK_NULL_HANDLE, 77}, false);
    // Buffers are numbered apart from images: the first one is still index 1 after five images.
    EXPECT_EQ(value(dbuf), -1);
    EXPECT_EQ(TG_FetchBufferData(f.wind, dbuf)->size, 77u);
    // Samplers and pipelines have no dynamic kind.
    EXPECT_GT(value(TG_RegisterPipeline(f.wind, TGPipelineData{})), 0);
}

// The sign comes from the new registration, not from the slot's former use. Freeing 7 and then 3
// hands out -3, then 7, and with no freed slot left the next image extends the registry to 8.
TEST(Registry, DestroyedSlotsAreReusedLastFreedFirst)
{
    FakeWindow f;
    TGImage img[8];
    for (uintptr_t i = 1; i <= 7; i++)
        img[i] = TG_RegisterImage(f.wind, image_tagged(i), true);
    TG_DestroyImage(f.wind, img[7]);
    TG_DestroyImage(f.wind, img[3]);
    EXPECT_EQ(value(TG_RegisterImage(f.wind, image_tagged(30), false)), -3);
    EXPECT_EQ(value(TG_RegisterImage(f.wind, image_tagged(70), true)), 7);
    EXPECT_EQ(value(TG_RegisterImage(f.wind, image_tagged(80), true)), 8);
    // The old positive handle 3 now reaches the record that was registered as -3, since both share
    // one slot.
    EXPECT_EQ(TG_FetchImageData(f.wind, img[3])->sampler, (VkSampler)(uintptr_t)30);

    TGBuffer b = TG_RegisterBuffer(f.wind, TGBufferData{}, false);
    TG_DestroyBuffer(f.wind, b);
    EXPECT_EQ(value(TG_RegisterBuffer(f.wind, TGBufferData{}, true)), 1);
    TGPipeline p = TG_RegisterPipeline(f.wind, TGPipelineData{});
    TG_DestroyPipeline(f.wind, p);
    EXPECT_EQ(TG_RegisterPipeline(f.wind, TGPipelineData{}), p);
    TGSampler s = TG_RegisterSampler(f.wind, VK_NULL_HANDLE);
    TG_DestroySampler(f.wind, s);
    EXPECT_EQ(TG_RegisterSampler(f.wind, VK_NULL_HANDLE), s);
}

TEST(Registry, DestroyingTheNullHandleDoesNothing)
{
    FakeWindow f;
    TG_DestroyImage(f.wind, TG_NULL_HANDLE);
    TG_DestroyBuffer(f.wind, TG_NULL_HANDLE);
    TG_DestroyPipeline(f.wind, TG_NULL_HANDLE);
    TG_DestroySampler(f.wind, TG_NULL_HANDLE);
    // Had a null handle been put on a free list, the next registration would take over reserved
    // entry 0 instead of returning 1.
    EXPECT_EQ(f.wind->free_images.len + f.wind->free_buffers.len + f.wind->free_pipelines.len +
                  f.wind->free_samplers.len,
              0);
    EXPECT_EQ(value(TG_RegisterImage(f.wind, TGImageData{}, true)), 1);
}

// Each death statement runs in a child process, so the registries here stay as FakeWindow left
// them. Index 1 is the first one past the null entry, while samplers hold 0 to 2 and so fail from
// 3.
TEST(RegistryDeath, IndexAtTheElementCountIsRejected)
{
    FakeWindow f;
    const std::string msg = literal("i < vec->len");
    EXPECT_DEATH(TG_FetchImageData(f.wind, (TGImage)(intptr_t)1), msg);
    EXPECT_DEATH(TG_FetchImageData(f.wind, (TGImage)(intptr_t)-1), msg);
    EXPECT_DEATH(TG_FetchBufferData(f.wind, (TGBuffer)(intptr_t)1), msg);
    EXPECT_DEATH(TG_FetchSamplerData(f.wind, (TGSampler)(intptr_t)3), msg);
    EXPECT_DEATH(TG_FetchPipelineData(f.wind, (TGPipeline)(intptr_t)1), msg);
    EXPECT_DEATH(TG_FetchCmdBufData(f.wind, (TGCmdBuf)(intptr_t)1), msg);
    EXPECT_DEATH(TG_DestroyImage(f.wind, (TGImage)(intptr_t)9), msg);
    // A command buffer handle that was never fetched.
    EXPECT_DEATH(TG_SubmitCmdBuf(f.wind, (TGCmdBuf)(intptr_t)2), msg);
}

TEST(RegistryDeath, HandlesBeyond32BitsDoNotAliasRealEntries)
{
    FakeWindow f;
    TG_RegisterImage(f.wind, TGImageData{}, true);  // entry 1 exists
    const std::string msg = literal("i < vec->len");
    if (sizeof(intptr_t) > 4) {
        // 2^32 + 1 cut to 32 bits would be 1, an entry that exists, so only a check on the full
        // width rejects it. The negative form tests the same after the sign is dropped.
        const intptr_t high = (intptr_t)1 << 32;
        EXPECT_DEATH(TG_FetchImageData(f.wind, (TGImage)(high + 1)), msg);
        EXPECT_DEATH(TG_FetchImageData(f.wind, (TGImage)(-(high + 1))), msg);
    }
    // INTPTR_MIN has no positive counterpart in intptr_t, so it is the edge case of taking a
    // handle's absolute value.
    EXPECT_DEATH(TG_FetchImageData(f.wind, (TGImage)INTPTR_MIN), msg);
}

}  // namespace
