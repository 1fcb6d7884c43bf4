// The duel's rollback: a frame that goes back 15 ticks and runs them again
// plus the new one, with both snakes at a given length and both collision
// tests live (grace 0). The goal is at most 10 % of a 60 Hz frame
// (1.67 ms) at every length up to the longest body.
#include <benchmark/benchmark.h>

#include <memory>

#include "match.h"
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

}  // namespace
