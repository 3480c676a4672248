// Agent events from four threads to a C callback through the agent-event
// channel, beside plain EventPoller::async to the same poller: events/s and
// post-to-callback latency (p50, p99). Each round posts 100 000 events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Poller/EventPollerPool.h"
#include "agentservice/ZVAgentServiceMgr.h"
#include "httpproxy/HttpProxyEventMgr.h"

namespace {

// An event is known by its slot, thread * kPerThread + index, which runs from 0 to 99999 and
// indexes g_posted.
constexpr int kThreads = 4;
constexpr int kPerThread = 25000;
constexpr int kEvents = kThreads * kPerThread;

uint64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Post times by (thread, index) and latencies as they arrive; the callback
// runs on one thread, so the arrival side needs no lock.
std::vector<uint64_t> g_posted(kEvents);
// Filled on the callback's thread and read by runRound only after g_arrived has reached kEvents.
std::vector<uint64_t> g_latency;
std::atomic<int> g_arrived{0};

void arrive(int slot) {
    g_latency.push_back(nowNs() - g_posted[slot]);
    // The release comes after the push_back and pairs with the acquire load in runRound, so
    // whoever sees the full count also sees every latency.
    g_arrived.fetch_add(1, std::memory_order_release);
}

// The two integers of the event carry its slot: thread 2 and index 7 come back as 2 * 25000 + 7 =
// 50007.
void hostCallback(int agentId, int eventCode, const char *json) {
    (void)json;
    arrive(agentId * kPerThread + eventCode);
}

struct Result {
    double rate = 0;
    double p50us = 0;
    double p99us = 0;
};
Result g_channel, g_async;

template <class Post> Result runRound(Post &&post) {
    g_latency.clear();
    // Reserving up front keeps reallocation out of the measured latencies.
    g_latency.reserve(kEvents);
    g_arrived = 0;
    const uint64_t start = nowNs();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([t, &post] {
            for (int i = 0; i < kPerThread; ++i) {
                // The time must be stored before the post, since the callback may run at once and
                // read it. Each thread writes its own range of slots, so no lock is needed.
                g_posted[t * kPerThread + i] = nowNs();
                post(t, i);
            }
        });
    }
    for (auto &poster : posters) {
        poster.join();
    }
    // The joins show only that everything was posted. This waits for delivery, so a Post must lead
    // to exactly one arrive() per call, or the round does not end properly.
    while (g_arrived.load(std::memory_order_acquire) < kEvents) {
        std::this_thread::yield();
    }
    const uint64_t elapsed = nowNs() - start;
    std::sort(g_latency.begin(), g_latency.end());
    Result r;
    // 100 000 events in 0.05 s give 2 000 000 per second. The time includes starting the posting
    // threads.
    r.rate = kEvents / (elapsed / 1e9);
    r.p50us = g_latency[g_latency.size() / 2] / 1000.0;
    // With 100 000 sorted samples this is element 99000.
    r.p99us = g_latency[g_latency.size() * 99 / 100] / 1000.0;
    return r;
}

// The load of the machine swings: five rounds, each figure their median.
constexpr int kRounds = 5;
template <class Post> Result runOnce(Post &&post) {
    std::vector<Result> rounds;
    for (int i = 0; i < kRounds; ++i) {
        rounds.push_back(runRound(post));
    }
    // Each figure gets its own median, the third of five sorted values, so the returned rate and
    // latencies may come from different rounds.
    auto median = [&](double Result::*field) {
        std::vector<double> values;
        for (const auto &r : rounds) {
            values.push_back(r.*field);
        }
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    return {median(&Result::rate), median(&Result::p50us), median(&Result::p99us)};
}

void report(benchmark::State &state, const Result &r) {
    state.counters["events_per_s"] = r.rate;
    state.counters["p50_us"] = r.p50us;
    state.counters["p99_us"] = r.p99us;
}

void BM_AgentEventChannel(benchmark::State &state) {
    auto mgr = std::make_shared<ZVN::ZVAgentServiceMgr>();
    mgr->regAgentEventCallback(hostCallback);
    auto &channel = ZVN::HttpProxyEventMgr::getInstance();
    for (auto _ : state) {
        g_channel = runOnce([&](int t, int i) { channel.postAgentJsonEvent(t, i, "success"); });
    }
    report(state, g_channel);
    // Released only after the rounds, when all posted events have reached the callback.
    mgr->release();
}

void BM_PollerAsync(benchmark::State &state) {
    auto poller = toolkit::EventPollerPool::Instance().getFirstExclusivePoller();
    for (auto _ : state) {
        g_async =
            runOnce([&](int t, int i) { poller->async([t, i] { arrive(t * kPerThread + i); }, false); });
    }
    report(state, g_async);
}

// One iteration is enough, as it already holds five full rounds.
BENCHMARK(BM_PollerAsync)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentEventChannel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A rate stays 0 when a filter skipped that benchmark; the comparison is then left out, which
    // also avoids dividing by zero.
    if (g_channel.rate > 0 && g_async.rate > 0) {
        std::printf("channel/async: rate %.2f (aim >= 0.8), p99 %.2f (aim <= 2)\n",
                    g_channel.rate / g_async.rate, g_channel.p99us / g_async.p99us);
    }
    std::fflush(stdout);
    // Figures taken under load say so.
    if (std::system("uptime") != 0) {
        std::printf("uptime: not available\n");
    }
    return 0;
}
