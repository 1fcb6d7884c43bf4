/*
 * Keeps a fixed-length list of durations for each key, newest first, and lets timed runs nest. A
 * run copies its section's samples into a slot of saved_ when it starts, finish() passes that copy
 * to record(), which rebuilds the list from it, and the destructor gives the slot back. Slots are
 * handed out by depth, so runs must end in the reverse of the order they began.
 */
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
    // as_const selects the const overload; without it this function would call itself forever.
    return const_cast<section*>(std::as_const(*this).find(key));
}

void profiler::prepare(std::string_view key)
{
    if (find(key))
        return;
    table_.push_back(section{std::string(key), {}});
    table_.back().samples.reserve(static_cast<size_t>(nsamples_));
}

void profiler::record(std::string_view key, const std::vector<double>& before, double ms)
{
    section* s = find(key);
    // prepare() may move the sections as table_ grows, so the pointer is taken afterwards, from
    // the entry just appended.
    if (!s) {
        prepare(key);
        s = &table_.back();
    }
    const size_t n = static_cast<size_t>(nsamples_);
    // With three samples, a first run of 4 ms stores 4, 4, 4; a following run of 7 ms stores 7, 4,
    // 4.
    if (before.empty()) {
        s->samples.assign(n, ms);
        return;
    }
    if (before.size() != n)
        throw std::invalid_argument("a section's history holds nsamples durations");
    s->samples.resize(n);
    s->samples[0] = ms;
    for (size_t i = 1; i < n; ++i)
        s->samples[i] = before[i - 1];
}

profiler::run::run(profiler& p, std::string_view key) : p_(p), key_(key), slot_(p.active_runs_)
{
    // Growing saved_ can move the outer runs' lists, which is why a run holds an index and not a
    // reference.
    if (slot_ == p_.saved_.size())
        p_.saved_.emplace_back().reserve(static_cast<size_t>(p_.nsamples_));
    std::vector<double>& before = p_.saved_[slot_];
    before.clear();
    // An unknown key leaves the list empty, which record() treats as a first run.
    if (const section* s = p_.find(key))
        before.assign(s->samples.begin(), s->samples.end());
    ++p_.active_runs_;
}

profiler::run::~run() { p_.active_runs_ = slot_; }

void profiler::run::finish(double ms) { p_.record(key_, p_.saved_[slot_], ms); }

std::vector<double> profiler::samples(std::string_view key) const
{
    const section* s = find(key);
    return s ? s->samples : std::vector<double>{};
}

std::optional<double> profiler::average(std::string_view key) const
{
    const section* s = find(key);
    if (!s || s->samples.empty())
        return std::nullopt;
    // Newest first, from 0 upward: the order fixes the rounding of the sum.
    double sum = 0;
    for (double ms : s->samples)
        sum += ms;
    // A list that isn't empty holds exactly nsamples_ entries, so this divides by its length.
    return sum / nsamples_;
}

profiler make_profiler(int nsamples) { return profiler(nsamples, platform_clock()); }

profiler make_profiler(int nsamples, profiler_clock clock) { return profiler(nsamples, std::move(clock)); }

std::optional<double> profiler_average_time(const profiler& p, std::string_view key) { return p.average(key); }
