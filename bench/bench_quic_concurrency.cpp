// One P2P link under many requests at once and under a flood, in one run:
//   - 1000 concurrent 16 KiB GETs over one link to nginx (one stream each,
//     all asked for at once): p50/p99 latency and the total time, next to
//     the same 1000 GETs over TCP to nginx with curl's parallel mode;
//   - 100 000 forged client Initials from the app's own address and port
//     (between two network namespaces) while the link downloads: the NAS
//     side's memory growth, the half-open connections it kept, and whether
//     the download went on. Needs root; without it that part is skipped.
// curl's per-transfer time starts when the transfer does, and curl runs at
// most 300 at once whatever --parallel-max says; the total times compare the
// whole batch. Figures are printed, never asserted. A brief run (--benchmark_min_time
// below 0.1 or BENCH_SECONDS=1) floods 20 000 Initials.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchTimes.h"
#include "NginxServer.h"
#include "QuicInitialForge.h"
#include "QuicLink.h"
#include "RawUdpSender.h"
#include "TestSupport.h"
#include "Util/SpdLogStream.h"
#include "VethPair.h"

using namespace std::chrono_literals;

namespace {

constexpr int kGets = 1000;
constexpr size_t kBodyBytes = 16 * 1024;
int g_flood = 100000;
// Collects the result lines so that main can print them together below the benchmark table.
std::string g_summary;

using benchtimes::msSince;
using benchtimes::percentile;

// One GET on its own stream: counts the response's bytes and notes when the
// stream ended.
class Get : public ZVN::ZVStreamNotify {
public:
    explicit Get(std::string path)
        : m_request("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n") {}
    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        // A null stream means creation failed. The request still counts as done, so a waiter does
        // not sit out its whole timeout for it.
        if (!s) {
            failed = true;
            finish();
            return;
        }
        s->write(m_request.data(), static_cast<uint32_t>(m_request.size()));
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buf) override {
        // Counts everything read, the response's header as well as its body.
        bytes += buf->size();
        return true;
    }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { finish(); }

    // Taken when the object is built, before createStream is called, so the latency includes any
    // wait for the stream to be opened.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::atomic<double> ms{0};
    // Atomic because the stream's callbacks write these while the benchmark thread polls them.
    std::atomic<bool> done{false}, failed{false};
    std::atomic<uint64_t> bytes{0};

private:
    void finish() {
        // The first call wins, so a later close cannot change the time. ms is stored before done,
        // so whoever sees done reads the final time; onCreate sets failed before calling here for
        // the same reason.
        if (!done) {
            ms = msSince(start);
            done = true;
        }
    }
    std::string m_request;
};

void BM_ThousandGetsOverOneLink(benchmark::State &state) {
    for (auto _ : state) {
        testsupport::NginxServer nginx;
        nginx.addFile("f.bin", testsupport::randomBytes(kBodyBytes, 16));
        testsupport::QuicLink link(static_cast<uint32_t>(nginx.port()));
        if (!link.connect()) {
            state.SkipWithError("no link");
            return;
        }
        std::vector<std::shared_ptr<Get>> gets;
        auto t0 = std::chrono::steady_clock::now();
        // Asks for all streams without waiting for any of them. The vector keeps each Get alive
        // for reading the results later.
        for (int i = 0; i < kGets; ++i) {
            gets.push_back(std::make_shared<Get>("/f.bin"));
            link.client->createStream(gets.back());
        }
        // Gives up after 120 s. Requests still open then are not lost from view: they lower the
        // number complete below.
        testsupport::waitFor(
            [&] { return std::all_of(gets.begin(), gets.end(), [](auto &g) { return g->done.load(); }); },
            120s, 1ms);
        double quicTotal = msSince(t0);
        std::vector<double> quic;
        int complete = 0;
        for (auto &g : gets) {
            // Strictly more than 16384 bytes, since the header is counted too; a response of just
            // that size would lack part of its body. Only complete requests enter the percentiles.
            if (g->done && !g->failed && g->bytes > kBodyBytes) {
                ++complete;
                quic.push_back(g->ms);
            }
        }
        // The same GETs over TCP: curl, all at once.
        testsupport::TempDir dir;
        std::ostringstream cfg;
        for (int i = 0; i < kGets; ++i) {
            // One url and output pair per transfer; the bodies are discarded so that they do not
            // mix with the figures on standard output.
            cfg << "url = \"http://127.0.0.1:" << nginx.port() << "/f.bin\"\noutput = \"/dev/null\"\n";
        }
        testsupport::writeFile(dir.file("urls"), cfg.str());
        auto c0 = std::chrono::steady_clock::now();
        // The doubled backslash leaves a literal \n for curl to expand, so each transfer prints
        // one line such as "200 0.012".
        auto r = testsupport::run("curl -s --no-progress-meter --parallel --parallel-max 1000 "
                                  "-w '%{http_code} %{time_total}\\n' -K " +
                                  dir.file("urls") + " 2>/dev/null");
        // Covers the whole command, including the start of the curl process.
        double tcpTotal = msSince(c0);
        std::vector<double> tcp;
        std::istringstream lines(r.output);
        int code = 0;
        double secs = 0;
        while (lines >> code >> secs) {
            // Transfers with another status are left out, so the count printed is of successes.
            // Seconds become milliseconds: 0.012 is 12.
            if (code == 200) {
                tcp.push_back(secs * 1000);
            }
        }
        // The benchmark's own time is the batch over the link; the TCP batch appears only in the
        // counters and the summary.
        state.SetIterationTime(quicTotal / 1000);
        state.counters["quic_p50_ms"] = percentile(quic, 0.5);
        state.counters["quic_p99_ms"] = percentile(quic, 0.99);
        state.counters["quic_total_ms"] = quicTotal;
        state.counters["tcp_p50_ms"] = percentile(tcp, 0.5);
        state.counters["tcp_p99_ms"] = percentile(tcp, 0.99);
        state.counters["tcp_total_ms"] = tcpTotal;
        char line[400];
        snprintf(
            line, sizeof(line),
            "%d concurrent 16 KiB GETs: over one link %d complete, p50 %.1f p99 %.1f ms, total %.0f ms; "
            "TCP with curl --parallel %zu complete, p50 %.1f p99 %.1f ms, total %.0f ms; total ratio %.2f\n",
            kGets, complete, percentile(quic, 0.5), percentile(quic, 0.99), quicTotal, tcp.size(),
            percentile(tcp, 0.5), percentile(tcp, 0.99), tcpTotal, tcpTotal > 0 ? quicTotal / tcpTotal : 0.0);
        g_summary += line;
    }
}

void BM_FloodOfInitials(benchmark::State &state) {
    for (auto _ : state) {
        // The skip also goes into the summary, so the text at the end says why the flood has no
        // figures.
        if (!testsupport::isRoot()) {
            g_summary += "skipped: needs root (flood of Initials between two network namespaces)\n";
            state.SkipWithError("needs root");
            return;
        }
        // Declared before nginx and the link, so it is destroyed after them: both are set up in
        // its namespaces.
        testsupport::VethPair net;
        if (!net.ok()) {
            state.SkipWithError("no namespaces");
            return;
        }
        testsupport::NginxServer::Options opt;
        opt.netns = net.nas.name();
        testsupport::NginxServer nginx(opt);
        nginx.addFile("big.bin", std::string(256u << 20, 'b'));
        testsupport::QuicLink::Where where;
        where.nasNetns = net.nas.name();
        where.appNetns = net.app.name();
        where.nasIp = net.nasIp;
        where.appIp = net.appIp;
        testsupport::QuicLink link(static_cast<uint32_t>(nginx.port()), testsupport::QuicLink::Transport,
                                   where);
        if (!link.connect()) {
            state.SkipWithError("no link");
            return;
        }
        auto download = std::make_shared<Get>("/big.bin");
        link.client->createStream(download);
        // Waits until more than 4 MiB have arrived, so that the flood meets a download already
        // under way. The test of done ends the wait early if the request finished or failed.
        testsupport::waitFor([&] { return download->bytes > (4u << 20) || download->done; }, 30s, 1ms);
        testsupport::QuicInitialForge forge;
        uint16_t appPort = 0, nasPort = 0;
        // Each socket is asked on its own poller. The app's port is needed because the forged
        // packets must carry the same source address and port as the real peer.
        link.clientPoller->sync([&] { appPort = link.clientSock->get_local_port(); });
        link.serverPoller->sync([&] { nasPort = link.serverSock->get_local_port(); });
        // Asks the NAS side's engine for its connection count, on the poller that runs it. The
        // caller blocks until that poller answers, and the result is 0 when there is no engine.
        auto halfOpen = [&] {
            size_t half = 0;
            link.serverPoller->sync([&] {
                if (auto engine = link.nas->getEngine()) {
                    xqc_engine_conn_count(engine->getEngine(), &half);
                }
            });
            return half;
        };
        // The baseline is taken with the link up and the download running, so their set-up does
        // not count as growth.
        uint64_t before = testsupport::residentBytes();
        uint64_t bytesBefore = download->bytes;
        size_t maxHalf = 0;
        auto t0 = std::chrono::steady_clock::now();
        // On Linux a thread changes its network namespace for itself only, so a thread of its own
        // does this and the benchmark thread stays where it was.
        std::thread sender([&] {
            if (!testsupport::enterNetns(net.app.name())) {
                return;
            }
            // Built after the switch, because a socket belongs to the namespace in which it is
            // created.
            testsupport::RawUdpSender spoof(net.appIp, appPort, net.nasIp, nasPort);
            for (int i = 0; i < g_flood; ++i) {
                spoof.send(forge.make());
                // Samples at i = 4999, 9999 and so on: 20 times for 100000 packets, 4 times for
                // 20000. The figure is the highest sample, so a short peak in between can be
                // missed.
                if (i % 5000 == 4999) {
                    maxHalf = std::max(maxHalf, halfOpen());
                }
            }
        });
        // After the join maxHalf can be read without a lock, as its only writer has ended.
        sender.join();
        // Includes the pauses for the samples, during which the sender waits for the server's
        // poller.
        double floodMs = msSince(t0);
        uint64_t after = testsupport::residentBytes();
        uint64_t during = download->bytes - bytesBefore;
        bool alive = !link.nas->isClosed() && link.events->closes == 0;
        state.SetIterationTime(floodMs / 1000);
        // The values are unsigned, so shrinking memory would wrap to a huge number; the counter
        // shows 0 instead. The summary line subtracts as doubles and can show a negative change.
        state.counters["rss_growth_MB"] = (after > before ? after - before : 0) / 1e6;
        state.counters["half_open_max"] = static_cast<double>(maxHalf);
        char line[300];
        snprintf(
            line, sizeof(line),
            "flood of %d Initials from the peer's address in %.0f ms: resident memory %+.1f MB (aim < 64), "
            "half-open at most %zu, download moved %.1f MB meanwhile, link %s\n",
            g_flood, floodMs, (static_cast<double>(after) - static_cast<double>(before)) / 1e6, maxHalf,
            during / 1e6, alive ? "alive" : "closed");
        g_summary += line;
        link.stop();
    }
}

BENCHMARK(BM_ThousandGetsOverOneLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloodOfInitials)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::critical);
    // The arguments must be examined before Initialize takes its own flags out of them.
    if (benchtimes::briefRun(argc, argv)) {
        g_flood = 20000;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto load = testsupport::run("uptime").output;
    // The summary is passed as an argument, not as the format, so a percent sign in it is printed
    // as it is.
    printf("\n%sload: %s", g_summary.c_str(), load.c_str());
    return 0;
}
