// The P2P link as the proxy uses it, on loopback, in one run:
//   - one download from nginx through the NAS end's bridge, a stream and the
//     P2P forwarding client (body discarded) next to ngtcp2's example pair
//     fetching the same file; the ratio is printed (aim >= 1.0);
//   - small GETs on 1, 8 and 32 concurrent streams (p50/p99) next to the same
//     GETs to nginx over TCP;
//   - a level-0 GET's latency beside a saturating level-4 download, next to
//     the same GET on an idle link.
//
// 1 GiB by default; QUIC_BENCH_BYTES overrides it, and a brief run
// (--benchmark_min_time below 0.1 or BENCH_SECONDS=1) moves 64 MiB and does
// fewer GETs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "BenchTimes.h"
#include "Http/HttpRequester.h"
#include "NginxServer.h"
#include "QuicExamplePair.h"
#include "QuicLink.h"
#include "Util/SpdLogStream.h"
#include "httpproxy/XquicProxyClientImp.h"
#include "transport/client/XquicProxyHttpClient.h"

using namespace std::chrono_literals;

namespace {

// The four benchmarks share one nginx, started on first use, and each link-based one opens a
// QuicLink to that server's port for its own run. Downloads go through Download, which counts the
// body and raises a flag the benchmark thread polls; small GETs go through runGets, which chains
// requests on a poller and hands back their latencies. Results collect in g_ours, g_peer and
// g_summary, and main prints them after the last benchmark. g_bytes and g_gets must have their
// final values before the benchmarks run, because the served file and the request counts are
// derived from them.
uint64_t g_bytes = 1ull << 30;
int g_gets = 400; // per concurrency level
// Both are in decimal GB/s and stay 0 when their benchmark is filtered out or fails; main then
// prints a ratio of 0.00 instead of dividing by zero.
double g_ours = 0, g_peer = 0;
std::string g_summary;

// Both overrides do nothing. A context is made only by the level benchmark, to hand the download
// its lowest_level list; the plain download passes null.
class Context : public ZVN::HttpProxyContext {
public:
    void linkInitCompleted(ZVLINKTYPE) override {}
    int getZvlinkNodeChangeCnt() override { return 0; }
};

// The loop is started without blocking the caller, so everything that touches objects bound to the
// poller has to be handed over with async or sync.
toolkit::EventPoller::Ptr startPoller(const char *name) {
    auto poller = std::make_shared<toolkit::EventPoller>(name);
    poller->runLoop(false, true);
    return poller;
}

using benchtimes::msSince;
using benchtimes::percentile;

// One download through a P2P forwarding client; ends with the response.
class Download {
public:
    Download(testsupport::QuicLink &link, const std::shared_ptr<Context> &context, const std::string &path) {
        poller = startPoller("bench session");
        // The client is built and started on its own poller. Because sync returns only after the
        // lambda has run, capturing the constructor's arguments by reference is valid.
        poller->sync([&] {
            client = std::make_shared<ZVN::XquicProxyClientImp>(
                link.link(), ZVLINK_P2P, "[bench]", "nas", false,
                std::weak_ptr<ZVN::ZVLinkStatisticsInterface>(), context, poller);
            std::string head = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            request.parse(head.data(), head.size());
            ZVN::ProxyParam param;
            // The body can arrive as a raw pointer or as a buffer object; both callbacks only add
            // up lengths, so the figure contains no disk or copy cost of the benchmark's own.
            param.onResponseBody = [this](const char *, size_t len) { bytes += len; };
            param.onResponseBuffer = [this](const toolkit::Buffer::Ptr &buf) { bytes += buf->size(); };
            param.onResponseCompleted = [this](const toolkit::SockException &ex) {
                // code is stored before done: a waiter that sees done set can then read the
                // matching result.
                code = ex.getErrCode();
                done = true;
            };
            // The GET has no body to upload, so there is nothing to pause or resume here.
            param.onWriteAble = [](bool) {};
            client->startRequester(request, param);
        });
    }
    ~Download() {
        // The callbacks hold a raw this. Dropping the client on its poller, and waiting for that,
        // comes before the counters they write to are destroyed.
        poller->sync([&] { client.reset(); });
    }
    toolkit::EventPoller::Ptr poller;
    std::shared_ptr<ZVN::XquicProxyClientImp> client;
    p2sp::Parser request;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> done{false};
    // Starts at -1 so that a download which never completes is not taken for success, which is 0.
    std::atomic<int> code{-1};
};

// clients x per GETs of url, each client's GETs back to back; latencies in ms.
template <class Requester>
std::vector<double> runGets(const toolkit::EventPoller::Ptr &poller,
                            std::vector<std::shared_ptr<Requester>> &clients, const std::string &url,
                            int per) {
    // The state is shared by pointer because the callbacks may outlive this call. It has no lock:
    // count, left and lat rely on completions running on the poller's thread. At least one client
    // is needed, or nothing would ever fulfil the promise; per below 1 still sends one GET.
    auto lat = std::make_shared<std::vector<double>>();
    auto left = std::make_shared<int>(static_cast<int>(clients.size()));
    auto finished = std::make_shared<std::promise<void>>();
    auto fut = finished->get_future();
    poller->async([&, lat, left, finished] {
        for (auto &c : clients) {
            auto count = std::make_shared<int>(0);
            // kick is a function that captures the pointer to itself, so that a completion can
            // start the next GET. This cycle keeps it alive between requests and has to be broken
            // by hand after the last one.
            auto kick = std::make_shared<std::function<void()>>();
            // A weak reference leaves the caller's vector as the owner; a strong one would tie the
            // client to the self-holding closure.
            std::weak_ptr<Requester> weak = c;
            *kick = [weak, kick, count, lat, left, finished, url, per, poller]() {
                auto self = weak.lock();
                if (!self) {
                    return;
                }
                auto t0 = std::chrono::steady_clock::now();
                self->startRequester(
                    url,
                    [=](const toolkit::SockException &ex, const p2sp::Parser &) {
                        // A failed GET is entered as 1e9 ms, so it pushes the percentiles up
                        // visibly instead of vanishing from the sample.
                        lat->push_back(ex ? 1e9 : msSince(t0));
                        if (++*count < per) {
                            // Posting the next GET lets the current completion return before the
                            // same requester is started again. With per = 2 the first completion
                            // makes count 1 and posts another GET; the second makes it 2 and ends
                            // the chain.
                            poller->async([kick] { (*kick)(); }, false);
                            return;
                        }
                        // The closure holds itself until here.
                        poller->async([kick] { *kick = nullptr; }, false);
                        if (--*left == 0) {
                            finished->set_value();
                        }
                    },
                    10);
            };
            (*kick)();
        }
    });
    // The wait is bounded, so a stuck request cannot hang the run; the latencies gathered by then
    // are what is returned.
    fut.wait_for(300s);
    std::vector<double> out;
    // lat is appended to on the poller's thread, so it is copied there too.
    poller->sync([&] { out = *lat; });
    // The kick closures hold themselves: let them go with the clients.
    return out;
}

std::unique_ptr<testsupport::NginxServer> g_nginx;

testsupport::NginxServer &nginx() {
    if (!g_nginx) {
        g_nginx = std::make_unique<testsupport::NginxServer>();
        g_nginx->addFile("small.txt", std::string(1024, 's'));
        // The file gets its size on the first call only; a later change of g_bytes would make the
        // download check compare against the wrong length.
        testsupport::run("head -c " + std::to_string(g_bytes) + " /dev/urandom > " + g_nginx->root() +
                         "/big.bin");
    }
    return *g_nginx;
}

void BM_ProxyDownload(benchmark::State &state) {
    for (auto _ : state) {
        testsupport::QuicLink link(static_cast<uint32_t>(nginx().port()));
        if (!link.connect()) {
            state.SkipWithError("no link");
            return;
        }
        // The clock starts once the link is up, so connecting is left out, while creating the
        // forwarding client and sending the request are counted.
        auto t0 = std::chrono::steady_clock::now();
        Download d(link, nullptr, "/big.bin");
        testsupport::waitFor([&] { return d.done.load(); }, 600s, 1ms);
        double secs = msSince(t0) / 1000;
        // Covers an error, a short body and the 600 s timeout, in which case code is still -1.
        if (d.code != 0 || d.bytes < g_bytes) {
            state.SkipWithError("download incomplete");
            return;
        }
        // Decimal gigabytes: the default 1 GiB is 1.074 GB, so a download of 2 s gives 0.537 GB/s.
        g_ours = g_bytes / secs / 1e9;
        state.SetIterationTime(secs);
        state.counters["GB_per_s"] = g_ours;
    }
}

void BM_ExamplePair(benchmark::State &state) {
    for (auto _ : state) {
        std::string why;
        auto t0 = std::chrono::steady_clock::now();
        // The helper reports failure as 0 and puts the reason in why. The counter shows its own
        // rate, while the iteration time spans the whole call.
        g_peer = benchquic::examplePairGBps(nginx().root(), "big.bin", g_bytes, why);
        if (g_peer == 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        state.SetIterationTime(msSince(t0) / 1000);
        state.counters["GB_per_s"] = g_peer;
    }
}

void BM_SmallGets(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    // The total stays about the same at each level: 400 GETs give 400, 50 and 12 per client for 1,
    // 8 and 32 clients. In a brief run 64 / 32 leaves 2.
    const int per = std::max(1, g_gets / n);
    for (auto _ : state) {
        testsupport::QuicLink link(static_cast<uint32_t>(nginx().port()));
        if (!link.connect()) {
            state.SkipWithError("no link");
            return;
        }
        auto poller = startPoller("bench gets");
        std::string url = "http://127.0.0.1:" + std::to_string(nginx().port()) + "/small.txt";
        std::vector<std::shared_ptr<ZVN::XQuickHttpRequester>> quic;
        std::vector<std::shared_ptr<p2sp::HttpRequester>> tcp;
        poller->sync([&] {
            for (int i = 0; i < n; ++i) {
                quic.push_back(std::make_shared<ZVN::XQuickHttpRequester>(link.link(), poller));
                tcp.push_back(std::make_shared<p2sp::HttpRequester>(poller));
                tcp.back()->setMethod("GET");
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        // QUIC and TCP run one after the other on the same poller, so neither competes with the
        // other; only the QUIC part becomes the iteration time.
        auto q = runGets(poller, quic, url, per);
        double secs = msSince(t0) / 1000;
        auto t = runGets(poller, tcp, url, per);
        // The requesters are released on the poller they were created for.
        poller->sync([&] {
            quic.clear();
            tcp.clear();
        });
        state.SetIterationTime(secs);
        state.counters["quic_p50_ms"] = percentile(q, 0.5);
        state.counters["quic_p99_ms"] = percentile(q, 0.99);
        state.counters["tcp_p50_ms"] = percentile(t, 0.5);
        state.counters["tcp_p99_ms"] = percentile(t, 0.99);
        char line[200];
        snprintf(line, sizeof(line), "small GETs x%d: quic p50 %.3f p99 %.3f ms, tcp p50 %.3f p99 %.3f ms\n",
                 n, percentile(q, 0.5), percentile(q, 0.99), percentile(t, 0.5), percentile(t, 0.99));
        g_summary += line;
    }
}

void BM_Level0BesideLevel4(benchmark::State &state) {
    // The floor of 10 matters in a brief run, where 64 / 8 would leave 8 samples; the default
    // gives 50.
    const int per = std::max(10, g_gets / 8);
    for (auto _ : state) {
        testsupport::QuicLink link(static_cast<uint32_t>(nginx().port()));
        if (!link.connect()) {
            state.SkipWithError("no link");
            return;
        }
        auto context = std::make_shared<Context>();
        // The download's path /big.bin begins with this entry. The small GETs are made without the
        // context.
        context->access_config.p2p_sdk_config.lowest_level = {"/big"};
        auto poller = startPoller("bench level");
        std::string url = "http://127.0.0.1:" + std::to_string(nginx().port()) + "/small.txt";
        std::vector<std::shared_ptr<ZVN::XQuickHttpRequester>> one;
        poller->sync([&] { one.push_back(std::make_shared<ZVN::XQuickHttpRequester>(link.link(), poller)); });
        auto idle = runGets(poller, one, url, per);
        Download d(link, context, "/big.bin");
        // Waits until more than 8 MiB have arrived, so that the GETs meet a download in full flow
        // and not its start-up.
        testsupport::waitFor([&] { return d.bytes > (8u << 20) || d.done; }, 60s, 1ms);
        auto t0 = std::chrono::steady_clock::now();
        auto busy = runGets(poller, one, url, per);
        // Read right after the GETs: if the download had already finished, some of them ran on an
        // idle link and the summary line says so.
        bool saturated = !d.done;
        state.SetIterationTime(msSince(t0) / 1000);
        poller->sync([&] { one.clear(); });
        state.counters["idle_p50_ms"] = percentile(idle, 0.5);
        state.counters["busy_p50_ms"] = percentile(busy, 0.5);
        state.counters["busy_p99_ms"] = percentile(busy, 0.99);
        char line[200];
        snprintf(
            line, sizeof(line),
            "level-0 GET: idle p50 %.3f ms, beside a level-4 download p50 %.3f p99 %.3f ms (ratio %.2f)%s\n",
            percentile(idle, 0.5), percentile(busy, 0.5), percentile(busy, 0.99),
            percentile(idle, 0.5) > 0 ? percentile(busy, 0.5) / percentile(idle, 0.5) : 0.0,
            saturated ? "" : " (download ended early)");
        g_summary += line;
    }
}

BENCHMARK(BM_ProxyDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExamplePair)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallGets)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Level0BesideLevel4)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::err);
    // Has to look at the arguments before benchmark::Initialize, which removes the flags it
    // recognises.
    if (benchtimes::briefRun(argc, argv)) {
        g_bytes = 64ull << 20;
        g_gets = 64;
    }
    // Comes after the brief-run defaults so that an explicit size wins over 64 MiB.
    if (getenv("QUIC_BENCH_BYTES")) {
        g_bytes = std::stoull(getenv("QUIC_BENCH_BYTES"));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Destroys the server here, ahead of the destruction of static objects at exit.
    g_nginx.reset();
    auto load = testsupport::run("uptime").output;
    printf(
        "\ndownload through the P2P forwarding client, %llu bytes: ours %.3f GB/s, example pair %.3f GB/s, "
        "ratio %.2f (aim >= 1.0)\n%sload: %s",
        static_cast<unsigned long long>(g_bytes), g_ours, g_peer, g_peer > 0 ? g_ours / g_peer : 0.0,
        g_summary.c_str(), load.c_str());
    return 0;
}
