// What docs/platform.md says under "What may surprise you", on a real window
// through the application shell (lavapipe, validation on): the shades of
// colours and of texels, which winding is culled, and the pixel projection
// that survives a resize. The guide quotes pixel_projection from here.
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "cmain.h"
#include "input.h"
#include "oldskool_graphics.h"
#include "tg_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// Window pixels with the origin at the top left, for the window's size in
// this frame.
void pixel_projection(TGWindow* wind, OldskoolContext* osk)
{
    int w = 0, h = 0;
    TG_GetDrawableSize(wind, &w, &h);  // every frame: the window may have been resized
    osLoadIdentity(osk);
    osVulkanSquish(osk);               // Vulkan's clip space: y down, depth 0 to 1
    osOrtho(osk, 0, (float)w, (float)h, 0, 0, 1);
}

// Triangles from (x, y) window pixels, three corners each.
void triangles(OldskoolContext* osk, const float (*corners)[2], int n)
{
    osBegin(osk, OS_TRIANGLES);
    for (int i = 0; i < n; ++i)
        osVertex2fv(osk, corners[i]);
    osEnd(osk);
}

// The rectangle [x0, x1) x [y0, y1) of window pixels, counter-clockwise on
// the screen.
void rectangle(OldskoolContext* osk, float x0, float y0, float x1, float y1)
{
    const float c[6][2] = {{x0, y0}, {x0, y1}, {x1, y1}, {x0, y0}, {x1, y1}, {x1, y0}};
    triangles(osk, c, 6);
}

bool near(uint32_t pixel, uint32_t grey)
{
    for (int shift : {0, 8, 16}) {
        const int a = int((pixel >> shift) & 0xff), b = int((grey >> shift) & 0xff);
        if (std::abs(a - b) > 2)
            return false;
    }
    return true;
}

class Surprises : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        wind = Startup();
        ASSERT_NE(wind, nullptr);
        osk = osCreate(wind);
        ASSERT_NE(osk, nullptr);
        m = StartupApp(wind, osk);
        in = make_input(wind);
        SDL_SetWindowPosition(TG_GetNativeWindow(wind), 0, 0);  // read back whole
    }
    static void TearDownTestSuite()
    {
        if (!wind)
            return;
        TG_WaitIdle(wind);
        close_input(in);
        ShutdownApp(m);
        osDestroy(osk);
        Shutdown(wind);
    }

    // One frame of the shell's protocol with `draw` after osReset; false
    // when the frame was not drawn.
    static bool frame(const std::function<void()>& draw)
    {
        if (!PumpEvents(m, in) || !BeginFrame(m))
            return false;
        osReset(osk);
        draw();
        IssueDraw(m);
        EndFrame(m);
        return true;
    }

    static tgtest::Screen shown_when(const std::function<bool(const tgtest::Screen&)>& ready)
    {
        return tgtest::read_window_when(TG_GetNativeWindow(wind), ready);
    }

    static TGWindow* wind;
    static OldskoolContext* osk;
    static MainState* m;
    static Input* in;
};
TGWindow* Surprises::wind = nullptr;
OldskoolContext* Surprises::osk = nullptr;
MainState* Surprises::m = nullptr;
Input* Surprises::in = nullptr;

TEST_F(Surprises, ColoursAreLinearAndTexelsAreSampledAsSrgb)
{
    // One grey texel of 128 in each channel, declared UNORM.
    static const unsigned char texel[4] = {128, 128, 128, 255};  // B, G, R, A
    alignas(TG_TextureData) unsigned char storage[sizeof(TG_TextureData) + sizeof(TG_TextureSlice)] = {};
    TG_TextureData* tex = (TG_TextureData*)storage;
    tex->w = tex->h = tex->d = tex->arrays = tex->mips = 1;
    tex->type = TG_IMAGE_2D;
    tex->format = TG_B8G8R8A8_UNORM;
    tex->data[0] = {4, texel};
    const TGImage grey = TG_CreateStaticTexture(wind, tex, TG_SAMPLER_NEAREST);
    ASSERT_NE(grey, TG_NULL_HANDLE);

    const float half[4] = {0.5f, 0.5f, 0.5f, 1};
    const float white[4] = {1, 1, 1, 1};
    auto draw = [&] {
        osClearColor4fv(osk, half);  // the background
        pixel_projection(wind, osk);
        osColor4fv(osk, half);  // left: the colour 0.5 on the white texture
        rectangle(osk, 100, 100, 300, 300);
        osColor4fv(osk, white);  // right: the texel 128 under white
        osBindTexture(osk, grey);
        rectangle(osk, 400, 100, 600, 300);
    };
    // The same number 0.5 (128 / 255) shows as 188 for a colour, linear
    // light encoded as sRGB, and as 128 for the texel, decoded from sRGB
    // when sampled and encoded again when written.
    auto shades = [](const tgtest::Screen& s) {
        return near(s.at(20, 20), 0xbcbcbc) && near(s.at(200, 200), 0xbcbcbc) &&
               near(s.at(500, 200), 0x808080);
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(frame(draw)) << i;
    const tgtest::Screen s = shown_when(shades);
    EXPECT_TRUE(shades(s)) << std::hex << "background " << s.at(20, 20) << ", colour " << s.at(200, 200)
                           << ", texel " << s.at(500, 200);
    TG_WaitIdle(wind);
    TG_DestroyImage(wind, grey);
}

TEST_F(Surprises, ClockwiseTrianglesAreCulledAndPixelsSurviveResizes)
{
    constexpr uint32_t GREEN = 0x00ff00, BLACK = 0x000000;
    const float black[4] = {0, 0, 0, 1};
    const float green[4] = {0, 1, 0, 1};
    // Counter-clockwise on the screen (y down): drawn. Clockwise: culled.
    const float ccw[3][2] = {{20, 100}, {20, 200}, {120, 200}};
    const float cw[3][2] = {{200, 100}, {300, 200}, {200, 200}};
    auto draw = [&] {
        osClearColor4fv(osk, black);
        pixel_projection(wind, osk);
        osColor4fv(osk, green);
        rectangle(osk, 10, 10, 50, 40);  // 40 x 30 pixels at (10, 10)
        triangles(osk, ccw, 3);
        triangles(osk, cw, 3);
    };
    // Inside and just outside the rectangle's corners, inside each triangle.
    auto as_drawn = [&](const tgtest::Screen& s) {
        return s.at(11, 11) == GREEN && s.at(48, 38) == GREEN && s.at(51, 25) == BLACK &&
               s.at(30, 41) == BLACK && s.at(30, 180) == GREEN && s.at(230, 180) == BLACK;
    };
    struct Size {
        int w, h;
    };
    SDL_Window* window = TG_GetNativeWindow(wind);
    for (Size size : {Size{800, 600}, Size{640, 360}, Size{1000, 700}}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
        SDL_SetWindowSize(window, size.w, size.h);
        bool reached = false;
        for (auto deadline = Clock::now() + std::chrono::seconds(5); !reached && Clock::now() < deadline;) {
            frame(draw);
            int w = 0, h = 0;
            TG_GetDrawableSize(wind, &w, &h);
            reached = w == size.w && h == size.h;
        }
        ASSERT_TRUE(reached) << "the window never reached the size";
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(frame(draw)) << i;
        const tgtest::Screen s = shown_when([&](const tgtest::Screen& s) {
            return s.w == size.w && s.h == size.h && as_drawn(s);
        });
        EXPECT_EQ(s.w, size.w);
        EXPECT_TRUE(as_drawn(s)) << std::hex << s.at(11, 11) << " " << s.at(48, 38) << " " << s.at(51, 25)
                                 << " " << s.at(30, 41) << " " << s.at(30, 180) << " " << s.at(230, 180);
    }
}

}  // namespace
