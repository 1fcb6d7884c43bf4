// Random but valid call sequences of the drawing layer on a real device
// (lavapipe, validation and synchronisation validation on), a few hundred
// frames of them. A frame passes when its command list is what the model
// of oldskool_sequence.h expects; the run passes when every frame did, the
// device never crashed and the validation layer said nothing (the wrapper
// fails the run on any of its lines).
//
// The seed is printed. To replay a failure or run longer by hand, from the
// build directory (which holds font.dds):
//   SNAKE_SEQ_SEED=<seed> SNAKE_SEQ_FRAMES=<frames>
//       ../tests/run_with_xvfb.sh tests/test_oldskool_sequences
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "../oldskool_sequence.h"
#include "oldskool_graphics.h"
#include "tessel_graphics.h"
#include "tg_test_util.h"

namespace {

constexpr int W = 256;
constexpr int H = 192;

class Seeded : public osseq::Source {
public:
    explicit Seeded(uint64_t seed) : gen_(seed) {}
    uint32_t take(int nbytes) override
    {
        const uint32_t bits = uint32_t(gen_());
        return nbytes >= 4 ? bits : bits & ((1u << (8 * nbytes)) - 1);
    }

private:
    std::mt19937_64 gen_;
};

uint64_t env_number(const char* name, uint64_t fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 0) : fallback;
}

// A whole program's first frame: bring-up, one triangle drawn with
// TG_NULL_HANDLE bound, submission. Ends the process (status 2 when the
// bring-up fails, 0 when nothing stopped the draw).
void draw_with_the_null_texture()
{
    if (TG_Init() != 0)
        std::exit(2);
    TGWindow* wind = TG_CreateWindow(W, H, 8);
    if (!wind || TG_CreateAppObjects(wind) != 0 || TG_CreateSwapchain(wind) != 0)
        std::exit(2);
    OldskoolContext* k = osCreate(wind);
    if (!k)
        std::exit(2);
    const float corners[3][2] = {{10, 10}, {10, 100}, {100, 100}};
    osReset(k);
    osVulkanSquish(k);
    osOrtho(k, 0, W, H, 0, -1, 1);
    osBindTexture(k, TG_NULL_HANDLE);
    osBegin(k, OS_TRIANGLES);
    for (const float* c : corners)
        osVertex2fv(k, c);
    osEnd(k);
    for (int tries = 0; tries < 100 && !TG_BeginFrame(wind); tries++)
        tgtest::pump();
    osSubmit(k, TG_FetchCmdBuf(wind), TG_GetFrameParity(wind));
    std::exit(0);
}

// A draw with TG_NULL_HANDLE bound breaks the layer's contract. It must stop
// at an assertion, at the draw, never reach the device (where a draw with
// no texture crashes the driver).
TEST(OldskoolSequencesDeathTest, DrawWithTheNullTextureStopsAtAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(draw_with_the_null_texture(),
                 "assertion failed: k->image != TG_NULL_HANDLE \\(src/shared/oldskool_graphics.cpp:");
}

TEST(OldskoolSequences, RandomValidCallsRecordWhatTheyMustAndDrawWithoutComplaint)
{
    const uint64_t seed = env_number("SNAKE_SEQ_SEED", 20261215);
    const long frames = long(env_number("SNAKE_SEQ_FRAMES", 300));
    std::printf("seed %llu, %ld frames (SNAKE_SEQ_SEED, SNAKE_SEQ_FRAMES)\n",
                (unsigned long long)seed, frames);
    std::fflush(stdout);

    ASSERT_EQ(TG_Init(), 0);
    TGWindow* wind = TG_CreateWindow(W, H, 8);
    ASSERT_NE(wind, nullptr);
    ASSERT_EQ(TG_CreateAppObjects(wind), 0);
    ASSERT_EQ(TG_CreateSwapchain(wind), 0);
    OldskoolContext* k = osCreate(wind);
    ASSERT_NE(k, nullptr);

    Seeded src(seed);
    osseq::Sequencer seq(k, src, osseq::Limits{24, 20000, 200, W, H});
    const float black[4] = {0, 0, 0, 1};
    long presented = 0;
    for (long f = 0; f < frames; f++) {
        tgtest::pump();
        seq.frame(/*reset=*/f > 0);  // the first frame draws straight after osCreate
        const std::string problem = seq.check();
        ASSERT_EQ(problem, "") << "frame " << f << " of seed " << seed;
        if (!TG_BeginFrame(wind))
            continue;
        TGCmdBuf cmd = TG_FetchCmdBuf(wind);
        tgtest::begin_rendering(wind, cmd, black);
        osSubmit(k, cmd, TG_GetFrameParity(wind));
        tgtest::end_rendering(wind, cmd);
        TG_SubmitCmdBuf(wind, cmd);
        TG_EndFrame(wind);
        presented++;
    }
    TG_WaitIdle(wind);

    // What the run reached: a change to the generator that stops covering a
    // path shows here.
    const osseq::Coverage& c = seq.coverage();
    std::printf("%ld frames presented; %ld immediate, %ld array sets, %ld/%ld/%ld indexed "
                "(8/16/32-bit), %ld texts, %ld empty draws, %ld clears, %ld null binds, "
                "stack depth %ld, %ld vertices in the largest frame\n",
                presented, c.immediate, c.arrays, c.elements[OS_UNSIGNED_BYTE],
                c.elements[OS_UNSIGNED_SHORT], c.elements[OS_UNSIGNED_INT], c.texts,
                c.empty_draws, c.clears, c.null_binds, c.deepest, c.most_vertices);
    EXPECT_GT(presented, frames / 2);
    for (int w = 2; w <= 4; w++)
        EXPECT_TRUE(c.widths[w]) << "no array of width " << w;
    for (int t : {OS_UNSIGNED_BYTE, OS_UNSIGNED_SHORT, OS_UNSIGNED_INT})
        EXPECT_GT(c.elements[t], 0) << "no indices of type " << t;
    for (int b = 1; b < 256; b++)
        EXPECT_TRUE(c.bytes[b]) << "byte " << b << " never drawn";
    EXPECT_GT(c.empty_draws, 0);
    EXPECT_GT(c.null_binds, 0);
    EXPECT_GT(c.deepest, 32);
    // Large enough that the vertex buffers grew well past their first size.
    EXPECT_GT(c.most_vertices, 10000);

    osDestroy(k);
    TG_DestroyWindow(wind);
    TG_Quit();
}

}  // namespace
