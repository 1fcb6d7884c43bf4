// Recording cost of a game-sized frame in the drawing layer, without a
// device: a ribbon mesh from client arrays, a few transformed primitives and
// thirteen lines of text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "oldskool_graphics.h"
#include "../tests/record_only_platform.h"

// Builds a ribbon's vertices, indices and text lines once, then times the recording of a whole
// frame from them into one context that is reused and reset at the start of each pass. Projection,
// mesh, two transformed pieces and text follow in that order, because the text needs a projection
// of its own.
static void BM_RecordFrame(benchmark::State& state)
{
    const int nverts = (int)state.range(0);
    std::vector<float> pos(2 * (size_t)nverts), col(4 * (size_t)nverts, 1.0f);
    for (int i = 0; i < nverts; i++) {
        // Vertices pair up across the ribbon: 6 and 7 both get x = 0.003, with y = 0 and 0.01.
        pos[2 * (size_t)i] = (float)(i / 2) * 0.001f;
        pos[2 * (size_t)i + 1] = (float)(i % 2) * 0.01f;
    }
    // 16-bit indices reach vertex 65,535 at most, so a larger vertex count would wrap in the cast
    // below.
    std::vector<uint16_t> inds;
    for (int i = 0; i + 3 < nverts; i += 2)
        for (int d : {0, 1, 2, 2, 1, 3})
            inds.push_back((uint16_t)(i + d));
    char lines[13][48];
    for (int i = 0; i < 13; i++)
        snprintf(lines[i], sizeof lines[i], "section %2d: %8.3f ms average", i, i * 0.125);

    OldskoolContext* k = osCreateContextRecord(nullptr);
    snake::give_stand_in_textures(k);
    const float axis[3] = {0, 0, 1}, t[3] = {0.5f, 0.5f, 0}, white[3] = {1, 1, 1};
    for (auto _ : state) {
        osReset(k);
        osVulkanSquish(k);
        osOrtho(k, 0, 1.3333f, 0, 1, -1, 1);
        osVertexPointer(k, 2, OS_FLOAT, nverts, 0, pos.data(), 0);
        osColorPointer(k, 4, OS_FLOAT, nverts, 0, col.data(), 0);
        osDrawElements(k, OS_TRIANGLES, (int)inds.size(), OS_UNSIGNED_SHORT, inds.data());
        for (int i = 0; i < 2; i++) {
            osPushMatrix(k);
            osTranslate3fv(k, t);
            osRotate3fv(k, 0.1f * (float)i, axis);
            // 96 indices are 16 quads, touching vertices 0 to 33; the ribbon needs at least 34
            // vertices.
            osDrawElements(k, OS_TRIANGLES, 96, OS_UNSIGNED_SHORT, inds.data());
            osPopMatrix(k);
        }
        osLoadIdentity(k);
        osVulkanSquish(k);
        osOrtho(k, 0, 800, 600, 0, -1, 1);
        osColor3fv(k, white);
        for (int i = 0; i < 13; i++) {
            const float at[2] = {4, 4 + 16.0f * (float)i};
            osDrawText2fv(k, lines[i], at);
        }
        benchmark::DoNotOptimize(k->numverts);
    }
    // One item is one frame.
    state.SetItemsProcessed(state.iterations());
    osFreeContextRecord(k);
}
BENCHMARK(BM_RecordFrame)->Arg(1000)->Arg(20000);
