// The game's per-frame work without a window: one whole frame through a
// platform that draws nothing, and the parts that grow with the snake.
#include <benchmark/benchmark.h>

#include "main.h"

using namespace snake;

namespace {

class NullPlatform : public game_platform {
public:
    std::vector<float> floats;
    bool pump_events() override { return true; }
    void pump_events_late() override {}
    bool begin_frame() override { return true; }
    void issue_draw() override {}
    void end_frame() override {}
    bool running() override { return true; }
    bool quit_pressed() override { return false; }
    pointer_state pointer() override { return {800, 300, 800, 600}; }
    void begin_world() override {}
    void draw_apple(const dvec2&) override {}
    void draw_end_cap(const dvec2&, double, bool) override {}
    void draw_snake_body(std::span<const dvec2> verts, const index_array&) override
    {
        snake_body_floats(verts, floats);  // the conversion the real drawing does
        benchmark::DoNotOptimize(floats.data());
    }
    void begin_text() override {}
    void draw_text(const char* text, float) override { benchmark::DoNotOptimize(text); }
};

// A game whose snake has length n, kept alive by restarting the clock of
// the simulation so that it never steps (the frame still draws and tests).
void BM_Frame(benchmark::State& state)
{
    NullPlatform platform;
    game_context g = make_game_context(make_profiler(5));
    game_state s = initial_game_state(0, 0, g.apple_rng);
    const std::size_t extra = static_cast<std::size_t>(state.range(0)) - initial_length;
    if (extra != 0) {
        grown_snake grown = grow_snake(s.snake_verts, s.pos_history, s.heading_history, s.history_index, extra);
        s.snake_verts = std::move(grown.snake_verts);
        s.snake_inds = std::move(grown.snake_inds);
        s.pos_history = std::move(grown.pos_history);
        s.heading_history = std::move(grown.heading_history);
    }
    s.collision_grace = 0;
    s.apple_pos = dvec2(0.1, 0.9);
    double now = 0;
    for (auto _ : state) {
        s.sim_time = now;  // no step: the state stays as set up
        game_frame(g, s, platform, now);
        s.collision_grace = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Frame)->Arg(72)->Arg(1000)->Arg(32768);

void BM_Step(benchmark::State& state)
{
    std::vector<dvec2> verts = make_new_verts();
    std::vector<dvec2> pos = make_new_pos_history();
    std::vector<double> headings = make_new_heading_history();
    std::size_t index = 0;
    dvec2 head = field_centre;
    double heading = 0;
    for (auto _ : state) {
        const sim_result r = step_snake(dvec2(0.2, 0.8), 0, head, heading, verts, pos, headings, index);
        index = r.history_index;
        heading = r.heading;
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Step);

}  // namespace
