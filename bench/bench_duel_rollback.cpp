// The duel's rollback: a frame that goes back 15 ticks and runs them again
// plus the new one, with every snake (two or four) at a given length and
// every collision test live (grace 0). The goal is at most 10 % of a 60 Hz frame
// (1.67 ms) at every length up to the longest body.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "match.h"
#include "replay.h"
#include "rollback.h"
#include "summary_reporter.h"
#include "watch.h"

namespace {

// Straight on along the heading the serpentine ends with.
duel::input ahead(duel::match& m, int p)
{
    const duel::body_record& r = m.record().bodies[p];
    const duel::sample& s = duel::sample_at(m.log(p), r.head);
    const double dx = s.heading == 0 ? 0.3 : -0.3;
    return duel::quantize(dvec2(s.pos[0] + dx, s.pos[1]), false);
}

// A frame that restores a tick and runs 15 ticks again, every snake at the
// first argument's length. With a second argument of 1 the ticks pass a
// multiple of 60, so the rollback makes that tick's checksum again too.
// The third is the number of players.
void BM_Rollback15(benchmark::State& state)
{
    const std::size_t length = static_cast<std::size_t>(state.range(0));
    const bool with_checksum = state.range(1) != 0;
    const int players = static_cast<int>(state.range(2));
    auto m = std::make_unique<duel::match>(1, duel::winning_score, players);
    m->set_lengths(length);
    duel::tick_inputs in{};
    for (int p = 0; p < players; ++p)
        in[p] = ahead(*m, p);
    const duel::match_record base = m->record();
    for (auto _ : state) {
        m->restore(base);
        for (uint64_t t = 0; t <= duel::max_prediction; ++t) {
            m->tick(in);
            if (with_checksum && t == 10)
                benchmark::DoNotOptimize(m->checksum());
        }
        benchmark::DoNotOptimize(m->record().apple);
    }
    for (int p = 0; p < players; ++p)
        if (m->record().bodies[p].length() != length || m->record().grace[p] != 0)
            state.SkipWithError("a snake restarted: the set-up is not what the benchmark measures");
}
BENCHMARK(BM_Rollback15)
    ->ArgNames({"length", "checksum", "players"})
    ->ArgsProduct({{100, 8000, 32767}, {0, 1}, {2}})
    ->ArgsProduct({{8000}, {0, 1}, {4}})
    ->Unit(benchmark::kMicrosecond);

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
// script: one player chases the apple, the other wanders, and both press
// space now and then, so that a match won is followed by the next.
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
        w.begin_match(2, duel::winning_score, 2);
        for (uint64_t t = 0; t < 120 * duel::ticks_per_second; ++t) {
            if (t % 40 == 0) {
                // Two statements: the order of a call's arguments is the compiler's.
                const double y = std::uniform_real_distribution<double>(0.1, 0.9)(rng);
                const double x = std::uniform_real_distribution<double>(0.1, 1.2)(rng);
                wander = dvec2(x, y);
            }
            const duel::tick_inputs in{duel::quantize(m->record().apple, t % 97 < 3),
                                       duel::quantize(wander, t % 89 < 2)};
            w.tick(in);
            m->tick(in);
            if ((t + 1) % duel::sum_interval == 0)
                w.sum(t + 1, m->checksum());
        }
        w.close();
    }
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        const duel::check_result c = duel::check_replay(f, nullptr);
        std::fclose(f);
        if (c.status != duel::replay_status::complete || !c.in_sync || c.compared != 120)
            state.SkipWithError("the two-minute replay does not check clean");
    }
    std::remove(path.c_str());
}
BENCHMARK(BM_CheckTwoMinutes)->Unit(benchmark::kMillisecond);

// `check` of the costliest files of records a few bytes long: a million
// match records with no ticks, and a million with one tick each. Each
// resets the one match rather than building a new one.
void BM_CheckCrafted(benchmark::State& state)
{
    const bool with_tick = state.range(0) != 0;
    std::vector<uint8_t> bytes(duel::replay_magic, duel::replay_magic + 8);
    bytes.insert(bytes.end(), {static_cast<uint8_t>(duel::replay_version), 0, 0, 0});
    for (int i = 0; i < 1000000; ++i) {
        bytes.insert(bytes.end(), {1, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 10, 0, 2});
        if (with_tick)
            bytes.insert(bytes.end(), {2, 0, 16, 0, 16, 0, 0, 16, 0, 16, 0});
    }
    for (auto _ : state) {
        const duel::check_result c = duel::check_replay(bytes, nullptr);
        if (c.status != duel::replay_status::cut_short)
            state.SkipWithError("the crafted file does not read as cut short");
    }
}
BENCHMARK(BM_CheckCrafted)->ArgName("with_tick")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A watcher arriving at the end of a five-minute match of four: the host's
// messages of every tick (as the host encodes them for the stream) read,
// and the match run from its start until the watcher is a few ticks
// behind, every checksum compared with the host's. The network's share
// (the messages in flight) is left out: this is the simulation's cost.
void BM_WatcherCatchUpFiveMinutes(benchmark::State& state)
{
    const int players = 4;
    const uint64_t ticks = 300 * duel::ticks_per_second;
    std::vector<duel::tick_inputs> in;
    std::vector<uint64_t> sums;
    {
        auto m = std::make_unique<duel::match>(3, duel::winning_score, players);
        std::mt19937_64 rng(3);
        std::array<dvec2, 4> wander{};
        for (uint64_t t = 0; t < ticks; ++t) {
            if (t % 40 == 0)
                for (int p = 1; p < players; ++p) {
                    const double y = std::uniform_real_distribution<double>(0.1, 0.9)(rng);
                    const double x = std::uniform_real_distribution<double>(0.1, 1.2)(rng);
                    wander[p] = dvec2(x, y);
                }
            duel::tick_inputs i{duel::quantize(m->record().apple, t % 97 < 3)};
            for (int p = 1; p < players; ++p)
                i[p] = duel::quantize(wander[p], (t + 13 * p) % 89 < 2);
            in.push_back(i);
            m->tick(i);
            if ((t + 1) % duel::sum_interval == 0)
                sums.push_back(m->checksum());
        }
    }
    std::vector<std::vector<uint8_t>> messages;
    {
        uint8_t head[12] = {duel::message_watch_match, 3, 0, 0, 0, 0, 0, 0, 0, duel::winning_score, 0, players};
        messages.emplace_back(head, head + sizeof head);
        uint64_t sent = 0;
        while (sent < ticks) {
            uint8_t m[duel::max_message];
            std::size_t bytes = 0;
            sent += duel::encode_watch_ticks(m, players, sent, std::span<const duel::tick_inputs>(in).subspan(sent),
                                             sums, bytes);
            messages.emplace_back(m, m + bytes);
        }
    }
    std::size_t total = 0;
    for (const auto& m : messages)
        total += m.size();
    for (auto _ : state) {
        duel::watched_match w;
        for (const auto& m : messages)
            if (!w.receive(m))
                state.SkipWithError("a message of the stream is refused");
        while (w.behind() > 40)
            w.run(0, 1e9);
        if (w.out_of_sync_at() != 0 || w.compared() < sums.size() - 1)
            state.SkipWithError("the watcher did not check every checksum clean");
    }
    state.counters["messages"] = static_cast<double>(messages.size());
    state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_WatcherCatchUpFiveMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);

void print_summary(const bench::SummaryReporter& rep)
{
    constexpr double frame = 1.0 / 60;  // 16.7 ms
    std::printf("\nSummary: best of %d interleaved rounds, thread CPU time\n", rep.most_rounds());
    std::printf("%-68s %10s %9s %8s\n", "figure", "time", "of frame", "goal");
    for (int players : {2, 4})
        for (int checksum : {0, 1})
            for (int length : {100, 8000, 32767}) {
                if (players == 4 && length != 8000)
                    continue;
                const double t = rep.get("BM_Rollback15/length:" + std::to_string(length) + "/checksum:" +
                                         std::to_string(checksum) + "/players:" + std::to_string(players));
                char label[96];
                std::snprintf(label, sizeof label, "frame with a 15-tick rollback, %d snakes of length %d%s", players,
                              length, checksum ? ", checksum tick inside" : "");
                std::printf("%-68s %7.1f us %8.2f%% %8s\n", label, t * 1e6, 100 * t / frame, "<= 10%");
            }
    const double catch_up = rep.get("BM_WatcherCatchUpFiveMinutes");
    std::printf("%-68s %7.1f ms %9s %8s\n", "a watcher's catch-up of a five-minute match of four (simulation)",
                catch_up * 1e3, "", "");
    const double check = rep.get("BM_CheckTwoMinutes");
    std::printf("%-68s %7.2f ms %9s %8s\n", "check of a two-minute replay (7,200 ticks)", check * 1e3, "", "");
    for (int with_tick : {0, 1}) {
        const double t = rep.get("BM_CheckCrafted/with_tick:" + std::to_string(with_tick));
        std::printf("%-68s %7.2f ms %9s %8s\n",
                    with_tick ? "check of a million one-tick matches (23 MB)" : "check of a million empty matches (12 MB)",
                    t * 1e3, "", "<= 2 s");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return bench::run_with_summary(argc, argv, print_summary);
}
