// The event poller against standalone Asio, side by side in one run:
// cross-thread post throughput (1 and 8 producers), post-to-run latency
// (p50, p99) and delayed-task churn with 10 000 timers pending. Prints our
// figure over Asio's for each.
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

#include "BenchConsole.h"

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
        // The callable is moved or copied into the task, so it outlives this call. The 0 returned
        // after f ends the task, which is what makes it fire once.
        m_poller->doDelayTask(ms, [f = std::forward<F>(f)]() mutable -> uint64_t {
            f();
            return 0;
        });
    }
    // Deadlines start one hour ahead and lie 1 ms apart: with n = 10000 they run from 3600000 to
    // 3609999 ms, so none comes due during a run. The handles are kept in m_pending.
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

// The same interface over an io_context run by one thread. The work guard keeps run() from
// returning while nothing is queued, which would end the thread before the first post.
class AsioLoop {
public:
    AsioLoop() : m_guard(asio::make_work_guard(m_ctx)), m_thread([this] { m_ctx.run(); }) {}
    ~AsioLoop() {
        for (auto &t : m_pending) {
            t->cancel();
        }
        // Dropping the guard alone would let run() go on until the queued work is finished; stop()
        // makes it return early. The join must come before the members are destroyed, since the
        // thread uses the context.
        m_guard.reset();
        m_ctx.stop();
        m_thread.join();
    }
    template <typename F> void post(F &&f) { asio::post(m_ctx, std::forward<F>(f)); }
    template <typename F> void after(uint64_t ms, F &&f) {
        auto timer = std::make_shared<asio::steady_timer>(m_ctx);
        timer->expires_after(std::chrono::milliseconds(ms));
        // The handler holds the timer's own shared_ptr. Without it the timer would be destroyed
        // when this function returns, which cancels the wait, and the error code would then keep f
        // from running.
        timer->async_wait([timer, f = std::forward<F>(f)](const asio::error_code &ec) mutable {
            if (!ec) {
                f();
            }
        });
    }
    void addPending(int n) {
        std::atomic<bool> done{false};
        // The timers are created on the loop's thread. The task refers to n and done on this
        // stack, so the function must not return until done is set.
        post([&] {
            for (int i = 0; i < n; ++i) {
                auto t = std::make_shared<asio::steady_timer>(m_ctx);
                t->expires_after(std::chrono::milliseconds(3600 * 1000 + i));
                t->async_wait([](const asio::error_code &) {});
                // Destroying a timer cancels its wait, so the pending ones must be held here to
                // stay pending.
                m_pending.push_back(t);
            }
            done = true;
        });
        while (!done) {
            std::this_thread::yield();
        }
    }
    // Returns once a posted task has run, by spinning on a flag. The flag lives on this stack, so
    // leaving earlier would let the task write to a dead variable.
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
    // Declared last, so the context and the guard exist before the thread starts to run them.
    // Members go in reverse order, so the timers in m_pending are also destroyed before the
    // context they belong to.
    std::thread m_thread;
};

// Spins with yield rather than blocking, so the loop under test does not pay for waking a waiter.
// The counter must be certain to reach value, as there is no timeout.
void waitUntil(const std::atomic<int> &counter, int value) {
    while (counter.load(std::memory_order_acquire) < value) {
        std::this_thread::yield();
    }
}

// ---- benchmarks ------------------------------------------------------------
//
// Each benchmark drives both loops in alternation, iteration by iteration, so
// both see the same machine load; the counters "toolkit_X" and "asio_X"
// carry the two figures.

struct Stopwatch {
    // Adds up over all iterations, so the rates are total items over total time rather than a mean
    // of rates.
    double seconds = 0;
    template <typename F> void time(F &&f) {
        auto start = Clock::now();
        f();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
};

// Times a whole batch: starting the producers, posting, joining them and draining the queue. Each
// producer posts an equal share, 200000 / 8 = 25000 for eight.
template <typename Loop> void postBatch(Loop &loop, int producers) {
    std::atomic<int> ran{0};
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
    // The target repeats the rounding of the shares. Three producers would post 66666 each, 199998
    // in all, and waiting for 200000 would never end.
    waitUntil(ran, kPostsPerIteration / producers * producers);
}

void PostThroughput(benchmark::State &state) {
    const int producers = static_cast<int>(state.range(0));
    ToolkitLoop ours;
    AsioLoop asio;
    Stopwatch ours_time, asio_time;
    for (auto _ : state) {
        ours_time.time([&] { postBatch(ours, producers); });
        asio_time.time([&] { postBatch(asio, producers); });
    }
    double items = static_cast<double>(state.iterations()) * (kPostsPerIteration / producers * producers);
    state.counters["toolkit_posts_per_s"] = items / ours_time.seconds;
    state.counters["asio_posts_per_s"] = items / asio_time.seconds;
}

// Measures one post on an otherwise empty queue, from just before the call to the start of the
// task. The next ping starts only after this one has run.
template <typename Loop> void ping(Loop &loop, std::vector<double> &samples) {
    std::atomic<bool> ran{false};
    auto posted = Clock::now();
    loop.post([&, posted] {
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - posted).count());
        // The release store pairs with the acquire load below, so the sample pushed on the loop's
        // thread is visible here before the caller touches the vector again.
        ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

// Sorts the caller's vector in place and takes the element at size * pct / 100: with 200 samples,
// index 100 for 50 and 198 for 99. pct must stay below 100, since 100 would index one past the
// end.
double percentile(std::vector<double> &samples, int pct) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() * pct / 100];
}

void PostLatency(benchmark::State &state) {
    ToolkitLoop ours;
    AsioLoop asio;
    std::vector<double> ours_samples, asio_samples;
    bool ours_first = true;
    for (auto _ : state) {
        // Alternate which goes first, so neither always follows the other.
        if (ours_first) {
            ping(ours, ours_samples);
            ping(asio, asio_samples);
        } else {
            ping(asio, asio_samples);
            ping(ours, ours_samples);
        }
        ours_first = !ours_first;
    }
    state.counters["toolkit_p50_us"] = percentile(ours_samples, 50);
    state.counters["asio_p50_us"] = percentile(asio_samples, 50);
    state.counters["toolkit_p99_us"] = percentile(ours_samples, 99);
    state.counters["asio_p99_us"] = percentile(asio_samples, 99);
}

// A chain of one-shot timers due at once, each inserted and fired on the
// loop, while 10 000 far timers stay pending.
template <typename Loop> void timerChain(Loop &loop) {
    std::atomic<int> fired{0};
    // A std::function, because the lambda has to name itself to schedule its successor. Callbacks
    // 1 to 1999 each schedule another and the 2000th does not, so at most one timer of the chain
    // is outstanding at a time.
    std::function<void()> next = [&] {
        if (fired.fetch_add(1, std::memory_order_release) + 1 < kChurnPerIteration) {
            loop.after(0, next);
        }
    };
    // The first timer is set from a posted task because after() is meant to run on the loop; the
    // later ones are set from callbacks already there.
    loop.post([&] { loop.after(0, next); });
    waitUntil(fired, kChurnPerIteration);
    // The count reaches its target inside the last callback, before that callback has returned.
    // Passing one more task through the loop lets it finish while the locals it refers to still
    // exist.
    loop.sync();
}

void DelayedTaskChurn(benchmark::State &state) {
    ToolkitLoop ours;
    AsioLoop asio;
    // The far timers are added once, outside the stopwatches, so only the chain is timed.
    ours.addPending(kPendingTimers);
    asio.addPending(kPendingTimers);
    Stopwatch ours_time, asio_time;
    for (auto _ : state) {
        ours_time.time([&] { timerChain(ours); });
        asio_time.time([&] { timerChain(asio); });
    }
    double items = static_cast<double>(state.iterations()) * kChurnPerIteration;
    state.counters["toolkit_timers_per_s"] = items / ours_time.seconds;
    state.counters["asio_timers_per_s"] = items / asio_time.seconds;
}

// ---- our figure over Asio's ------------------------------------------------

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(benchconsole::options()) {}
    // Prints the usual table and also collects the toolkit and Asio pairs, which stay in m_figures
    // until Finalize prints them after the last benchmark.
    void ReportRuns(const std::vector<Run> &reports) override {
        ConsoleReporter::ReportRuns(reports);
        for (auto &run : reports) {
            // With repetitions the median stands for the run.
            bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            // Leaves out failed runs and the other aggregates, such as mean and standard
            // deviation.
            if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median)) {
                continue;
            }
            auto name = run.benchmark_name();
            if (median) {
                // Without the suffix the key equals that of the single repetitions, so the median,
                // reported after them, overwrites their figures.
                name = name.substr(0, name.size() - std::string("_median").size());
            }
            for (auto &[counter, value] : run.counters) {
                if (counter.rfind("toolkit_", 0) != 0) {
                    continue;
                }
                // Pairs the counters by the rest of their name: "toolkit_p50_us" gives "p50_us",
                // which looks up "asio_p50_us". A counter without a partner is not listed.
                auto figure = counter.substr(std::string("toolkit_").size());
                auto theirs = run.counters.find("asio_" + figure);
                if (theirs != run.counters.end()) {
                    m_figures[name + " " + figure] = {value.value, theirs->second.value};
                }
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nour figure / Asio's (per second: higher is better; latency: lower is better)\n");
        for (auto &[key, pair] : m_figures) {
            // A zero on Asio's side, such as the percentile of no samples, would make the ratio a
            // division by zero.
            if (pair.second != 0) {
                std::printf("  %-50s %8.3f  (ours %.4g, asio %.4g)\n", key.c_str(), pair.first / pair.second,
                            pair.first, pair.second);
            }
        }
    }

private:
    std::map<std::string, std::pair<double, double>> m_figures;
};

} // namespace

// Real time is used because the work happens on the loop and producer threads, which the CPU time
// of the benchmark thread leaves out.
BENCHMARK(PostThroughput)->Arg(1)->Arg(8)->ArgName("producers")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PostLatency)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(DelayedTaskChurn)->UseRealTime()->Unit(benchmark::kMillisecond);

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
