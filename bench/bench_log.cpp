// A caller's cost per record under a burst: the SDK's log set-up ("Spdlogger"
// over the rolling file channel) against spdlog's own asynchronous file
// logger with the same queue (2048 records, one worker, overrun_oldest), in
// the same run. Each iteration is one burst; every record is timed on its
// own, and p50 and p99 are printed for both with their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include "Util/SpdLogStream.h"
#include "Util/Spdlogger.h"

namespace {

// Times log calls one by one on the calling thread, in bursts of 10000, and compares their
// percentiles. Three benchmarks pass their own record function to runBursts(), which collects the
// samples, lets the queue empty after each burst and stores p50 and p99 in g_results under a
// label. Both logging set-ups are created together by the first call of setup(). When the runs are
// over, main removes their folders and prints the stored results against the entry labelled
// "spdlog async file".
constexpr int kBurst = 10000;

using Clock = std::chrono::steady_clock;

// Times in nanoseconds; both stay zero when there are no samples.
struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

std::map<std::string, Percentiles> g_results;

// Sorts the caller's vector in place and picks by index: 200000 samples give index 100000 for p50
// and 198000 for p99.
Percentiles percentiles(std::vector<int64_t> &samples) {
    Percentiles p;
    if (samples.empty()) {
        return p;
    }
    std::sort(samples.begin(), samples.end());
    p.p50 = static_cast<double>(samples[samples.size() / 2]);
    p.p99 = static_cast<double>(samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]);
    return p;
}

std::string makeDir(const char *name) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    // mkdtemp() writes the final name over the X characters, so it gets the string's own writable
    // buffer.
    if (!mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    return templ;
}

struct Setup {
    std::string ourDir = makeDir("zvbench-log");
    std::string baseDir = makeDir("zvbench-spdlog");
    std::shared_ptr<spdlog::details::thread_pool> basePool;
    std::shared_ptr<spdlog::async_logger> baseline;

    Setup() {
        toolkit::Spdlogger::Instance().enabledFileLog(2, ourDir, "", 1024, 30, 7);
        // A burst is larger than the 2048 slots: when the worker falls behind, overrun_oldest
        // drops queued records instead of blocking the caller. The pool is kept in a member
        // because an async_logger holds it by weak pointer.
        basePool = std::make_shared<spdlog::details::thread_pool>(2048, 1);
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(baseDir + "/spdlog.log");
        baseline = std::make_shared<spdlog::async_logger>("baseline", sink, basePool,
                                                          spdlog::async_overflow_policy::overrun_oldest);
        // The worker expands this pattern, while the caller formats the message text. %s and %#
        // need the source location that BM_SpdlogAsyncFile passes.
        baseline->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "[%z %H:%M:%S %e] [%^%L%$] [%t] [%s:%#] %v", spdlog::pattern_time_type::local, "\r\n"));
    }
    // Only the folders go: the loggers live on until the process ends.
    void removeFolders() {
        std::error_code ec;
        std::filesystem::remove_all(ourDir, ec);
        std::filesystem::remove_all(baseDir, ec);
    }
};

// Never destroyed (the loggers write into its folders to the end); main
// removes the folders.
Setup *g_setup = nullptr;

Setup &setup() {
    if (!g_setup) {
        g_setup = new Setup();
    }
    return *g_setup;
}

// Lets the worker empty its queue between bursts, outside the timing.
void drain(spdlog::details::thread_pool &pool) {
    // Gives up after 30 seconds, so a stuck worker cannot hang the run. An empty queue means that
    // the last record was taken, not that it has reached the file.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (pool.queue_size() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

template <typename Record>
void runBursts(benchmark::State &state, const std::string &name, spdlog::details::thread_pool &pool,
               Record &&record) {
    std::vector<int64_t> samples;
    // Room for 64 bursts; the 20 registered below need 200000 samples, so the vector does not
    // reallocate between records.
    samples.reserve(static_cast<size_t>(kBurst) * 64);
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            auto begin = Clock::now();
            record(i);
            auto end = Clock::now();
            samples.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count());
        }
        state.PauseTiming();
        drain(pool);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    Percentiles p = percentiles(samples);
    state.counters["p50_ns"] = p.p50;
    state.counters["p99_ns"] = p.p99;
    g_results[name] = p;
}

void BM_SpdloggerPrintf(benchmark::State &state) {
    // Has to come before spdlog::thread_pool() is dereferenced, because that returns null until a
    // global pool exists.
    setup();
    runBursts(state, "Spdlogger printf", *spdlog::thread_pool(),
              [](int i) { PrintW("burst record %d of %s", i, "bench"); });
}

void BM_SpdloggerStream(benchmark::State &state) {
    setup();
    runBursts(state, "Spdlogger stream", *spdlog::thread_pool(), [](int i) {
        WarnL << "burst record " << i << " of "
              << "bench";
    });
}

void BM_SpdlogAsyncFile(benchmark::State &state) {
    auto &s = setup();
    runBursts(state, "spdlog async file", *s.basePool, [&s](int i) {
        s.baseline->log(spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, spdlog::level::warn,
                        "burst record {} of {}", i, "bench");
    });
}

BENCHMARK(BM_SpdloggerPrintf)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdloggerStream)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpdlogAsyncFile)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Stays null when a filter leaves out all the benchmarks.
    if (g_setup) {
        g_setup->removeFolders();
    }

    auto base = g_results.find("spdlog async file");
    std::printf("\ncaller cost per record, bursts of %d records:\n", kBurst);
    for (auto &r : g_results) {
        std::printf("  %-18s p50 %8.0f ns   p99 %8.0f ns", r.first.c_str(), r.second.p50, r.second.p99);
        // The baseline gets no ratio to itself, and none is printed if it did not run. A p50 of
        // 900 ns against 600 ns gives 1.50, so values above 1 mean a dearer call.
        if (base != g_results.end() && r.first != base->first && base->second.p50 > 0 &&
            base->second.p99 > 0) {
            std::printf("   ratio to spdlog: p50 %.2f, p99 %.2f", r.second.p50 / base->second.p50,
                        r.second.p99 / base->second.p99);
        }
        std::printf("\n");
    }
    return 0;
}
