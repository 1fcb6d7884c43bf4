// The duel's rollback: a frame that goes back 15 ticks and runs them again
// plus the new one, with both snakes at a given length and both collision
// tests live (grace 0). The goal is at most 10 % of a 60 Hz frame
// (1.67 ms) at every length up to the longest body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "match.h"
#include "replay.h"
#include "rollback.h"

namespace {

// Straight on along the heading the serpentine ends with.
duel::input ahead(duel::match& m, int p)
{
    const duel::body_record& r = m.record().bodies[p];
    const duel::sample& s = duel::sample_at(m.log(p), r.head);
    const double dx = s.heading == 0 ? 0.3 : -0.3;
    return duel::quantize(dvec2(s.pos[0] + dx, s.pos[1]), false);
}

// The share of a 60 Hz frame it takes (goal: at most 0.10), from the CPU
// time per iteration, shown beside the time itself.
void report_frame_share(benchmark::State& state)
{
    state.counters["frame_share"] =
        benchmark::Counter(1.0 / 60.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Rollback15(benchmark::State& state)
{
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    auto m = std::make_unique<duel::match>(1);
    m->set_lengths(length);
    const std::array<duel::input, 2> in{ahead(*m, 0), ahead(*m, 1)};
    const duel::match_record base = m->record();
    for (auto _ : state) {
        m->restore(base);
        for (uint64_t t = 0; t <= duel::max_prediction; ++t)
            m->tick(in);
        benchmark::DoNotOptimize(m->record().apple);
    }
    for (int p = 0; p < 2; ++p)
        if (m->record().bodies[p].length() != length || m->record().grace[p] != 0)
            state.SkipWithError("a snake restarted: the set-up is not what the benchmark measures");
    report_frame_share(state);
}
BENCHMARK(BM_Rollback15)->Arg(100)->Arg(8000)->Arg(32767)->Unit(benchmark::kMicrosecond);

// The same frame when its ticks pass a multiple of 60: the rollback makes
// that tick's checksum again.
void BM_Rollback15WithChecksum(benchmark::State& state)
{
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    auto m = std::make_unique<duel::match>(1);
    m->set_lengths(length);
    const std::array<duel::input, 2> in{ahead(*m, 0), ahead(*m, 1)};
    const duel::match_record base = m->record();
    for (auto _ : state) {
        m->restore(base);
        for (uint64_t t = 0; t <= duel::max_prediction; ++t) {
            m->tick(in);
            if (t == 10)
                benchmark::DoNotOptimize(m->checksum());
        }
    }
    report_frame_share(state);
}
BENCHMARK(BM_Rollback15WithChecksum)->Arg(100)->Arg(8000)->Arg(32767)->Unit(benchmark::kMicrosecond);

// The checksum, made once every 60 ticks.
void BM_Checksum(benchmark::State& state)
{
    auto m = std::make_unique<duel::match>(1);
    m->set_lengths(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(m->checksum());
}
BENCHMARK(BM_Checksum)->Arg(100)->Arg(8000)->Arg(32767)->Unit(benchmark::kMicrosecond);

// `snake_duel check` of a two-minute match (7,200 ticks): reading the file
// and running the match again as fast as it can. The match is played by a
// script: one player chases the apple, the other wanders.
void BM_CheckTwoMinutes(benchmark::State& state)
{
    const std::string path = "/tmp/bench_duel_two_minutes.rpl";
    {
        duel::replay_writer w;
        std::string error;
        if (!w.open(path.c_str(), error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        auto m = std::make_unique<duel::match>(2);
        std::mt19937_64 rng(2);
        dvec2 wander(0.8, 0.5);
        w.begin_match(2);
        for (uint64_t t = 0; t < 120 * duel::ticks_per_second; ++t) {
            if (t % 40 == 0) {
                // Two statements: the order of a call's arguments is the compiler's.
                const double y = std::uniform_real_distribution<double>(0.1, 0.9)(rng);
                const double x = std::uniform_real_distribution<double>(0.1, 1.2)(rng);
                wander = dvec2(x, y);
            }
            const std::array<duel::input, 2> in{duel::quantize(m->record().apple, t % 97 < 3),
                                                duel::quantize(wander, false)};
            w.tick(in);
            m->tick(in);
            if ((t + 1) % duel::sum_interval == 0)
                w.sum(t + 1, m->checksum());
        }
        w.close();
    }
    for (auto _ : state) {
        duel::replay r;
        std::string error;
        if (!duel::load_replay(path.c_str(), r, error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        const duel::check_result c = duel::check_replay(r, nullptr);
        if (!c.in_sync || c.compared != 120)
            state.SkipWithError("the two-minute replay does not check clean");
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_CheckTwoMinutes)->Unit(benchmark::kMillisecond);

}  // namespace
