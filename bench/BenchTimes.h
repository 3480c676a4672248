// Timing helpers shared by the benchmarks that print ratios at the end: CPU
// time of the calling thread (the machine is shared with other builds) and
// the seconds per iteration of each named run.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace benchtimes {

inline std::mutex mutex;
// Seconds per iteration by run name; read under mutex.
inline std::map<std::string, double> seconds;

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
