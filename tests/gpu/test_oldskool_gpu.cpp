// The drawing layer on a real device (lavapipe): what reaches the screen,
// read back from the X server, and how the context is made and refused.
// One device for the whole program: bringing one up is the slow part.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "oldskool_graphics.h"
#include "tessel_graphics.h"
#include "tessel_image.h"
#include "tg_test_util.h"

namespace {

constexpr int W = 320;
constexpr int H = 240;

struct Rgb {
    int r, g, b;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c)
{
    return os << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

bool near(Rgb a, Rgb b, int tol = 3)
{
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// What the X server shows in the window.
struct Screen {
    int w = 0, h = 0;
    std::vector<Rgb> px;
    Rgb at(int x, int y) const { return px[(size_t)y * (size_t)w + (size_t)x]; }
};

Screen grab(SDL_Window* window)
{
    const tgtest::Screen raw = tgtest::read_window(window);
    Screen out;
    out.w = raw.w;
    out.h = raw.h;
    out.px.reserve(raw.px.size());
    for (uint32_t p : raw.px)
        out.px.push_back(Rgb{int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)});
    return out;
}

class OldskoolGpu : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(TG_Init(), 0);
        wind = TG_CreateWindow(W, H, 8);
        ASSERT_NE(wind, nullptr);
        ASSERT_EQ(TG_CreateAppObjects(wind), 0);
        ASSERT_EQ(TG_CreateSwapchain(wind), 0);
        k = osCreate(wind);
        ASSERT_NE(k, nullptr);
        const int f = TG_GetSwapFormat(wind);
        srgb = f == TG_B8G8R8A8_SRGB || f == TG_R8G8B8A8_SRGB;
    }
    static void TearDownTestSuite()
    {
        if (wind) {
            TG_WaitIdle(wind);
            osDestroy(k);
            TG_DestroyWindow(wind);
        }
        TG_Quit();
    }
    void SetUp() override
    {
        if (!k)
            GTEST_SKIP() << "no device";
    }

    // Byte value the screen shows for a linear colour component.
    static int shown(float linear)
    {
        float v = linear;
        if (srgb)
            v = linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1 / 2.4f) - 0.055f;
        return (int)std::lround(v * 255.0f);
    }

    // One frame: the shell's barriers and black-cleared multisampled pass,
    // the layer's commands through osSubmit, resolve and present.
    static bool frame(const std::function<void()>& draw, OldskoolContext* ctx = k)
    {
        pump();
        osReset(ctx);
        // Pixel coordinates, origin at the top left, y down.
        osVulkanSquish(ctx);
        osOrtho(ctx, 0, (float)W, (float)H, 0, -1, 1);
        draw();
        if (!TG_BeginFrame(wind))
            return false;
        TGCmdBuf cmd = TG_FetchCmdBuf(wind);
        begin_rendering(cmd);
        osSubmit(ctx, cmd, TG_GetFrameParity(wind));
        end_rendering(cmd);
        TG_SubmitCmdBuf(wind, cmd);
        TG_EndFrame(wind);
        return true;
    }

    // The window's content once `ready` holds (presentation reaches the X
    // server a little later), or the last reading after a few seconds.
    static Screen shown_when(const std::function<bool(const Screen&)>& ready)
    {
        Screen s;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            s = grab(TG_GetNativeWindow(wind));
            if (s.w >= W && s.h >= H && ready(s))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return s;
    }

    static void pump()
    {
        SDL_Event e;
        while (SDL_PollEvent(&e)) {
        }
    }

    static void begin_rendering(TGCmdBuf cmd)
    {
        const TGImage images[3] = {TG_GetPrimaryImage(wind), TG_GetSwapImage(wind),
                                   TG_GetPrimaryDepth(wind)};
        TGImageBarrier b[3] = {};
        for (int i = 0; i < 3; i++) {
            const bool depth = i == 2;
            b[i].old_layout = TG_IMAGE_LAYOUT_UNDEFINED;
            b[i].new_layout = depth ? TG_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                    : TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            b[i].dst_access = depth ? TG_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT
                                    : TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            b[i].image = images[i];
            b[i].aspect = depth ? TG_IMAGE_ASPECT_DEPTH_BIT : TG_IMAGE_ASPECT_COLOR_BIT;
            b[i].nlevels = 1;
            b[i].nlayers = 1;
        }
        TG_CmdPipelineBarrier(wind, cmd, TG_STAGE_TOP_OF_PIPE_BIT, TG_STAGE_ALL_COMMANDS_BIT, 0,
                              nullptr, 0, nullptr, 3, b);
        TGAttachment color = {};
        color.image = images[0];
        color.load_op = TG_ATTACHMENT_CLEAR;
        color.store_op = TG_ATTACHMENT_STORE;
        color.clear_color[3] = 1.0f;
        color.resolve_op = TG_RESOLVE_AVERAGE;
        color.resolve_image = images[1];
        TGAttachment depth = {};
        depth.image = images[2];
        depth.load_op = TG_ATTACHMENT_CLEAR;
        depth.store_op = TG_ATTACHMENT_STORE;
        depth.clear_depth = 1.0f;
        depth.resolve_op = TG_RESOLVE_NONE;
        TG_CmdBeginRenderPass(wind, cmd, 1, &color, &depth, nullptr);
    }

    static void end_rendering(TGCmdBuf cmd)
    {
        TG_CmdEndRenderPass(wind, cmd);
        TGImageBarrier b = {};
        b.old_layout = TG_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        b.new_layout = TG_IMAGE_LAYOUT_PRESENT_SRC;
        b.src_access = TG_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        b.image = TG_GetSwapImage(wind);
        b.aspect = TG_IMAGE_ASPECT_COLOR_BIT;
        b.nlevels = 1;
        b.nlayers = 1;
        TG_CmdPipelineBarrier(wind, cmd, TG_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                              TG_STAGE_BOTTOM_OF_PIPE_BIT, 0, nullptr, 0, nullptr, 1, &b);
    }

    static TGWindow* wind;
    static OldskoolContext* k;
    static bool srgb;
};

TGWindow* OldskoolGpu::wind = nullptr;
OldskoolContext* OldskoolGpu::k = nullptr;
bool OldskoolGpu::srgb = false;

// An axis-aligned rectangle as two triangles, counter-clockwise on screen.
void rect(OldskoolContext* k, float x0, float y0, float x1, float y1)
{
    osBegin(k, OS_TRIANGLES);
    const float corners[6][2] = {{x0, y0}, {x0, y1}, {x1, y1}, {x0, y0}, {x1, y1}, {x1, y0}};
    for (const auto& c : corners)
        osVertex2fv(k, c);
    osEnd(k);
}

TEST_F(OldskoolGpu, PrimitivesArraysBlendingAndClearsReachTheScreen)
{
    const float red[4] = {1, 0, 0, 1};
    const float half_red[4] = {1, 0, 0, 0.5f};
    const float blue[4] = {0, 0, 1, 1};
    const float grey[4] = {0.5f, 0.5f, 0.5f, 1};
    // A quad from client arrays: four corners, green, six 16-bit indices.
    const float quad[8] = {200, 20, 200, 100, 300, 100, 300, 20};
    const float green[16] = {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    const uint16_t quad_indices[6] = {0, 1, 2, 0, 2, 3};

    ASSERT_TRUE(frame([&] {
        // Red triangle, vertex by vertex: corner at (20, 20), legs of 80.
        osColor4fv(k, red);
        osBegin(k, OS_TRIANGLES);
        const float tri[3][2] = {{20, 20}, {20, 100}, {100, 100}};
        for (const auto& v : tri)
            osVertex2fv(k, v);
        osEnd(k);

        osVertexPointer(k, 2, OS_FLOAT, 4, 0, quad, 0);
        osColorPointer(k, 4, OS_FLOAT, 4, 0, green, 0);
        osDrawElements(k, OS_TRIANGLES, 6, OS_UNSIGNED_SHORT, quad_indices);
    }));
    Screen s = shown_when([](const Screen& s) { return s.at(250, 60).g > 200; });
    const Rgb black{0, 0, 0};
    EXPECT_EQ(s.at(30, 90).r, 255) << s.at(30, 90);     // inside the triangle
    EXPECT_TRUE(near(s.at(30, 90), Rgb{255, 0, 0}));
    EXPECT_TRUE(near(s.at(90, 30), black)) << s.at(90, 30);  // beyond its hypotenuse
    EXPECT_TRUE(near(s.at(10, 60), black)) << s.at(10, 60);
    for (auto [x, y] : {std::pair{205, 25}, std::pair{295, 95}, std::pair{250, 60}, std::pair{295, 25}})
        EXPECT_TRUE(near(s.at(x, y), Rgb{0, 255, 0})) << x << "," << y << " " << s.at(x, y);
    EXPECT_TRUE(near(s.at(250, 110), black)) << s.at(250, 110);

    // Alpha 0.5 over a blue clear, and a clear between two draws: the first
    // rectangle is wiped by the grey clear, the second paints over it.
    ASSERT_TRUE(frame([&] {
        osClearColor4fv(k, blue);
        osColor4fv(k, half_red);
        rect(k, 20, 120, 100, 200);
        osColor4fv(k, red);
        rect(k, 200, 20, 300, 100);
        osClearColor4fv(k, grey);
        osColor4fv(k, blue);
        rect(k, 200, 120, 300, 200);
    }));
    const Rgb grey_shown{shown(0.5f), shown(0.5f), shown(0.5f)};
    s = shown_when([&](const Screen& s) { return near(s.at(250, 60), grey_shown); });
    const Rgb blended{shown(0.5f), 0, shown(0.5f)};
    // The blended rectangle was cleared away too; it was drawn before the grey clear.
    EXPECT_TRUE(near(s.at(60, 160), grey_shown)) << s.at(60, 160);
    EXPECT_TRUE(near(s.at(250, 60), grey_shown)) << s.at(250, 60);
    EXPECT_TRUE(near(s.at(250, 160), Rgb{0, 0, 255})) << s.at(250, 160);

    // Blending without a later clear.
    ASSERT_TRUE(frame([&] {
        osClearColor4fv(k, blue);
        osColor4fv(k, half_red);
        rect(k, 20, 120, 100, 200);
    }));
    s = shown_when([&](const Screen& s) { return near(s.at(60, 160), blended); });
    EXPECT_TRUE(near(s.at(60, 160), blended)) << s.at(60, 160) << " want " << blended;
    EXPECT_TRUE(near(s.at(150, 160), Rgb{0, 0, 255})) << s.at(150, 160);
}

// Texels of the font file, for comparing glyph cells with the screen.
struct Font {
    std::vector<unsigned char> bytes;
    TG_TextureData* tex = nullptr;
    ~Font() { free(tex); }
    int alpha(int x, int y) const
    {
        const unsigned char* row = (const unsigned char*)tex->data[0].data + (size_t)y * tex->data[0].row_pitch;
        return row[x * 4 + 3];
    }
};

TEST_F(OldskoolGpu, TextLightsThePixelsTheFontHas)
{
    Font font;
    std::ifstream in("font.dds", std::ios::binary);
    font.bytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(dds_try_decode(font.bytes.data(), font.bytes.size(), &font.tex), TG_DDS_OK);
    ASSERT_EQ(font.tex->w, 576u);
    ASSERT_EQ(font.tex->h, 64u);

    // One unit per pixel, cells on whole pixels: every pixel centre falls on
    // a texel centre.
    const char text[] = {'A', 'g', '#', (char)223, 0};
    const float x0 = 16, y0 = 24;
    ASSERT_TRUE(frame([&] {
        osColor4fv(k, std::vector<float>{1, 1, 1, 1}.data());
        osDrawText2fv(k, text, std::vector<float>{x0, y0}.data());
        // A marker that tells this frame has arrived.
        rect(k, 300, 200, 310, 210);
    }));
    Screen s = shown_when([](const Screen& s) { return s.at(305, 205).r > 200; });

    // The font's sampler takes the nearest texel with no anisotropic
    // filtering, so every pixel of a cell shows exactly its texel: white
    // where the glyph has one, the black clear where it has none. (Text at
    // a fractional scale: ScaledTextShowsNothingOutsideEachGlyph.)
    auto grey = [&](int i, int tx, int ty) { return s.at((int)x0 + 9 * i + tx, (int)y0 + ty).g; };
    for (int i = 0; text[i]; i++) {
        const int code = (unsigned char)text[i];
        SCOPED_TRACE(testing::Message() << "byte " << code);
        const int cx = (code % 64) * 9, cy = (code / 64) * 16;
        int lit = 0, wrong = 0;
        for (int ty = 0; ty < 16; ty++)
            for (int tx = 0; tx < 9; tx++) {
                const bool on = font.alpha(cx + tx, cy + ty) == 255;
                lit += on;
                if (on ? grey(i, tx, ty) < 250 : grey(i, tx, ty) > 5) {
                    if (wrong++ < 8) {
                        ADD_FAILURE() << "texel " << tx << "," << ty << (on ? " lit" : " unlit") << ", pixel "
                                      << grey(i, tx, ty);
                    }
                }
            }
        EXPECT_GT(lit, 10);
        EXPECT_EQ(wrong, 0);
    }
    // The cells hold real glyphs, lit and unlit, including the one from row 3.
    bool row3_lit = false;
    for (int ty = 0; ty < 16; ty++)
        for (int tx = 0; tx < 9; tx++)
            row3_lit |= font.alpha((223 % 64) * 9 + tx, 3 * 16 + ty) == 255;
    EXPECT_TRUE(row3_lit) << "the font has no glyph for byte 223";
}

// Text drawn through a matrix that scales it by a fraction: the edges of
// the cells fall inside pixels, which the multisampled rasteriser shades at
// their centres even where those lie beyond the cell. Each glyph is drawn on
// its own, apart from the others, at many offsets from the pixel grid; every
// pixel it lights must lie within one texel of a lit texel of its own cell,
// so no sliver of a neighbouring cell of the texture shows beside or below
// it, and nothing lights up under a space.
TEST_F(OldskoolGpu, ScaledTextShowsNothingOutsideEachGlyph)
{
    Font font;
    std::ifstream in("font.dds", std::ios::binary);
    font.bytes.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_EQ(dds_try_decode(font.bytes.data(), font.bytes.size(), &font.tex), TG_DDS_OK);

    const float white[4] = {1, 1, 1, 1};
    for (const float scale : {1.5f, 2.25f, 3.7f}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        // Cells a few pixels apart, each at another offset from the pixel
        // grid, so that the cells' edges cross pixels at many places.
        const float pitch_x = std::ceil(9 * scale) + 5, pitch_y = std::ceil(16 * scale) + 5;
        const int per_row = (int)((W - 20) / pitch_x), rows = (int)((H - 20) / pitch_y);
        const int per_frame = per_row * rows;
        auto marker_x = [&](int first) { return 12.0f * (float)(first / per_frame); };
        auto origin = [&](int slot) {
            const float fx = std::fmod(0.618f * (float)slot, 1.0f), fy = std::fmod(0.382f * (float)slot + 0.1f, 1.0f);
            return std::pair{4 + fx + pitch_x * (float)(slot % per_row), 4 + fy + pitch_y * (float)(slot / per_row)};
        };
        for (int first = 0; first < 256; first += per_frame) {
            const int count = std::min(per_frame, 256 - first);
            ASSERT_TRUE(frame([&] {
                osColor4fv(k, white);
                for (int slot = 0; slot < count; slot++) {
                    const char text[2] = {(char)(first + slot), 0};
                    const auto [ox, oy] = origin(slot);
                    const float at[3] = {ox, oy, 0}, by[3] = {scale, scale, 1}, zero[2] = {0, 0};
                    osPushMatrix(k);
                    osTranslate3fv(k, at);
                    osScale3fv(k, by);
                    osDrawText2fv(k, text, zero);
                    osPopMatrix(k);
                }
                // This frame's marker: a square in the bottom strip, at a
                // place of its own.
                rect(k, marker_x(first), (float)H - 8, marker_x(first) + 8, (float)H);
            }));
            Screen s = shown_when([&](const Screen& s) {
                return s.at((int)marker_x(first) + 4, H - 4).g > 200 &&
                       (first == 0 || s.at((int)marker_x(first - per_frame) + 4, H - 4).g < 50);
            });
            int strays = 0, lit = 0, texels = 0;
            for (int slot = 0; slot < count; slot++) {
                const int code = first + slot;
                const auto [ox, oy] = origin(slot);
                const int cx = (code % 64) * 9, cy = (code / 64) * 16;
                for (int v = 0; v < 16; v++)
                    for (int u = 0; u < 9; u++)
                        texels += font.alpha(cx + u, cy + v) > 0;
                // The pixels around the cell, a margin of two on each side.
                for (int py = (int)oy - 2; py < (int)(oy + 16 * scale) + 3; py++)
                    for (int px = (int)ox - 2; px < (int)(ox + 9 * scale) + 3; px++) {
                        if (s.at(px, py).g <= 8)
                            continue;
                        lit++;
                        // The texels under this pixel's square and one
                        // more on every side.
                        const float e = 1.0f;
                        const int u0 = std::max(0, (int)std::floor(((float)px - ox) / scale - e));
                        const int u1 = std::min(8, (int)std::floor(((float)px + 1 - ox) / scale + e));
                        const int v0 = std::max(0, (int)std::floor(((float)py - oy) / scale - e));
                        const int v1 = std::min(15, (int)std::floor(((float)py + 1 - oy) / scale + e));
                        bool on_glyph = false;
                        for (int v = v0; v <= v1; v++)
                            for (int u = u0; u <= u1; u++)
                                on_glyph |= font.alpha(cx + u, cy + v) > 0;
                        if (!on_glyph && strays++ < 8) {
                            ADD_FAILURE() << "code " << code << ": pixel " << px - (int)ox << "," << py - (int)oy
                                          << " of its cell is lit (" << s.at(px, py).g
                                          << ") away from the glyph's texels";
                        }
                    }
            }
            EXPECT_EQ(strays, 0) << "codes " << first << " to " << first + count - 1;
            // Each texel covers more than a pixel.
            EXPECT_GE(lit, texels) << "the glyphs of codes " << first << " to " << first + count - 1 << " are missing";
        }
    }
}

TEST_F(OldskoolGpu, BuffersGrowByPowersOfTwoPerParityAndAreKept)
{
    // An empty frame on a new context makes 4-byte buffers for its parity
    // and nothing for the other.
    OldskoolContext* fresh = osCreate(wind);
    ASSERT_NE(fresh, nullptr);
    bool parity = TG_GetFrameParity(wind);
    ASSERT_TRUE(frame([] {}, fresh));
    EXPECT_EQ(fresh->vertmem[parity], 4u);
    EXPECT_EQ(fresh->indmem[parity], 4u);
    EXPECT_NE(fresh->vertbuf[parity], nullptr);
    EXPECT_EQ(fresh->vertbuf[!parity], nullptr);
    osDestroy(fresh);

    std::vector<float> pos(2 * 1000);
    for (int i = 0; i < 1000; i++) {
        pos[2 * i] = float(i % 300);
        pos[2 * i + 1] = 5;
    }
    auto big = [&] {
        osVertexPointer(k, 2, OS_FLOAT, 1000, 0, pos.data(), 0);
        osDrawArrays(k, OS_TRIANGLES, 0, 999);
    };
    // Two frames so that both parities have seen 1000 vertices.
    for (int i = 0; i < 2; i++) {
        parity = TG_GetFrameParity(wind);
        ASSERT_TRUE(frame(big));
        EXPECT_EQ(k->vertmem[parity], 65536u);
    }
    const TGBuffer kept[2] = {k->vertbuf[0], k->vertbuf[1]};
    for (int i = 0; i < 2; i++) {
        parity = TG_GetFrameParity(wind);
        ASSERT_TRUE(frame([] { rect(k, 0, 0, 10, 10); }));
        EXPECT_EQ(k->vertmem[parity], 65536u);
        EXPECT_EQ(k->vertbuf[parity], kept[parity]);
    }
}

// Draws of nothing: an empty text, osBegin straight into osEnd, client-array
// draws of count 0. Alone in a frame they leave no vertex or index buffer
// bound, so reaching the device they would draw with nothing bound (the
// validation layer reports it, and an indexed one crashes lavapipe). Each
// frame clears to its own colour, which tells that it was presented.
TEST_F(OldskoolGpu, DrawsOfNothingAreHarmlessAloneAndAmongRealDraws)
{
    const float tri[6] = {0, 0, 0, 10, 10, 10};
    const uint16_t idx16[3] = {0, 1, 2};
    const uint32_t idx32[3] = {0, 1, 2};
    const float pen[2] = {40, 40};
    auto empty_text = [&] { osDrawText2fv(k, "", pen); };
    auto begin_end = [&] {
        osBegin(k, OS_TRIANGLES);
        osEnd(k);
    };
    auto arrays0 = [&] {
        osVertexPointer(k, 2, OS_FLOAT, 3, 0, tri, 0);
        osDrawArrays(k, OS_TRIANGLES, 0, 0);
    };
    auto elements0 = [&] {
        osVertexPointer(k, 2, OS_FLOAT, 3, 0, tri, 0);
        osDrawElements(k, OS_TRIANGLES, 0, OS_UNSIGNED_SHORT, idx16);
        osDrawElements(k, OS_TRIANGLES, 0, OS_UNSIGNED_INT, idx32);
    };
    struct Case {
        const char* name;
        std::function<void()> draw;
    } cases[] = {
        {"empty text", empty_text},
        {"osBegin then osEnd", begin_end},
        {"osDrawArrays of 0", arrays0},
        {"osDrawElements of 0", elements0},
        {"all of them", [&] {
             empty_text();
             begin_end();
             elements0();
             arrays0();
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clear colours (0.2 n, 0, 0.5): one per frame.
        const float clear[4] = {0.2f * float(++n), 0, 0.5f, 1};
        ASSERT_TRUE(frame([&] {
            osClearColor4fv(k, clear);
            c.draw();
        }));
        const Rgb want{shown(clear[0]), 0, shown(0.5f)};
        Screen s = shown_when([&](const Screen& s) { return near(s.at(5, 200), want); });
        EXPECT_TRUE(near(s.at(5, 200), want)) << s.at(5, 200) << " want " << want;
    }

    // Among real draws they change nothing: the two rectangles around them
    // are drawn, and so is an indexed draw after them.
    const float quad[8] = {200, 120, 200, 200, 300, 200, 300, 120};
    const uint8_t quad_indices[6] = {0, 1, 2, 0, 2, 3};
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    ASSERT_TRUE(frame([&] {
        osColor4fv(k, red);
        rect(k, 20, 20, 100, 100);
        empty_text();
        elements0();
        begin_end();
        arrays0();
        osColor4fv(k, green);
        rect(k, 200, 20, 300, 100);
        empty_text();
        osVertexPointer(k, 2, OS_FLOAT, 4, 0, quad, 0);
        osDrawElements(k, OS_TRIANGLES, 0, OS_UNSIGNED_BYTE, quad_indices);
        osDrawElements(k, OS_TRIANGLES, 6, OS_UNSIGNED_BYTE, quad_indices);
    }));
    Screen s = shown_when([](const Screen& s) { return s.at(250, 160).r > 200; });
    EXPECT_TRUE(near(s.at(60, 60), Rgb{255, 0, 0})) << s.at(60, 60);
    EXPECT_TRUE(near(s.at(250, 60), Rgb{0, 255, 0})) << s.at(250, 60);
    EXPECT_TRUE(near(s.at(250, 160), Rgb{255, 255, 255})) << s.at(250, 160);
    EXPECT_TRUE(near(s.at(150, 160), Rgb{0, 0, 0})) << s.at(150, 160);
}

// A DDS file: the 128-byte header and room for `mips` levels of w x h texels
// at `bits` per texel (cut by `cut` bytes), the pixel format given by its
// masks and `caps2` (0xFE00 | 0x200 for a cube map: six faces).
std::string dds_file(uint32_t w, uint32_t h, uint32_t mips, uint32_t rmask = 0xff0000,
                     uint32_t bmask = 0xff, uint32_t caps2 = 0, size_t cut = 0)
{
    std::string f(128, '\0');
    auto put = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            f[off + i] = char(v >> (8 * i));
    };
    f.replace(0, 4, "DDS ");
    put(4, 124);
    put(8, 0x1007 | 0x20000);
    put(12, h);
    put(16, w);
    put(28, mips);
    put(76, 32);
    put(80, 0x41);  // RGB with alpha
    put(88, 32);
    put(92, rmask);
    put(96, 0xff00);
    put(100, bmask);
    put(104, 0xff000000);
    put(112, caps2);
    size_t texels = 0;
    for (uint32_t i = 0, lw = w, lh = h; i < mips; i++, lw = std::max(lw / 2, 1u), lh = std::max(lh / 2, 1u))
        texels += (size_t)lw * lh;
    const size_t faces = caps2 ? 6 : 1;
    f.append(faces * texels * 4 - cut, '\x7f');
    return f;
}

// Runs last: needs the working directory changed, and makes contexts that
// must leave nothing behind (the validation layer reports leaked objects
// when the device goes).
TEST_F(OldskoolGpu, OnlyAFontOfTheRightShapeIsTakenAndNothingElseIsRead)
{
    namespace fs = std::filesystem;
    const fs::path home = fs::current_path();
    const fs::path dir = fs::temp_directory_path() / ("oldskool-font-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);
    auto write = [](const std::string& bytes) {
        fs::remove_all("font.dds");
        std::ofstream("font.dds", std::ios::binary) << bytes;
    };
    // Sparse: the size is there, the bytes are never written.
    auto sized = [](uintmax_t n) {
        fs::remove_all("font.dds");
        std::ofstream("font.dds", std::ios::binary).put('D');
        fs::resize_file("font.dds", n);
    };

    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;  // empty: the font is taken
    } cases[] = {
        // Not here, not beside this test program, not in build/share: one
        // line naming the three places.
        {"missing", [] {},
         "failed to read font.dds: no such file in the working directory (" + dir.string() +
             "), beside the program (" + std::string(SNAKE_BINARY_DIR) +
             "/tests) or in the installed data directory (" + std::string(SNAKE_BINARY_DIR) +
             "/share/snake_platform)\n"},
        // A name that leads nowhere counts as no file.
        {"a dangling link",
         [] {
             fs::remove_all("font.dds");
             fs::create_symlink("nowhere.dds", "font.dds");
         },
         "failed to read font.dds: no such file in the working directory (" + dir.string() +
             "), beside the program (" + std::string(SNAKE_BINARY_DIR) +
             "/tests) or in the installed data directory (" + std::string(SNAKE_BINARY_DIR) +
             "/share/snake_platform)\n"},
        {"a directory",
         [] {
             fs::remove_all("font.dds");
             fs::create_directory("font.dds");
         },
         "failed to read font.dds: Is a directory\n"},
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO",
         [] {
             fs::remove_all("font.dds");
             ASSERT_EQ(mkfifo("font.dds", 0600), 0);
         },
         "failed to read font.dds: not a regular file\n"},
        // Reading it would never end.
        {"/dev/zero",
         [] {
             fs::remove_all("font.dds");
             fs::create_symlink("/dev/zero", "font.dds");
         },
         "failed to read font.dds: not a regular file\n"},
        {"1 GB", [&] { sized(uintmax_t(1) << 30); },
         "failed to read font.dds: larger than 1 MiB, too large for a font\n"},
        {"one byte over 1 MiB", [&] { sized((uintmax_t(1) << 20) + 1); },
         "failed to read font.dds: larger than 1 MiB, too large for a font\n"},
        {"empty", [&] { write(""); }, "failed to read font.dds: truncated file\n"},
        {"not a DDS file", [&] { write("this is not a texture, only some text, long enough to "
                                       "hold a header of one hundred and twenty-eight bytes, "
                                       "which it does not have, whatever it is"); },
         "failed to read font.dds: bad magic\n"},
        {"one byte short", [&] { write(dds_file(576, 64, 1, 0xff0000, 0xff, 0, 1)); },
         "failed to read font.dds: truncated file\n"},
        {"64 x 64", [&] { write(dds_file(64, 64, 1)); },
         "failed to read font.dds: not 576 x 64 texels\n"},
        {"575 x 64 with two levels", [&] { write(dds_file(575, 64, 2)); },
         "failed to read font.dds: not 576 x 64 texels\n"},
        {"RGBA8", [&] { write(dds_file(576, 64, 1, 0xff, 0xff0000)); },
         "failed to read font.dds: not a single-layer 2-D BGRA8 image\n"},
        {"a cube map", [&] { write(dds_file(576, 64, 1, 0xff0000, 0xff, 0xFE00 | 0x200)); },
         "failed to read font.dds: not a single-layer 2-D BGRA8 image\n"},
        // Level 7 would be made from 9 x 1, which the upload cannot halve.
        {"576 x 64 with 8 levels", [&] { write(dds_file(576, 64, 8)); },
         "failed to read font.dds: more than 7 mip levels\n"},
        {"576 x 64 with 7 levels", [&] { write(dds_file(576, 64, 7)); }, ""},
        {"576 x 64, exactly", [&] { write(dds_file(576, 64, 1)); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        testing::internal::CaptureStderr();
        OldskoolContext* made = osCreate(wind);
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message.empty()) {
            EXPECT_NE(made, nullptr);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(made, nullptr);
            EXPECT_EQ(err, c.message);
        }
        osDestroy(made);
    }
    fs::current_path(home);
    fs::remove_all(dir);

    // And a good one still works beside the first.
    OldskoolContext* second = osCreate(wind);
    ASSERT_NE(second, nullptr);
    osDestroy(second);
}

}  // namespace
