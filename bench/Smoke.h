// SPDX-License-Identifier: MIT
// The benchmarks' smoke run: with ORDELA_BENCH_SMOKE=1 (as CTest runs them, label "bench") every
// benchmark runs once on tiny inputs, timing nothing, so that one that no longer runs to its end or
// whose own checks fail is noticed.
#pragma once

#include <cstdlib>
#include <cstring>

namespace ordela::bench {

/// The smoke run: tiny sizes, one iteration, no figures to read.
inline bool Smoke()
{
    const char* value = std::getenv("ORDELA_BENCH_SMOKE");
    return value && *value && std::strcmp(value, "0") != 0;
}

/// `full` for the measurement, `tiny` for the smoke run.
template <typename T> T SmokeOr(T full, T tiny)
{
    return Smoke() ? tiny : full;
}

} // namespace ordela::bench
