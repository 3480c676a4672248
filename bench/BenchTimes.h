// Timing helpers shared by the benchmarks that print ratios at the end: CPU
// time of the calling thread (the machine is shared with other builds), the
// seconds per iteration of each named run, wall time, percentiles, and
// whether a brief run was asked for.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace benchtimes {

inline std::mutex mutex;
// Seconds per iteration by run name; read under mutex.
inline std::map<std::string, double> seconds;

// A brief run, as scripts/test asks for one: BENCH_SECONDS=1 or a
// --benchmark_min_time below 0.1.
inline bool briefRun(int argc, char **argv) {
    const char *secs = getenv("BENCH_SECONDS");
    bool brief = secs && std::string(secs) == "1";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--benchmark_min_time=", 0) == 0 && std::stod(a.substr(21)) < 0.1) {
            brief = true;
        }
    }
    return brief;
}

inline double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The p-quantile (0 to 1) of the samples; 0 without samples.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

inline std::chrono::nanoseconds threadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

inline void record(const std::string &name, benchmark::State &state, std::chrono::nanoseconds took) {
    if (state.iterations() == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    seconds[name] = std::chrono::duration<double>(took).count() / static_cast<double>(state.iterations());
}

} // namespace benchtimes
