// SPDX-License-Identifier: MIT
// The benchmarks' main and their smoke mode. With ORDELA_BENCH_SMOKE=1 (as CTest runs them, label
// "bench") every benchmark runs once on tiny inputs: nothing is timed or compared with a figure, but
// each must run to its end, and one that reports an error (SkipWithError: a merge refused, a run that
// wrote the wrong rows) fails the program. Run by hand without it for the figures.
#pragma once

#include "Smoke.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace ordela::bench {

// Prints as the console reporter does and remembers whether any benchmark reported an error.
class ErrorNotingReporter final : public benchmark::ConsoleReporter
{
public:
    ErrorNotingReporter()
        : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular)
    {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.error_occurred) {
                ++errors;
                std::fprintf(stderr, "%s: %s\n", run.benchmark_name().c_str(), run.error_message.c_str());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    int errors = 0;
};

/// Runs the registered benchmarks. In the smoke run the exit code is 1 when one reported an error or
/// none ran.
inline int RunBenchmarks(int argc, char** argv)
{
    std::vector<char*> args(argv, argv + argc);
    // One iteration of each: a benchmark stops as soon as its time reaches the minimum.
    std::string once = "--benchmark_min_time=0";
    if (Smoke())
        args.insert(args.begin() + 1, once.data());
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    if (!Smoke()) { // the figures, in any --benchmark_format
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return 0;
    }
    ErrorNotingReporter reporter;
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return ran > 0 && reporter.errors == 0 ? 0 : 1;
}

} // namespace ordela::bench

#define ORDELA_BENCHMARK_MAIN()                                                                                        \
    int main(int argc, char** argv)                                                                                    \
    {                                                                                                                  \
        return ordela::bench::RunBenchmarks(argc, argv);                                                               \
    }
