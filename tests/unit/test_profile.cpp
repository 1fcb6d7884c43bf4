#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

#include "profile.h"

namespace {

// A clock that advances only when told: 1000 ticks per second, so one tick
// is one millisecond.
struct FakeClock {
    uint64_t now = 5000;
    profiler_clock clock()
    {
        return {[this] { return now; }, 1000};
    }
};

// Runs one section that lasts ms milliseconds on the fake clock.
void run(profiler& p, FakeClock& c, const char* key, uint64_t ms)
{
    profile(p, key, [&] { c.now += ms; });
}

TEST(Profile, AveragesOverTheLastRuns)
{
    struct Case {
        const char* what;
        int nsamples;
        std::vector<uint64_t> runs;
        std::vector<double> samples;  // newest first
        double average;
    };
    const Case cases[] = {
        {"one run fills the history", 5, {12}, {12, 12, 12, 12, 12}, 12},
        {"newest first, oldest drops", 5, {12, 20, 8}, {8, 20, 12, 12, 12}, 12.8},
        {"n further runs replace every first duration", 3, {100, 1, 2, 3}, {3, 2, 1}, 2},
        {"one sample is the last run", 1, {7, 9, 4}, {4}, 4},
    };
    for (const Case& c : cases) {
        FakeClock clk;
        profiler p = make_profiler(c.nsamples, clk.clock());
        for (uint64_t ms : c.runs)
            run(p, clk, "s", ms);
        EXPECT_EQ(p.samples("s"), c.samples) << c.what;
        ASSERT_TRUE(profiler_average_time(p, "s").has_value()) << c.what;
        EXPECT_DOUBLE_EQ(*profiler_average_time(p, "s"), c.average) << c.what;
    }
}

TEST(Profile, NeverTimedSectionHasNoAverage)
{
    FakeClock clk;
    profiler p = make_profiler(5, clk.clock());
    EXPECT_EQ(profiler_average_time(p, "begin-frame"), std::nullopt);
    run(p, clk, "draw-text", 3);
    EXPECT_EQ(profiler_average_time(p, "begin-frame"), std::nullopt);

    // Prepared ahead, a section is still one that never ran; its first run
    // fills its history as any first run does.
    p.prepare("collision");
    p.prepare("draw-text");
    EXPECT_EQ(profiler_average_time(p, "collision"), std::nullopt);
    EXPECT_EQ(p.samples("collision"), std::vector<double>{});
    EXPECT_EQ(profiler_average_time(p, "draw-text"), 3.0) << "preparing keeps what ran";
    run(p, clk, "collision", 4);
    EXPECT_EQ(p.samples("collision"), std::vector<double>(5, 4.0));
    EXPECT_EQ(profiler_average_time(p, "collision"), 4.0);
}

TEST(Profile, SectionsAreKeyedByNameAndNest)
{
    FakeClock clk;
    profiler p = make_profiler(2, clk.clock());
    const std::string key = "outer";  // a different object with the same name
    profile(p, "outer", [&] {
        clk.now += 4;
        run(p, clk, "inner", 6);
    });
    run(p, clk, "inner", 2);
    profile(p, key, [&] { clk.now += 10; });
    EXPECT_EQ(p.samples("outer"), (std::vector<double>{10, 10}));
    EXPECT_EQ(p.samples("inner"), (std::vector<double>{2, 6}));
}

TEST(Profile, NestedRunsOfOneSectionKeepTheOuterRunsView)
{
    // A run reads its section's samples before its body runs, so an inner
    // run under the same key is overwritten by the outer one when it ends.
    struct Case {
        const char* what;
        std::vector<uint64_t> earlier;  // plain runs first
        std::vector<double> samples;
    };
    const Case cases[] = {
        {"first run of the section", {}, {15, 15, 15, 15, 15}},
        {"after two runs", {8, 4}, {15, 4, 8, 8, 8}},
    };
    for (const Case& c : cases) {
        FakeClock clk;
        profiler p = make_profiler(5, clk.clock());
        for (uint64_t ms : c.earlier)
            run(p, clk, "s", ms);
        profile(p, "s", [&] {
            clk.now += 5;
            run(p, clk, "s", 5);
            clk.now += 5;
        });
        EXPECT_EQ(p.samples("s"), c.samples) << c.what;
    }
}

TEST(Profile, ReturnsWhatTheBodyReturnsAndTimesOnlyTheBody)
{
    FakeClock clk;
    profiler p = make_profiler(5, profiler_clock{[&] { return clk.now++; }, 1000});
    const int r = profile(p, "k", [] { return 42; });
    EXPECT_EQ(r, 42);
    // Two clock reads, one tick apart: nothing else was inside.
    EXPECT_EQ(p.samples("k").front(), 1.0);
    bool ran = false;
    profile(p, "v", [&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(Profile, ConvertsTicksToMillisecondsAtTheClockRate)
{
    uint64_t now = 0;
    profiler p = make_profiler(1, profiler_clock{[&] { return now; }, 3});
    profile(p, "k", [&] { now += 1; });
    EXPECT_EQ(p.samples("k").front(), 1000 * (1.0 / 3));
}

TEST(Profile, RejectsAnEmptyHistory)
{
    EXPECT_THROW(make_profiler(0), std::invalid_argument);
}

TEST(Profile, PlatformClockIsMonotonic)
{
    const profiler_clock c = platform_clock();
    EXPECT_GE(c.ticks_per_second, 1000000u);
    const uint64_t a = c.ticks();
    const uint64_t b = c.ticks();
    EXPECT_LE(a, b);
}

}  // namespace
