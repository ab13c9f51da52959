#pragma once

// What every benchmark program does with its command line and its cases.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdio>

namespace benchrun {

// The line a program prints when its flags chose no case; scripts/run-bench
// reads it.
constexpr const char *NoCaseLine = "ran no case";

// Takes the library's flags (--benchmark_filter=...) off the command line and
// refuses whatever is left, which the library would otherwise ignore before
// running every case. False when the program must end (with code 2).
inline bool takeFlags(int &argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    return !benchmark::ReportUnrecognizedArguments(argc, argv);
}

// Runs the cases the flags chose. The program's exit code: 0, or 1 when no
// case ran (a filter that matched none), with a line that says so.
inline int runCases()
{
    const std::size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ran == 0) {
        std::fprintf(stderr, "%s\n", NoCaseLine);
        return 1;
    }
    return 0;
}

} // namespace benchrun
