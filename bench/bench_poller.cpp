// The event poller against standalone Asio, side by side in one run:
// cross-thread post throughput (1 and 8 producers), post-to-run latency
// (p50, p99) and delayed-task churn with 10 000 timers pending. Prints our
// figure over Asio's for each (throughput: higher is better; latency and
// churn time: lower is better).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <benchmark/benchmark.h>

#include "Poller/EventPoller.h"
#include "Util/SpdLogStream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPostsPerIteration = 200000;
constexpr int kPendingTimers = 10000;
constexpr int kChurnPerIteration = 2000;

// ---- the two executors behind one small interface ------------------------

class ToolkitLoop {
public:
    ToolkitLoop() : m_poller(std::make_shared<toolkit::EventPoller>("bench poller")) {
        m_poller->runLoop(false, true);
    }
    template <typename F> void post(F &&f) { m_poller->async(std::forward<F>(f), false); }
    // Runs on the loop: schedules f after ms, a one-shot timer.
    template <typename F> void after(uint64_t ms, F &&f) {
        m_poller->doDelayTask(ms, [f = std::forward<F>(f)]() mutable -> uint64_t {
            f();
            return 0;
        });
    }
    void addPending(int n) {
        for (int i = 0; i < n; ++i) {
            m_pending.push_back(m_poller->doDelayTask(3600 * 1000 + i, [] { return uint64_t(0); }));
        }
    }
    void sync() {
        m_poller->sync([] {});
    }

private:
    toolkit::EventPoller::Ptr m_poller;
    std::vector<toolkit::EventPoller::DelayTask::Ptr> m_pending;
};

class AsioLoop {
public:
    AsioLoop() : m_guard(asio::make_work_guard(m_ctx)), m_thread([this] { m_ctx.run(); }) {}
    ~AsioLoop() {
        for (auto &t : m_pending) {
            t->cancel();
        }
        m_guard.reset();
        m_ctx.stop();
        m_thread.join();
    }
    template <typename F> void post(F &&f) { asio::post(m_ctx, std::forward<F>(f)); }
    template <typename F> void after(uint64_t ms, F &&f) {
        auto timer = std::make_shared<asio::steady_timer>(m_ctx);
        timer->expires_after(std::chrono::milliseconds(ms));
        timer->async_wait([timer, f = std::forward<F>(f)](const asio::error_code &ec) mutable {
            if (!ec) {
                f();
            }
        });
    }
    void addPending(int n) {
        std::atomic<bool> done{false};
        post([&] {
            for (int i = 0; i < n; ++i) {
                auto t = std::make_shared<asio::steady_timer>(m_ctx);
                t->expires_after(std::chrono::milliseconds(3600 * 1000 + i));
                t->async_wait([](const asio::error_code &) {});
                m_pending.push_back(t);
            }
            done = true;
        });
        while (!done) {
            std::this_thread::yield();
        }
    }
    void sync() {
        std::atomic<bool> done{false};
        post([&] { done = true; });
        while (!done) {
            std::this_thread::yield();
        }
    }

private:
    asio::io_context m_ctx;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::vector<std::shared_ptr<asio::steady_timer>> m_pending;
    std::thread m_thread;
};

void waitUntil(const std::atomic<int> &counter, int value) {
    while (counter.load(std::memory_order_acquire) < value) {
        std::this_thread::yield();
    }
}

// ---- benchmarks ------------------------------------------------------------

template <typename Loop> void PostThroughput(benchmark::State &state) {
    const int producers = static_cast<int>(state.range(0));
    Loop loop;
    std::atomic<int> ran{0};
    for (auto _ : state) {
        ran = 0;
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([&] {
                for (int i = 0; i < kPostsPerIteration / producers; ++i) {
                    loop.post([&ran] { ran.fetch_add(1, std::memory_order_relaxed); });
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
        waitUntil(ran, kPostsPerIteration / producers * producers);
    }
    state.SetItemsProcessed(state.iterations() * (kPostsPerIteration / producers * producers));
}

template <typename Loop> void PostLatency(benchmark::State &state) {
    Loop loop;
    std::vector<double> samples;
    samples.reserve(1 << 20);
    std::atomic<int> ran{0};
    int expected = 0;
    for (auto _ : state) {
        auto posted = Clock::now();
        loop.post([&, posted] {
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
            ran.fetch_add(1, std::memory_order_release);
        });
        waitUntil(ran, ++expected);
    }
    loop.sync();
    std::sort(samples.begin(), samples.end());
    if (!samples.empty()) {
        state.counters["p50_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[samples.size() * 99 / 100];
    }
}

// Chains of one-shot timers due at once, inserted and fired on the loop
// while 10 000 far timers stay pending.
template <typename Loop> void DelayedTaskChurn(benchmark::State &state) {
    Loop loop;
    loop.addPending(kPendingTimers);
    std::atomic<int> fired{0};
    for (auto _ : state) {
        fired = 0;
        std::function<void()> next;
        next = [&] {
            if (fired.fetch_add(1, std::memory_order_release) + 1 < kChurnPerIteration) {
                loop.after(0, next);
            }
        };
        loop.post([&] { loop.after(0, next); });
        waitUntil(fired, kChurnPerIteration);
        loop.sync();
    }
    state.SetItemsProcessed(state.iterations() * kChurnPerIteration);
}

// ---- our figure over Asio's ------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (auto &run : reports) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration) {
                continue;
            }
            auto name = run.benchmark_name();
            auto slash = name.find("/toolkit");
            bool ours = slash != std::string::npos;
            if (!ours) {
                slash = name.find("/asio");
            }
            if (slash == std::string::npos) {
                continue;
            }
            auto key = name.substr(0, slash) + name.substr(name.find('/', slash + 1) == std::string::npos
                                                               ? name.size()
                                                               : name.find('/', slash + 1));
            auto &figures = m_figures[key][ours ? 0 : 1];
            for (auto &counter : run.counters) {
                figures[counter.first] = counter.second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nour figure / Asio's (throughput: higher is better; latency: lower is better)\n");
        for (auto &[key, pair] : m_figures) {
            for (auto &[counter, ours] : pair[0]) {
                auto it = pair[1].find(counter);
                if (it == pair[1].end() || it->second == 0) {
                    continue;
                }
                std::printf("  %-40s %-18s %10.3f  (ours %.4g, asio %.4g)\n", key.c_str(), counter.c_str(),
                            ours / it->second, ours, it->second);
            }
        }
    }

private:
    std::map<std::string, std::map<std::string, double>[2]> m_figures;
};

} // namespace

BENCHMARK_TEMPLATE(PostThroughput, ToolkitLoop)
    ->Name("PostThroughput/toolkit")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(PostThroughput, AsioLoop)
    ->Name("PostThroughput/asio")
    ->Arg(1)
    ->Arg(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(PostLatency, ToolkitLoop)
    ->Name("PostLatency/toolkit")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(PostLatency, AsioLoop)
    ->Name("PostLatency/asio")
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(DelayedTaskChurn, ToolkitLoop)
    ->Name("DelayedTaskChurn/toolkit")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(DelayedTaskChurn, AsioLoop)
    ->Name("DelayedTaskChurn/asio")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (auto logger = toolkit::getDefaultLogger()) {
        logger->set_level(spdlog::level::warn); // no line per poller made and released
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
