// A console reporter that also keeps, for every benchmark, the best (least)
// thread CPU time per iteration over its rounds, and the main of the
// benchmark programs that end with a summary of their figures.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Colours only on a terminal.
    SummaryReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_Defaults : OO_Tabular) {}

    std::map<std::string, double> best;  // seconds per iteration, by "name/args"
    std::map<std::string, int> rounds;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0)
                continue;
            std::string name = r.run_name.function_name;
            if (!r.run_name.args.empty())
                name += "/" + r.run_name.args;
            const double t = r.cpu_accumulated_time / (double)r.iterations;
            auto it = best.find(name);
            if (it == best.end() || t < it->second)
                best[name] = t;
            rounds[name]++;
        }
    }

    // Seconds per iteration of one benchmark; NaN when it did not run.
    double get(const std::string& name) const
    {
        auto it = best.find(name);
        return it == best.end() ? NAN : it->second;
    }

    // The most rounds any benchmark ran.
    int most_rounds() const
    {
        int n = 0;
        for (const auto& r : rounds)
            n = r.second > n ? r.second : n;
        return n;
    }
};

// Runs the program's benchmarks in five rounds each, in random interleaved
// order (flags on the command line override both), then hands the reporter
// to `summary`. Returns the program's exit status.
template <typename Summary>
int run_with_summary(int argc, char** argv, Summary summary)
{
    std::vector<char*> args{argv[0]};
    std::string reps = "--benchmark_repetitions=5";
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.push_back(reps.data());
    args.push_back(interleave.data());
    for (int i = 1; i < argc; i++)
        args.push_back(argv[i]);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    summary(reporter);
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
