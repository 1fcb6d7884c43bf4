// The device layer on a real device (lavapipe) and a real window on the
// test's own X display, validation and synchronisation validation on. One
// window serves the whole program; the tests run in the order written.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "shader_blobs.h"
#include "tessel_graphics_vulkan.h"
#include "tg_test_util.h"

namespace {
bool g_zero_drawable = false;
bool g_fail_surface = false;
}

extern "C" SDL_bool SDL_Vulkan_CreateSurface(SDL_Window* window, VkInstance instance,
                                             VkSurfaceKHR* surface)
{
    using Fn = SDL_bool (*)(SDL_Window*, VkInstance, VkSurfaceKHR*);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "SDL_Vulkan_CreateSurface");
    if (g_fail_surface)
        return SDL_FALSE;
    return real(window, instance, surface);
}

// Interposed for the program: lets a test see the window as minimised
// (no drawable area), which a virtual display cannot produce by itself.
extern "C" void SDL_Vulkan_GetDrawableSize(SDL_Window* window, int* w, int* h)
{
    using Fn = void (*)(SDL_Window*, int*, int*);
    static Fn real = (Fn)dlsym(RTLD_NEXT, "SDL_Vulkan_GetDrawableSize");
    if (g_zero_drawable) {
        *w = 0;
        *h = 0;
        return;
    }
    real(window, w, h);
}

namespace {

using tgtest::Screen;

intptr_t value(const void* h)
{
    return (intptr_t)h;
}

const float BLACK[4] = {0, 0, 0, 1};
const float MAGENTA[4] = {1, 0, 1, 1};

struct Vert {
    float pos[4];
    float color[4];
    float uv[2];
};

// A DDS file of BGRA8 texels (masks ff0000, ff00, ff, ff000000) with a
// full mip chain given level by level, row-major from the top row.
std::vector<unsigned char> make_dds(uint32_t w, uint32_t h,
                                    const std::vector<std::vector<uint32_t>>& levels)
{
    std::vector<unsigned char> f(128, 0);
    auto put = [&](size_t off, uint32_t v) { memcpy(&f[off], &v, 4); };
    memcpy(&f[0], "DDS ", 4);
    put(4, 124);
    put(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000);
    put(12, h);
    put(16, w);
    put(20, w * 4);
    put(28, (uint32_t)levels.size());
    put(76, 32);
    put(80, 0x40 | 0x1);
    put(88, 32);
    put(92, 0xff0000);
    put(96, 0xff00);
    put(100, 0xff);
    put(104, 0xff000000);
    put(108, 0x1000 | 0x400000 | 0x8);
    for (const auto& level : levels)
        for (uint32_t texel : level) {  // 0xAARRGGBB, stored B, G, R, A
            unsigned char b[4] = {(unsigned char)texel, (unsigned char)(texel >> 8),
                                  (unsigned char)(texel >> 16), (unsigned char)(texel >> 24)};
            f.insert(f.end(), b, b + 4);
        }
    return f;
}

class Device : public ::testing::Test {
protected:
    static TGWindow* wind;

    static void SetUpTestSuite()
    {
        ASSERT_EQ(TG_Init(), 0);
        wind = TG_CreateWindow(800, 600, 8);
        ASSERT_NE(wind, nullptr);
        ASSERT_EQ(TG_CreateAppObjects(wind), 0);
    }

    static void TearDownTestSuite()
    {
        if (wind) {
            TG_WaitIdle(wind);
            TG_DestroyWindow(wind);
        }
        TG_Quit();
    }

    static void ensure_swapchain()
    {
        if (!TG_SwapchainCreated(wind)) {
            ASSERT_EQ(TG_RecreateSwapchain(wind), 0);
        }
    }

    // The drawing layer's pipeline, exactly as it describes it.
    static TGPipeline drawing_layer_pipeline(size_t push_bytes = 64, size_t vert_len = 0)
    {
        TGDescriptorLayout desc = {TG_TEXTURE_DESCRIPTOR, 1, 0, "tex"};
        TGShader shaders[2] = {
            {TG_VERTEX_SHADER, (const char*)SHADER_BLOB_BYTES(oldskool_vert),
             vert_len ? vert_len : SHADER_BLOB_SIZE(oldskool_vert)},
            {TG_FRAGMENT_SHADER, (const char*)SHADER_BLOB_BYTES(oldskool_frag),
             SHADER_BLOB_SIZE(oldskool_frag)},
        };
        TGVertexAttrib attrs[3] = {
            {0, TG_PER_VERTEX, 40, 0, TG_R32G32B32A32_SFLOAT, 0},
            {0, TG_PER_VERTEX, 40, 1, TG_R32G32B32A32_SFLOAT, 16},
            {0, TG_PER_VERTEX, 40, 2, TG_R32G32_SFLOAT, 32},
        };
        TGRasterizerInfo rast = {TG_GetNumSamples(wind), true, TG_COMPARE_LESS_OR_EQUAL,
                                 TG_GetPrimaryDepthFormat(wind)};
        TGAttachmentInfo att = {TG_GetPrimaryImageFormat(wind), 15, true, TG_BLEND_SRC_ALPHA,
                                TG_BLEND_ONE_MINUS_SRC_ALPHA, TG_BLEND_ADD};
        return TG_CreateGraphicsPipeline(wind, 1, &desc, push_bytes, 2, shaders, 3, attrs, &rast, 1,
                                         &att);
    }

    static TGImage white_texture()
    {
        alignas(TG_TextureData) unsigned char storage[sizeof(TG_TextureData) + sizeof(TG_TextureSlice)] = {};
        TG_TextureData* tex = (TG_TextureData*)storage;
        static const unsigned char texel[4] = {255, 255, 255, 255};
        tex->w = tex->h = tex->d = tex->arrays = tex->mips = 1;
        tex->type = TG_IMAGE_2D;
        tex->format = TG_B8G8R8A8_UNORM;
        tex->data[0] = {4, texel};
        return TG_CreateStaticTexture(wind, tex, TG_SAMPLER_DEFAULT);
    }

    static bool all_pixels(const Screen& s, uint32_t rgb)
    {
        for (uint32_t p : s.px)
            if (p != rgb)
                return false;
        return true;
    }
};

TGWindow* Device::wind = nullptr;

TEST_F(Device, BringUpReservesNullEntriesAndBuiltInSamplers)
{
    // Handle 0 is the null entry of every registry.
    EXPECT_EQ(*TG_FetchSamplerData(wind, TG_NULL_HANDLE), VK_NULL_HANDLE);
    EXPECT_EQ(TG_FetchBufferData(wind, TG_NULL_HANDLE)->buf, VK_NULL_HANDLE);
    EXPECT_EQ(TG_FetchImageData(wind, TG_NULL_HANDLE)->img, VK_NULL_HANDLE);
    EXPECT_EQ(TG_FetchPipelineData(wind, TG_NULL_HANDLE)->pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(TG_FetchCmdBufData(wind, TG_NULL_HANDLE)->cmdbuf, VK_NULL_HANDLE);
    EXPECT_EQ(vector_len(VkSampler, &wind->samplers), 3);
    EXPECT_NE(*TG_FetchSamplerData(wind, TG_SAMPLER_DEFAULT), VK_NULL_HANDLE);
    EXPECT_NE(*TG_FetchSamplerData(wind, TG_SAMPLER_NEAREST), VK_NULL_HANDLE);

    // Sample count: 8 wanted, halved to what colour and depth both allow.
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(wind->physical_device, &props);
    VkSampleCountFlags usable =
        props.limits.framebufferColorSampleCounts & props.limits.framebufferDepthSampleCounts;
    EXPECT_EQ(usable, (VkSampleCountFlags)(VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT));
    EXPECT_EQ(TG_GetNumSamples(wind), 4);

    // This device has one family that draws and presents.
    EXPECT_EQ(wind->graphics_queue_index, 0u);
    EXPECT_EQ(wind->present_queue_index, 0u);
    EXPECT_NE(wind->graphics_queue, VK_NULL_HANDLE);
    EXPECT_EQ(wind->present_queue, wind->graphics_queue);
    EXPECT_FALSE(TG_SwapchainCreated(wind));

    // First user handles.
    const float data[4] = {1, 2, 3, 4};
    TGBuffer vb = TG_CreateStaticVertexBuffer(wind, data, sizeof data);
    EXPECT_EQ(value(vb), 1);
    TGImage depth = TG_CreateDepthTexture(wind, TG_D32_SFLOAT, 64, 32, 4);
    EXPECT_EQ(value(depth), -1);
    EXPECT_NE(TG_FetchImageData(wind, depth)->view, VK_NULL_HANDLE);
    TGSampler s = TG_RegisterSampler(
        wind, TG_CreateSamplerImpl(wind, VK_FILTER_LINEAR, VK_FILTER_NEAREST,
                                   VK_SAMPLER_MIPMAP_MODE_NEAREST));
    EXPECT_EQ(value(s), 3);
    TG_DestroySampler(wind, s);
    TG_DestroyImage(wind, depth);
    TG_DestroyBuffer(wind, vb);

    ASSERT_EQ(TG_CreateSwapchain(wind), 0);
    ASSERT_TRUE(TG_SwapchainCreated(wind));
    EXPECT_EQ(wind->swap_extent.width, 800u);
    EXPECT_EQ(wind->swap_extent.height, 600u);
    EXPECT_TRUE(TG_GetSwapFormat(wind) == VK_FORMAT_B8G8R8A8_SRGB ||
                TG_GetSwapFormat(wind) == VK_FORMAT_R8G8B8A8_SRGB);
    EXPECT_EQ(TG_GetPrimaryImageFormat(wind), TG_GetSwapFormat(wind));
    EXPECT_EQ(TG_GetPrimaryDepthFormat(wind), VK_FORMAT_D32_SFLOAT);
    EXPECT_LT(value(TG_GetPrimaryImage(wind)), 0);
    EXPECT_LT(value(TG_GetPrimaryDepth(wind)), 0);
    for (uint32_t i = 0; i < wind->num_swapimages; i++)
        EXPECT_LT(value(wind->swapimages2[i]), 0);

    // The first command buffer handed out is handle 1.
    ASSERT_TRUE(TG_BeginFrame(wind));
    TGCmdBuf cmd = TG_FetchCmdBuf(wind);
    EXPECT_EQ(value(cmd), 1);
    tgtest::begin_rendering(wind, cmd, BLACK);
    tgtest::end_rendering(wind, cmd);
    TG_SubmitCmdBuf(wind, cmd);
    TG_EndFrame(wind);
}

TEST_F(Device, ResourcesUploadAndCoherentWritesLand)
{
    ensure_swapchain();
    TGBuffer coherent =
        TG_CreateBuffer(wind, nullptr, 4, TG_VERTEX_BUFFER_BIT | TG_COHERENT_BUFFER_BIT);
    EXPECT_LT(value(coherent), 0);
    ASSERT_EQ(TG_FetchBufferData(wind, coherent)->size, 4u);
    const unsigned char bytes[4] = {9, 8, 7, 6};
    TG_BufferSubData(wind, coherent, 0, 4, bytes);
    void* mapped = nullptr;
    ASSERT_EQ(vkMapMemory(wind->device, TG_FetchBufferData(wind, coherent)->mem, 0, 4, 0, &mapped),
              VK_SUCCESS);
    EXPECT_EQ(memcmp(mapped, bytes, 4), 0);
    vkUnmapMemory(wind->device, TG_FetchBufferData(wind, coherent)->mem);

    // A device-local dynamic buffer and a static index buffer.
    TGBuffer local = TG_CreateBuffer(wind, nullptr, 256, TG_INDEX_BUFFER_BIT | TG_COPY_BUFFER_BIT);
    EXPECT_NE(TG_FetchBufferData(wind, local)->buf, VK_NULL_HANDLE);
    const uint16_t inds[6] = {0, 1, 2, 2, 1, 3};
    TGBuffer ib = TG_CreateStaticIndexBuffer(wind, inds, sizeof inds);
    EXPECT_GT(value(ib), 0);
    EXPECT_EQ(TG_FetchBufferData(wind, ib)->size, sizeof inds);

    // 256 x 64 with three levels, rows padded in the source.
    const uint32_t pitch = 256 * 4 + 64;
    std::vector<unsigned char> texels(pitch * 64, 0x80);
    alignas(TG_TextureData) unsigned char storage[sizeof(TG_TextureData) + 3 * sizeof(TG_TextureSlice)] = {};
    TG_TextureData* tex = (TG_TextureData*)storage;
    tex->w = 256;
    tex->h = 64;
    tex->d = 1;
    tex->arrays = 1;
    tex->mips = 3;
    tex->type = TG_IMAGE_2D;
    tex->format = TG_B8G8R8A8_UNORM;
    tex->data[0] = {pitch, texels.data()};
    tex->data[1] = {pitch, texels.data()};
    tex->data[2] = {64 * 4, texels.data()};
    TGImage mipped = TG_CreateStaticTexture(wind, tex, TG_SAMPLER_NEAREST);
    EXPECT_GT(value(mipped), 0);
    EXPECT_NE(TG_FetchImageData(wind, mipped)->view, VK_NULL_HANDLE);
    EXPECT_EQ(TG_FetchImageData(wind, mipped)->sampler,
              *TG_FetchSamplerData(wind, TG_SAMPLER_NEAREST));

    // The font texture the build makes, when this build made it.
    std::ifstream font(SNAKE_BINARY_DIR "/font.dds", std::ios::binary);
    TGImage fontimg = TG_NULL_HANDLE;
    if (font) {
        std::vector<char> file((std::istreambuf_iterator<char>(font)), std::istreambuf_iterator<char>());
        fontimg = TG_CreateStaticTextureFromDDS(wind, file.data(), file.size(), TG_SAMPLER_NEAREST);
        EXPECT_NE(TG_FetchImageData(wind, fontimg)->view, VK_NULL_HANDLE);
    }

    // What cannot be made (Vulkan has no buffer of 0 bytes, no image of no
    // texels) is TG_NULL_HANDLE after one line, and takes no registry entry.
    auto registered = [&] {
        return std::vector<int32_t>{vector_len(TGBufferData, &wind->buffers),
                                    vector_len(int32_t, &wind->free_buffers),
                                    vector_len(TGImageData, &wind->images),
                                    vector_len(int32_t, &wind->free_images)};
    };
    const std::vector<int32_t> before = registered();
    testing::internal::CaptureStderr();
    EXPECT_EQ(TG_CreateBuffer(wind, nullptr, 0, TG_VERTEX_BUFFER_BIT | TG_COHERENT_BUFFER_BIT),
              TG_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to create buffer\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(TG_CreateStaticVertexBuffer(wind, nullptr, 0), TG_NULL_HANDLE);
    EXPECT_EQ(TG_CreateStaticIndexBuffer(wind, inds, 0), TG_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to create buffer\nfailed to create buffer\n");
    tex->w = 0;
    tex->mips = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TG_CreateStaticTexture(wind, tex, TG_SAMPLER_NEAREST), TG_NULL_HANDLE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to create texture staging buffer\n");
    EXPECT_EQ(registered(), before);

    const int32_t free_before = vector_len(int32_t, &wind->free_buffers);
    TG_DestroyBuffer(wind, coherent);
    TG_DestroyBuffer(wind, local);
    TG_DestroyBuffer(wind, ib);
    TG_DestroyImage(wind, mipped);
    TG_DestroyImage(wind, fontimg);
    EXPECT_EQ(vector_len(int32_t, &wind->free_buffers), free_before + 3);
}

TEST_F(Device, PipelinesBuildAndBadModulesAreRejected)
{
    ensure_swapchain();
    const int32_t npipes = vector_len(TGPipelineData, &wind->pipelines);
    TGPipeline pipe = drawing_layer_pipeline();
    ASSERT_NE(pipe, TG_NULL_HANDLE);
    EXPECT_NE(TG_FetchPipelineData(wind, pipe)->pipeline, VK_NULL_HANDLE);
    // No push constants, no vertex input: a zero-sized push range would be
    // reported by validation.
    TGDescriptorLayout desc = {TG_TEXTURE_DESCRIPTOR, 0, 0, "tex"};
    TGShader shaders[2] = {
        {TG_VERTEX_SHADER, (const char*)SHADER_BLOB_BYTES(fullscreen_tri_vert),
         SHADER_BLOB_SIZE(fullscreen_tri_vert)},
        {TG_FRAGMENT_SHADER, (const char*)SHADER_BLOB_BYTES(tonemap_1x_frag),
         SHADER_BLOB_SIZE(tonemap_1x_frag)},
    };
    TGRasterizerInfo rast = {TG_GetNumSamples(wind), false, TG_COMPARE_ALWAYS,
                             TG_GetPrimaryDepthFormat(wind)};
    TGAttachmentInfo att = {TG_GetPrimaryImageFormat(wind), 15, false, 0, 0, 0};
    TGPipeline no_push =
        TG_CreateGraphicsPipeline(wind, 1, &desc, 0, 2, shaders, 0, nullptr, &rast, 1, &att);
    EXPECT_NE(no_push, TG_NULL_HANDLE);

    testing::internal::CaptureStderr();
    TGPipeline bad = drawing_layer_pipeline(64, SHADER_BLOB_SIZE(oldskool_vert) - 2);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(bad, TG_NULL_HANDLE);
    EXPECT_EQ(err, "failed to create shader module\n");

    TG_DestroyPipeline(wind, no_push);
    TG_DestroyPipeline(wind, pipe);
    EXPECT_EQ(vector_len(TGPipelineData, &wind->pipelines), npipes + 2);
    EXPECT_EQ(vector_len(int32_t, &wind->free_pipelines), 2);
}

TEST_F(Device, ClearedFrameReachesTheWindow)
{
    ensure_swapchain();
    ASSERT_TRUE(tgtest::frame(wind, MAGENTA));
    TG_WaitIdle(wind);
    Screen s = tgtest::read_window_when(TG_GetNativeWindow(wind),
                                        [](const Screen& s) { return all_pixels(s, 0xFF00FF); });
    ASSERT_EQ(s.w, 800);
    ASSERT_EQ(s.h, 600);
    EXPECT_TRUE(all_pixels(s, 0xFF00FF)) << std::hex << s.at(0, 0) << " " << s.at(400, 300);
}

TEST_F(Device, TriangleAndTexturedQuadCoverTheirPixels)
{
    ensure_swapchain();
    TGPipeline pipe = drawing_layer_pipeline();
    ASSERT_NE(pipe, TG_NULL_HANDLE);
    TGImage white = white_texture();

    // 2 x 2 texels, red green / blue yellow, plus a 1 x 1 level.
    std::vector<unsigned char> dds = make_dds(
        2, 2, {{0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00}, {0xFF808080}});
    TGImage checker = TG_CreateStaticTextureFromDDS(wind, dds.data(), dds.size(), TG_SAMPLER_NEAREST);

    // Left: a green triangle from static buffers, drawn indexed. Its
    // corners in pixels: (200,150), (200,450), (600,450) on 800 x 600,
    // counter-clockwise on screen.
    const Vert tri[3] = {
        {{-0.5f, -0.5f, 0.5f, 1}, {0, 1, 0, 1}, {0, 0}},
        {{-0.5f, 0.5f, 0.5f, 1}, {0, 1, 0, 1}, {0, 0}},
        {{0.5f, 0.5f, 0.5f, 1}, {0, 1, 0, 1}, {0, 0}},
    };
    const uint32_t tri_inds[3] = {0, 1, 2};
    TGBuffer vb = TG_CreateStaticVertexBuffer(wind, tri, sizeof tri);
    TGBuffer ib = TG_CreateStaticIndexBuffer(wind, tri_inds, sizeof tri_inds);

    // Right: the texture on the pixel square (620,50)-(780,210), two
    // triangles from a coherent buffer drawn as arrays.
    auto nx = [](float px) { return px / 400.0f - 1.0f; };
    auto ny = [](float py) { return py / 300.0f - 1.0f; };
    const float x0 = nx(620), x1 = nx(780), y0 = ny(50), y1 = ny(210);
    const Vert quad[6] = {
        {{x0, y0, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}}, {{x0, y1, 0.5f, 1}, {1, 1, 1, 1}, {0, 1}},
        {{x1, y1, 0.5f, 1}, {1, 1, 1, 1}, {1, 1}}, {{x0, y0, 0.5f, 1}, {1, 1, 1, 1}, {0, 0}},
        {{x1, y1, 0.5f, 1}, {1, 1, 1, 1}, {1, 1}}, {{x1, y0, 0.5f, 1}, {1, 1, 1, 1}, {1, 0}},
    };
    TGBuffer qb = TG_CreateBuffer(wind, nullptr, sizeof quad,
                                  TG_VERTEX_BUFFER_BIT | TG_COHERENT_BUFFER_BIT);
    TG_BufferSubData(wind, qb, 0, sizeof quad, quad);

    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    ASSERT_TRUE(tgtest::frame(wind, BLACK, [&](TGCmdBuf cmd) {
        TG_CmdSetViewport(wind, cmd, nullptr);
        TG_CmdSetScissor(wind, cmd, nullptr);
        TG_CmdBindPipeline(wind, cmd, pipe);
        TG_CmdPushConstants(wind, cmd, pipe, 0, 64, identity);
        TGDescriptor d = {TG_TEXTURE_DESCRIPTOR, 1, {white}};
        TG_CmdBindDescriptors(wind, cmd, pipe, 0, 1, &d);
        TG_CmdBindVertexBuffer(wind, cmd, 0, vb, 0);
        TG_CmdBindIndexBuffer(wind, cmd, ib, 0, TG_INDEX_32);
        TG_CmdDrawElements(wind, cmd, 3, 1, 0, 0, 0);
        d.texture = checker;
        TG_CmdBindDescriptors(wind, cmd, pipe, 0, 1, &d);
        TG_CmdBindVertexBuffer(wind, cmd, 0, qb, 0);
        TG_CmdDrawArrays(wind, cmd, 6, 1, 0, 0);
    }));
    TG_WaitIdle(wind);

    Screen s = tgtest::read_window_when(TG_GetNativeWindow(wind), [](const Screen& s) {
        return s.at(300, 350) == 0x00FF00 && s.at(660, 90) == 0xFF0000;
    });
    ASSERT_EQ(s.w, 800);
    // Every pixel of the left part whose centre lies clearly inside the
    // triangle is green, every one clearly outside is black; pixels within
    // two pixels of an edge may be blends.
    int inside = 0, outside = 0, wrong = 0;
    for (int y = 0; y < 600; y++)
        for (int x = 0; x < 610; x++) {
            double cx = x + 0.5, cy = y + 0.5;
            double d_left = cx - 200, d_bottom = 450 - cy;
            double d_diag = (cy - 150 - 0.75 * (cx - 200)) / 1.25;  // distance to the hypotenuse
            double d = std::min({d_left, d_bottom, d_diag});
            // Outside by 2 from one edge's half-plane is outside by 2.
            if (std::fabs(d) < 2)
                continue;
            bool in = d > 0;
            uint32_t want = in ? 0x00FF00 : 0x000000;
            if (s.at(x, y) != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel (" << x << "," << y << ") is " << std::hex << s.at(x, y);
            (in ? inside : outside)++;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(inside, 55000);  // the triangle covers 60000 pixels

    // The texture's four texels, magnified with the nearest-texel sampler:
    // each quarter of the quad shows its texel unmixed, right up to the
    // middle (a sampler that blended neighbours would mix them there).
    // Black around.
    struct Probe {
        int x, y;
        uint32_t rgb;
    } const probes[] = {
        {622, 52, 0xFF0000},  {695, 125, 0xFF0000}, {777, 52, 0x00FF00},  {705, 125, 0x00FF00},
        {622, 207, 0x0000FF}, {695, 135, 0x0000FF}, {777, 207, 0xFFFF00}, {705, 135, 0xFFFF00},
        {615, 100, 0x000000}, {785, 100, 0x000000}, {700, 45, 0x000000},  {700, 215, 0x000000},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(s.at(p.x, p.y), p.rgb) << p.x << "," << p.y;

    TG_WaitIdle(wind);
    TG_DestroyBuffer(wind, qb);
    TG_DestroyBuffer(wind, ib);
    TG_DestroyBuffer(wind, vb);
    TG_DestroyImage(wind, checker);
    TG_DestroyImage(wind, white);
    TG_DestroyPipeline(wind, pipe);
}

TEST_F(Device, FrameSlotsAlternateAndKeepTheirCommandBuffers)
{
    ensure_swapchain();
    // Varying numbers of command buffers per frame: a buffer is only ever
    // handed out again by the slot whose pool made it (a pool reset of a
    // pending buffer would be reported by validation).
    std::set<intptr_t> seen[2];
    std::set<uint32_t> presented;
    for (int f = 0; f < 12; f++) {
        bool parity = TG_GetFrameParity(wind);
        ASSERT_TRUE(TG_BeginFrame(wind));
        presented.insert(wind->image_index);
        int extra = (f % 3 == 0) ? 3 : 0;
        for (int i = 0; i < extra; i++) {
            TGCmdBuf c = TG_FetchCmdBuf(wind);
            seen[parity].insert(value(c));
            TG_SubmitCmdBuf(wind, c);
        }
        TGCmdBuf cmd = TG_FetchCmdBuf(wind);
        seen[parity].insert(value(cmd));
        tgtest::begin_rendering(wind, cmd, BLACK);
        tgtest::end_rendering(wind, cmd);
        TG_SubmitCmdBuf(wind, cmd);
        TG_EndFrame(wind);
        EXPECT_NE(TG_GetFrameParity(wind), parity) << f;
    }
    for (intptr_t h : seen[0])
        EXPECT_EQ(seen[1].count(h), 0u) << h;

    // A frame with no command buffer at all still submits and presents. The
    // image it presents must already be in present layout, so it has to be
    // one that an earlier frame presented.
    bool parity = TG_GetFrameParity(wind);
    int tries = 0;
    for (;;) {
        parity = TG_GetFrameParity(wind);
        ASSERT_TRUE(TG_BeginFrame(wind));
        if (presented.count(wind->image_index))
            break;
        ASSERT_LT(++tries, 20);
        presented.insert(wind->image_index);
        TGCmdBuf cmd = TG_FetchCmdBuf(wind);
        tgtest::begin_rendering(wind, cmd, BLACK);
        tgtest::end_rendering(wind, cmd);
        TG_SubmitCmdBuf(wind, cmd);
        TG_EndFrame(wind);
    }
    TG_EndFrame(wind);
    EXPECT_NE(TG_GetFrameParity(wind), parity);
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
    TG_WaitIdle(wind);
}

TEST_F(Device, ResizeRebuildsWithNewTargets)
{
    ensure_swapchain();
    SDL_SetWindowSize(TG_GetNativeWindow(wind), 640, 480);
    tgtest::pump();
    int w = 0, h = 0;
    TG_GetDrawableSize(wind, &w, &h);
    ASSERT_EQ(w, 640);
    ASSERT_EQ(h, 480);
    TG_SetResized(wind, true);
    const intptr_t old_color = value(TG_GetPrimaryImage(wind));
    const intptr_t old_depth = value(TG_GetPrimaryDepth(wind));
    const bool parity = TG_GetFrameParity(wind);
    // The frame presents the old image; the rebuild follows it.
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
    EXPECT_FALSE(TG_GetResized(wind));
    EXPECT_NE(TG_GetFrameParity(wind), parity);
    EXPECT_NE(value(TG_GetPrimaryImage(wind)), old_color);
    EXPECT_NE(value(TG_GetPrimaryDepth(wind)), old_depth);
    EXPECT_LT(value(TG_GetPrimaryImage(wind)), 0);
    EXPECT_EQ(wind->swap_extent.width, 640u);
    EXPECT_EQ(wind->swap_extent.height, 480u);

    ASSERT_TRUE(tgtest::frame(wind, MAGENTA));
    TG_WaitIdle(wind);
    Screen s = tgtest::read_window_when(TG_GetNativeWindow(wind),
                                        [](const Screen& s) { return all_pixels(s, 0xFF00FF); });
    EXPECT_EQ(s.w, 640);
    EXPECT_TRUE(all_pixels(s, 0xFF00FF));

    SDL_SetWindowSize(TG_GetNativeWindow(wind), 800, 600);
    tgtest::pump();
    ASSERT_EQ(TG_RecreateSwapchain(wind), 0);
}

TEST_F(Device, NoDrawableAreaMeansNoSwapchain)
{
    ensure_swapchain();
    const uint32_t nimages = wind->num_swapimages;
    const int32_t free_before = vector_len(int32_t, &wind->free_images);
    g_zero_drawable = true;
    EXPECT_EQ(TG_RecreateSwapchain(wind), 0);
    EXPECT_FALSE(TG_SwapchainCreated(wind));
    EXPECT_EQ(wind->swapchain, VK_NULL_HANDLE);
    EXPECT_EQ(wind->swapimages2, nullptr);
    // The swapchain images' and both targets' slots went back.
    EXPECT_EQ(vector_len(int32_t, &wind->free_images), free_before + (int32_t)nimages + 2);
    EXPECT_EQ(TG_CreateSwapchain(wind), 0);
    EXPECT_FALSE(TG_SwapchainCreated(wind));
    EXPECT_FALSE(TG_BeginFrame(wind));
    g_zero_drawable = false;
    ASSERT_EQ(TG_RecreateSwapchain(wind), 0);
    EXPECT_TRUE(TG_SwapchainCreated(wind));
    EXPECT_EQ(vector_len(int32_t, &wind->free_images), free_before);
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
}

TEST_F(Device, RebuildsLeaveRegistriesAsTheyWere)
{
    ensure_swapchain();
    ASSERT_EQ(TG_RecreateSwapchain(wind), 0);
    const void_vector images = wind->images, free_images = wind->free_images;
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(TG_RecreateSwapchain(wind), 0);
    EXPECT_EQ(wind->images.len, images.len);
    EXPECT_EQ(wind->images.size, images.size);
    EXPECT_EQ(wind->free_images.len, free_images.len);
    EXPECT_EQ(wind->free_images.size, free_images.size);
    EXPECT_EQ(wind->num_render_finished, wind->num_swapimages);
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
}

VkResult VKAPI_CALL failing_submit(VkQueue, uint32_t, const VkSubmitInfo*, VkFence)
{
    return VK_ERROR_OUT_OF_HOST_MEMORY;
}

TEST_F(Device, FailedSubmissionDoesNotStallLaterFrames)
{
    ensure_swapchain();
    // A hang here is the fault under test: end the program instead of
    // waiting for the test runner's limit.
    alarm(120);
    const bool parity = TG_GetFrameParity(wind);
    PFN_vkQueueSubmit real = vkQueueSubmit;
    vkQueueSubmit = failing_submit;
    testing::internal::CaptureStderr();
    bool began = tgtest::frame(wind, BLACK);
    std::string err = testing::internal::GetCapturedStderr();
    vkQueueSubmit = real;
    ASSERT_TRUE(began);
    EXPECT_EQ(err, "failed to submit command buffers\n");
    EXPECT_EQ(TG_GetFrameParity(wind), parity);

    for (int f = 0; f < 4; f++)
        ASSERT_TRUE(tgtest::frame(wind, f == 3 ? MAGENTA : BLACK)) << f;
    TG_WaitIdle(wind);
    alarm(0);
    Screen s = tgtest::read_window_when(TG_GetNativeWindow(wind),
                                        [](const Screen& s) { return all_pixels(s, 0xFF00FF); });
    EXPECT_TRUE(all_pixels(s, 0xFF00FF));
}

PFN_vkQueueWaitIdle g_real_wait_idle = nullptr;

// The wait runs, then reports the device lost, as a driver whose device was
// lost during the upload does.
VkResult VKAPI_CALL wait_idle_device_lost(VkQueue queue)
{
    g_real_wait_idle(queue);
    return VK_ERROR_DEVICE_LOST;
}

// Uploads whose commands were never submitted, or whose wait reports a lost
// device: no handle, one line each, nothing left in the registries.
TEST_F(Device, UploadsThatNeverRanGiveNoHandle)
{
    ensure_swapchain();
    const float verts[4] = {1, 2, 3, 4};
    const uint16_t inds[2] = {0, 1};
    const uint32_t texel = 0xFF00FF00;
    alignas(TG_TextureData) unsigned char storage[sizeof(TG_TextureData) + sizeof(TG_TextureSlice)] = {};
    TG_TextureData* tex = (TG_TextureData*)storage;
    tex->w = tex->h = tex->d = tex->arrays = tex->mips = 1;
    tex->type = TG_IMAGE_2D;
    tex->format = TG_B8G8R8A8_UNORM;
    tex->data[0] = {4, &texel};

    struct Case {
        const char* line;
        void (*fail)();
        void (*restore)();
    };
    static PFN_vkQueueSubmit real_submit;
    const Case cases[] = {
        {"failed to submit upload commands\n",
         [] {
             real_submit = vkQueueSubmit;
             vkQueueSubmit = failing_submit;
         },
         [] { vkQueueSubmit = real_submit; }},
        {"failed to wait for upload commands\n",
         [] {
             g_real_wait_idle = vkQueueWaitIdle;
             vkQueueWaitIdle = wait_idle_device_lost;
         },
         [] { vkQueueWaitIdle = g_real_wait_idle; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const void_vector buffers = wind->buffers, free_buffers = wind->free_buffers;
        const void_vector images = wind->images, free_images = wind->free_images;
        c.fail();
        testing::internal::CaptureStderr();
        const TGBuffer vb = TG_CreateStaticVertexBuffer(wind, verts, sizeof verts);
        const TGBuffer ib = TG_CreateStaticIndexBuffer(wind, inds, sizeof inds);
        const TGImage img = TG_CreateStaticTexture(wind, tex, TG_SAMPLER_DEFAULT);
        std::string err = testing::internal::GetCapturedStderr();
        c.restore();

        EXPECT_EQ(vb, TG_NULL_HANDLE);
        EXPECT_EQ(ib, TG_NULL_HANDLE);
        EXPECT_EQ(img, TG_NULL_HANDLE);
        EXPECT_EQ(err, std::string(c.line) + c.line + c.line);
        EXPECT_EQ(wind->buffers.len, buffers.len);
        EXPECT_EQ(wind->free_buffers.len, free_buffers.len);
        EXPECT_EQ(wind->images.len, images.len);
        EXPECT_EQ(wind->free_images.len, free_images.len);
    }

    // With the device back, the same calls give working handles.
    const TGBuffer vb2 = TG_CreateStaticVertexBuffer(wind, verts, sizeof verts);
    const TGImage img2 = TG_CreateStaticTexture(wind, tex, TG_SAMPLER_DEFAULT);
    EXPECT_NE(vb2, TG_NULL_HANDLE);
    EXPECT_NE(img2, TG_NULL_HANDLE);
    TG_DestroyBuffer(wind, vb2);
    TG_DestroyImage(wind, img2);
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
}

VkResult g_acquire_error = VK_SUCCESS;

VkResult VKAPI_CALL failing_acquire(VkDevice, VkSwapchainKHR, uint64_t, VkSemaphore, VkFence,
                                    uint32_t*)
{
    return g_acquire_error;
}

// An acquisition error other than out of date: no frame, one line for each
// distinct error however often it comes, and each attempt waits for the
// next tick of the window's 1/60 s grid rather than letting the loop spin.
TEST_F(Device, AcquireErrorsArePacedAndReportedOnce)
{
    ensure_swapchain();
    const VkResult errors[] = {VK_ERROR_SURFACE_LOST_KHR, VK_ERROR_DEVICE_LOST, VK_ERROR_SURFACE_LOST_KHR};
    constexpr int kPassesEach = 10;
    PFN_vkAcquireNextImageKHR real = vkAcquireNextImageKHR;
    vkAcquireNextImageKHR = failing_acquire;
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    int began = 0;
    for (VkResult e : errors) {
        g_acquire_error = e;
        for (int i = 0; i < kPassesEach; i++)
            began += TG_BeginFrame(wind);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string err = testing::internal::GetCapturedStderr();
    vkAcquireNextImageKHR = real;

    EXPECT_EQ(began, 0);
    EXPECT_EQ(err, "failed to acquire swapchain image: VK_ERROR_SURFACE_LOST_KHR\n"
                   "failed to acquire swapchain image: VK_ERROR_DEVICE_LOST\n");
    // 30 attempts end on 30 ticks of the grid: at least 29 periods apart.
    EXPECT_GE(seconds, 29 / 60.0) << "the attempts were not paced";
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
}

TEST_F(Device, BindingTheNullTextureStopsAtAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ensure_swapchain();
    TGPipeline pipe = drawing_layer_pipeline();
    ASSERT_NE(pipe, TG_NULL_HANDLE);
    TGDescriptor desc = {};
    desc.type = TG_TEXTURE_DESCRIPTOR;
    desc.binding = 1;
    desc.texture = TG_NULL_HANDLE;  // the registry's empty entry
    ASSERT_TRUE(tgtest::frame(wind, BLACK, [&](TGCmdBuf cmd) {
        EXPECT_DEATH(TG_CmdBindDescriptors(wind, cmd, pipe, 0, 1, &desc),
                     "assertion failed: TG_FetchImageData\\(wind, descriptors\\[i\\]\\.texture\\)->view != "
                     "VK_NULL_HANDLE");
    }));
    TG_WaitIdle(wind);
    TG_DestroyPipeline(wind, pipe);
}

TEST_F(Device, FailedWindowCreationReleasesWhatItMade)
{
    // The surface fails after the window, the instance and the messenger
    // exist: all three must go (validation reports a messenger left behind
    // when its instance is destroyed).
    const Uint32 next_id = SDL_GetWindowID(TG_GetNativeWindow(wind)) + 1;
    g_fail_surface = true;
    testing::internal::CaptureStderr();
    TGWindow* failed = TG_CreateWindow(320, 200, 8);
    std::string err = testing::internal::GetCapturedStderr();
    g_fail_surface = false;
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(err, "failed to create surface\n");
    EXPECT_EQ(SDL_GetWindowFromID(next_id), nullptr);
    // The first window is untouched.
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
}

// Lavapipe has 1 and 4 samples: 2 asked for gives 4, not 1, which a
// multisampled target resolved into the window cannot use.
TEST_F(Device, TwoSamplesOnADeviceWithFourGiveFour)
{
    TGWindow* other = TG_CreateWindow(160, 120, 2);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(TG_GetNumSamples(other), 4);
    TG_DestroyWindow(other);
    ASSERT_TRUE(tgtest::frame(wind, BLACK));
}

}  // namespace
