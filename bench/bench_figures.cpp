// The drawing layer's and the game's speed figures, each beside its
// reference, in one run:
//   - client arrays (osVertexPointer + osColorPointer + osDrawArrays) and the
//     indexed path (the same + osDrawElements with 32-bit indices): bytes of
//     vertex and index data produced per second against memcpy of as many
//     bytes;
//   - the per-vertex path (osColor4fv + osVertex2fv): time per vertex in
//     batches of 4,096 (a frame of text and shapes, held in the caches) and
//     of 65,536, with memcpy of one vertex's 40 bytes beside it;
//   - the game's whole frame (step, rules, mesh, text, every drawing call
//     into a record-only context) at two snake lengths, as a share of a
//     60 Hz frame.
// Times are thread CPU times. Every benchmark runs several rounds in random
// interleaved order (override with --benchmark_repetitions and
// --benchmark_enable_random_interleaving); the summary at the end takes the
// best round of each and computes the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "main.h"
#include "summary_reporter.h"
#include "oldskool_graphics.h"
#include "../tests/record_only_platform.h"

using namespace snake;

namespace {

constexpr int kVerts = 65536;
constexpr double kFrameSeconds = 1.0 / 60;  // 16.7 ms

struct ClientArrays {
    std::vector<float> pos = std::vector<float>(2 * (size_t)kVerts);
    std::vector<float> col = std::vector<float>(4 * (size_t)kVerts);
    std::vector<uint32_t> inds;

    ClientArrays()
    {
        for (int i = 0; i < kVerts; i++) {
            pos[2 * (size_t)i] = (float)(i / 2) * 1e-4f;
            pos[2 * (size_t)i + 1] = (float)(i % 2) * 0.01f;
            for (int c = 0; c < 4; c++)
                col[4 * (size_t)i + (size_t)c] = (float)((i + c) % 7) / 7.0f;
        }
        // A ribbon, as the game's body: two triangles per pair of vertices.
        for (uint32_t i = 0; i + 3 < (uint32_t)kVerts; i += 2)
            for (uint32_t d : {0u, 1u, 3u, 0u, 3u, 2u})
                inds.push_back(i + d);
    }
};

const ClientArrays& arrays()
{
    static const ClientArrays a;
    return a;
}

size_t elements_bytes()
{
    return (size_t)kVerts * sizeof(OldskoolVert) + arrays().inds.size() * sizeof(uint32_t);
}

void copy_bytes(benchmark::State& state, size_t n)
{
    std::vector<char> src(n, 1), dst(n, 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(src.data());
        std::memcpy(dst.data(), src.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_ClientArrays(benchmark::State& state)
{
    const ClientArrays& a = arrays();
    OldskoolContext* k = osCreateContextRecord(nullptr);
    give_stand_in_textures(k);
    for (auto _ : state) {
        osReset(k);
        osVertexPointer(k, 2, OS_FLOAT, kVerts, 0, a.pos.data(), 0);
        osColorPointer(k, 4, OS_FLOAT, kVerts, 0, a.col.data(), 0);
        osDrawArrays(k, OS_TRIANGLES, 0, kVerts);
        benchmark::DoNotOptimize(k->verts);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kVerts * (int64_t)sizeof(OldskoolVert));
    osFreeContextRecord(k);
}
BENCHMARK(BM_ClientArrays);

void BM_ClientArraysMemcpy(benchmark::State& state)
{
    copy_bytes(state, (size_t)kVerts * sizeof(OldskoolVert));
}
BENCHMARK(BM_ClientArraysMemcpy);

void BM_Elements(benchmark::State& state)
{
    const ClientArrays& a = arrays();
    OldskoolContext* k = osCreateContextRecord(nullptr);
    give_stand_in_textures(k);
    for (auto _ : state) {
        osReset(k);
        osVertexPointer(k, 2, OS_FLOAT, kVerts, 0, a.pos.data(), 0);
        osColorPointer(k, 4, OS_FLOAT, kVerts, 0, a.col.data(), 0);
        osDrawElements(k, OS_TRIANGLES, (int)a.inds.size(), OS_UNSIGNED_INT, a.inds.data());
        benchmark::DoNotOptimize(k->verts);
        benchmark::DoNotOptimize(k->inds);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)elements_bytes());
    osFreeContextRecord(k);
}
BENCHMARK(BM_Elements);

void BM_ElementsMemcpy(benchmark::State& state) { copy_bytes(state, elements_bytes()); }
BENCHMARK(BM_ElementsMemcpy);

void BM_PerVertex(benchmark::State& state)
{
    const int nv = (int)state.range(0);
    const ClientArrays& a = arrays();
    OldskoolContext* k = osCreateContextRecord(nullptr);
    give_stand_in_textures(k);
    for (auto _ : state) {
        osReset(k);
        osBegin(k, OS_TRIANGLES);
        for (int i = 0; i < nv; i++) {
            osColor4fv(k, &a.col[4 * (size_t)i]);
            osVertex2fv(k, &a.pos[2 * (size_t)i]);
        }
        osEnd(k);
        benchmark::DoNotOptimize(k->verts);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * nv);
    osFreeContextRecord(k);
}
BENCHMARK(BM_PerVertex)->Arg(4096)->Arg(65536);

void BM_PerVertexMemcpy(benchmark::State& state)
{
    // One vertex's bytes at a time, as many vertices as the per-vertex run.
    std::vector<OldskoolVert> src((size_t)kVerts), dst((size_t)kVerts);
    for (auto _ : state) {
        for (size_t i = 0; i < (size_t)kVerts; i++) {
            benchmark::DoNotOptimize(&src[i]);
            std::memcpy(&dst[i], &src[i], sizeof(OldskoolVert));
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed((int64_t)state.iterations() * kVerts);
}
BENCHMARK(BM_PerVertexMemcpy);

// --- The game's frame -------------------------------------------------------------------

// The pointer stays straight ahead of a head that runs along y = 0.8.
constexpr pointer_state kAhead = {800, 120, 800, 600};

constexpr int kFramesPerRun = 40;  // steps of 0.005 before the head nears the edge

// A snake of n samples spread over the field the way a long game leaves it:
// rows back and forth across the lower half (crossing each other, as only
// the head's contacts matter), then up to y = 0.8 and along it to the head
// at (1.0, 0.8), heading +x, clear of the rest of the body.
game_state long_snake(std::size_t n, random_source& rng)
{
    game_state s = initial_game_state(0, 0, rng);
    std::vector<dvec2> path(n + 1);
    std::vector<double> heading(n + 1);
    dvec2 p(1.0, 0.8);
    double h = 0;
    std::size_t j = n;  // filled from the head back
    auto put = [&] {
        path[j] = p;
        heading[j] = h;
    };
    auto back = [&](double dir, int steps) {
        for (int i = 0; i < steps && j > 0; i++) {
            put();
            h = dir;
            p = p - dvec2(step_length * std::cos(dir), step_length * std::sin(dir));
            --j;
        }
    };
    back(0, 150);          // along y = 0.8
    back(half_pi, 60);     // up from the rows
    double row_dir = pi;   // the last row ran toward -x
    double shift = half_pi;
    while (j > 0) {
        const int steps = static_cast<int>((row_dir == 0 ? p[0] - 0.05 : 1.28 - p[0]) / step_length);
        back(row_dir, std::max(steps, 1));
        if (p[1] < 0.08)
            shift = -half_pi;
        else if (p[1] > 0.45)
            shift = half_pi;
        back(shift, 10);
        row_dir = row_dir == 0 ? pi : 0;
    }
    put();
    s.snake_verts.assign(2 * (n + 1), dvec2());
    for (std::size_t r = 0; r <= n; ++r)
        set_snake_vert(s.snake_verts, 2 * r, path[r], heading[r]);
    s.snake_inds = make_new_inds(n);
    s.pos_history.assign(path.begin(), path.end() - 1);
    s.heading_history.assign(heading.begin(), heading.end() - 1);
    s.history_index = 0;
    s.head_pos = path[n];
    s.heading = heading[n];
    s.apple_pos = dvec2(0.1, 0.9);
    s.collision_grace = 0;
    return s;
}

void BM_GameFrame(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    OldskoolContext* k = osCreateContextRecord(nullptr);
    give_stand_in_textures(k);
    const hemisphere_data cap = get_hemisphere_data(30, false);
    record_only_platform platform(k, cap, kAhead);
    game_context g = make_game_context(make_profiler(profiler_samples));
    const game_state start = long_snake(n, g.apple_rng);
    game_state s = start;
    double now = 0;
    int frames = 0;
    bool restarted = false;
    for (auto _ : state) {
        if (frames == kFramesPerRun) {
            state.PauseTiming();
            restarted = restarted || s.length() != n;
            s.snake_verts.assign(start.snake_verts.begin(), start.snake_verts.end());
            s.pos_history.assign(start.pos_history.begin(), start.pos_history.end());
            s.heading_history.assign(start.heading_history.begin(), start.heading_history.end());
            s.history_index = start.history_index;
            s.head_pos = start.head_pos;
            s.heading = start.heading;
            frames = 0;
            state.ResumeTiming();
        }
        now += kFrameSeconds;  // one simulation step per frame
        game_frame(g, s, platform, now);
        ++frames;
    }
    if (restarted || s.length() != n)
        state.SkipWithError("the snake hit something; the frame measured is not the one wanted");
    osFreeContextRecord(k);
}
BENCHMARK(BM_GameFrame)->Arg(32767)->Arg(8000)->Unit(benchmark::kMillisecond);

// --- Summary ----------------------------------------------------------------------------------

void print_summary(const bench::SummaryReporter& rep)
{
    auto get = [&](const std::string& name) { return rep.get(name); };
    const int rounds = rep.most_rounds();
    const double gb = 1e9;
    const double arrays_bytes = (double)kVerts * sizeof(OldskoolVert);
    const double elem_bytes = (double)elements_bytes();

    printf("\nSummary: best of %d interleaved rounds, thread CPU time\n", rounds);
    printf("%-72s %14s %14s %9s %8s\n", "figure", "ours", "reference", "ratio", "goal");
    const double ca = arrays_bytes / get("BM_ClientArrays") / gb;
    const double ca_ref = arrays_bytes / get("BM_ClientArraysMemcpy") / gb;
    printf("%-72s %9.2f GB/s %9.2f GB/s %8.1f%% %8s\n",
           "client arrays, 65,536 vertices, osDrawArrays (vs memcpy)", ca, ca_ref, 100 * ca / ca_ref, ">= 50%");
    const double el = elem_bytes / get("BM_Elements") / gb;
    const double el_ref = elem_bytes / get("BM_ElementsMemcpy") / gb;
    printf("%-72s %9.2f GB/s %9.2f GB/s %8.1f%% %8s\n",
           "same + osDrawElements, 32-bit indices (vs memcpy)", el, el_ref, 100 * el / el_ref, ">= 50%");
    const double pv_ref = get("BM_PerVertexMemcpy") / kVerts * 1e9;
    for (int n : {4096, kVerts}) {
        const double pv = get("BM_PerVertex/" + std::to_string(n)) / n * 1e9;
        char label[96];
        snprintf(label, sizeof label, "per vertex, osColor4fv + osVertex2fv, %d a batch (vs memcpy of 40 B)", n);
        printf("%-72s %9.2f ns   %9.2f ns   %8.2fx %8s\n", label, pv, pv_ref, pv / pv_ref, n == 4096 ? "<= 4 ns" : "");
    }
    const double f32 = get("BM_GameFrame/32767");
    const double f8 = get("BM_GameFrame/8000");
    printf("%-72s %9.3f ms   %9.3f ms   %8.2f%% %8s\n", "game frame, length 32,767 (share of 16.7 ms)",
           f32 * 1e3, kFrameSeconds * 1e3, 100 * f32 / kFrameSeconds, "<= 5%");
    printf("%-72s %9.3f ms   %9.3f ms   %8.2f%% %8s\n", "game frame, length 8,000 (share of 16.7 ms)",
           f8 * 1e3, kFrameSeconds * 1e3, 100 * f8 / kFrameSeconds, "<= 1.5%");
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::run_with_summary(argc, argv, print_summary);
}
