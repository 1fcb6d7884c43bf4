#include "profile.h"

#include "udp.h"

#include <stdexcept>
#include <utility>

profiler_clock platform_clock()
{
    return {[] { return current_jiffy(); }, jiffies_per_second()};
}

profiler::profiler(int nsamples, profiler_clock clock) : nsamples_(nsamples), clock_(std::move(clock))
{
    if (nsamples_ < 1)
        throw std::invalid_argument("profiler needs at least one sample per section");
    if (!clock_.ticks || clock_.ticks_per_second == 0)
        throw std::invalid_argument("profiler needs a clock");
}

double profiler::elapsed_ms(uint64_t start, uint64_t end) const
{
    // Seconds first, then milliseconds: the same rounding on every clock.
    const double seconds = static_cast<double>(end - start) / static_cast<double>(clock_.ticks_per_second);
    return 1000 * seconds;
}

const profiler::section* profiler::find(std::string_view key) const
{
    for (const section& s : table_)
        if (s.key == key)
            return &s;
    return nullptr;
}

profiler::section* profiler::find(std::string_view key)
{
    return const_cast<section*>(std::as_const(*this).find(key));
}

void profiler::record(std::string_view key, double ms)
{
    if (section* s = find(key)) {
        s->newest = (s->newest + 1) % nsamples_;
        s->ring[static_cast<size_t>(s->newest)] = ms;
        return;
    }
    table_.push_back(section{std::string(key), std::vector<double>(static_cast<size_t>(nsamples_), ms), 0});
}

std::vector<double> profiler::samples(std::string_view key) const
{
    std::vector<double> out;
    if (const section* s = find(key)) {
        for (int i = 0; i < nsamples_; ++i)
            out.push_back(s->ring[static_cast<size_t>((s->newest - i + nsamples_) % nsamples_)]);
    }
    return out;
}

std::optional<double> profiler::average(std::string_view key) const
{
    const section* s = find(key);
    if (!s)
        return std::nullopt;
    // Newest first, from 0 upward: the order fixes the rounding of the sum.
    double sum = 0;
    for (int i = 0; i < nsamples_; ++i)
        sum += s->ring[static_cast<size_t>((s->newest - i + nsamples_) % nsamples_)];
    return sum / nsamples_;
}

profiler make_profiler(int nsamples) { return profiler(nsamples, platform_clock()); }

profiler make_profiler(int nsamples, profiler_clock clock) { return profiler(nsamples, std::move(clock)); }

std::optional<double> profiler_average_time(const profiler& p, std::string_view key) { return p.average(key); }
