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

    // Records one duration under key. The first run of a section fills its
    // whole history with that duration.
    void record(std::string_view key, double ms);
    // Mean of the section's samples, or nothing when it never ran.
    std::optional<double> average(std::string_view key) const;
    // The section's samples, newest first; empty when it never ran.
    std::vector<double> samples(std::string_view key) const;
    // Milliseconds between two readings of this profiler's clock.
    double elapsed_ms(uint64_t start, uint64_t end) const;

private:
    struct section {
        std::string key;
        std::vector<double> ring;  // nsamples entries
        int newest = 0;
    };
    const section* find(std::string_view key) const;
    section* find(std::string_view key);

    int nsamples_;
    profiler_clock clock_;
    std::vector<section> table_;
};

// nsamples: durations kept per section, at least 1.
profiler make_profiler(int nsamples);
profiler make_profiler(int nsamples, profiler_clock clock);

// Runs body, records how long it took under key, returns what body returns.
// Only body is inside the measured interval.
template <typename F>
decltype(auto) profile(profiler& p, std::string_view key, F&& body)
{
    using result_t = std::invoke_result_t<F&>;
    const uint64_t start = p.ticks();
    if constexpr (std::is_void_v<result_t>) {
        body();
        const uint64_t end = p.ticks();
        p.record(key, p.elapsed_ms(start, end));
    } else {
        result_t result = body();
        const uint64_t end = p.ticks();
        p.record(key, p.elapsed_ms(start, end));
        return result;
    }
}

// Average time of a section in milliseconds; empty when it never ran.
std::optional<double> profiler_average_time(const profiler& p, std::string_view key);
