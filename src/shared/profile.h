// Frame profiler: named timing sections, each keeping the durations of its
// most recent runs, averaged on request.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// A monotonic tick counter and its rate. Tests hand in their own.
struct profiler_clock {
    std::function<uint64_t()> ticks;
    uint64_t ticks_per_second = 1;
};

// The program's one clock, shared with the networking layer.
profiler_clock platform_clock();

class profiler {
public:
    profiler(int nsamples, profiler_clock clock);

    int nsamples() const { return nsamples_; }
    uint64_t ticks() const { return clock_.ticks(); }

    // The section's samples, newest first; empty when it never ran.
    std::vector<double> samples(std::string_view key) const;
    // Stores under key the list that follows `before` (the section's
    // samples as they were when the run began): ms, then all but the
    // oldest of `before`. With `before` empty, ms fills the whole history.
    void record(std::string_view key, const std::vector<double>& before, double ms);
    // Mean of the section's samples, or nothing when it never ran.
    std::optional<double> average(std::string_view key) const;
    // Makes room for a section before its first run, so that a section
    // first timed in the middle of a run allocates nothing then. It has no
    // samples until it runs.
    void prepare(std::string_view key);
    // Milliseconds between two readings of this profiler's clock.
    double elapsed_ms(uint64_t start, uint64_t end) const;

    // One timed run of a section: keeps the section's samples as they were
    // when the run began, in a list the profiler reuses, so that steady
    // frames allocate nothing; finish() records as record() does.
    class run {
    public:
        run(profiler& p, std::string_view key);
        ~run();
        void finish(double ms);
        run(const run&) = delete;
        run& operator=(const run&) = delete;

    private:
        profiler& p_;
        std::string_view key_;
        std::size_t slot_;
    };

private:
    struct section {
        std::string key;
        std::vector<double> samples;  // nsamples entries, newest first; none before the first run
    };
    const section* find(std::string_view key) const;
    section* find(std::string_view key);

    int nsamples_;
    profiler_clock clock_;
    std::vector<section> table_;
    // Samples saved by the runs under way, innermost last; lists past
    // active_runs_ keep their capacity for the next runs.
    std::vector<std::vector<double>> saved_;
    std::size_t active_runs_ = 0;
};

// nsamples: durations kept per section, at least 1.
profiler make_profiler(int nsamples);
profiler make_profiler(int nsamples, profiler_clock clock);

// Runs body, records how long it took under key, returns what body returns.
// Only body is inside the measured interval. The section's samples are read
// before body runs, so a nested run under the same key does not survive
// the outer one: the outer duration goes in front of the list as it stood
// when the outer run began.
template <typename F>
decltype(auto) profile(profiler& p, std::string_view key, F&& body)
{
    using result_t = std::invoke_result_t<F&>;
    profiler::run r(p, key);
    const uint64_t start = p.ticks();
    if constexpr (std::is_void_v<result_t>) {
        body();
        const uint64_t end = p.ticks();
        r.finish(p.elapsed_ms(start, end));
    } else {
        result_t result = body();
        const uint64_t end = p.ticks();
        r.finish(p.elapsed_ms(start, end));
        return result;
    }
}

// Average time of a section in milliseconds; empty when it never ran.
std::optional<double> profiler_average_time(const profiler& p, std::string_view key);
