// QUIC throughput: one stream between our two engines over a punched pair on
// loopback next to ngtcp2's example pair (gtlsclient fetching from gtlsserver,
// both with BBRv2) moving the same number of bytes in the same run; the ratio
// is printed at the end with the load. Also CPU per GB, the pacer on and off,
// datagrams per second and the wake-ups of an idle link.
//
// 1 GiB by default; QUIC_BENCH_BYTES overrides it, and a brief run
// (--benchmark_min_time below 0.1 or BENCH_SECONDS=1) moves 64 MiB.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchTimes.h"
#include "ChildProcess.h"
#include "QuicExamplePair.h"
#include "QuicTestPair.h"
#include "Util/SpdLogStream.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

// Set in main before any benchmark runs; the transfers, the digest and the rates all read it.
uint64_t g_bytes = 1ull << 30;
// Both stay 0 until their benchmark succeeds, and main prints a ratio of 0 when the peer's figure
// is missing.
double g_ours = 0, g_peer = 0; // GB/s

// User plus system time. RUSAGE_SELF covers all threads of this process; RUSAGE_CHILDREN covers
// only children that have ended and been waited for.
double cpuSeconds(int who) {
    rusage ru{};
    getrusage(who, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts context switches, voluntary and involuntary, as the measure of wake-ups.
long wakeups() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

// One block of 1 MiB, made on first use. The sender repeats it and cycleDigest hashes it, so the
// expected digest needs no buffer of the full size.
const std::string &cycleBlock() {
    static const std::string block = testsupport::randomBytes(1 << 20, 5);
    return block;
}

// The digest of g_bytes of the repeated block.
std::string cycleDigest() {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    for (uint64_t left = g_bytes; left > 0;) {
        // The last piece may be short: 1500000 bytes are one block of 1048576 and a piece of
        // 451424.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, cycleBlock().size()));
        SHA256_Update(&ctx, cycleBlock().data(), n);
        left -= n;
    }
    return Transfer::digest(ctx);
}

// Both engines live in this process, so the CPU figure covers sender and receiver together. Every
// iteration builds a new pair, and the handshake is over before the clock starts.
void oneStream(benchmark::State &state, bool pacing) {
    for (auto _ : state) {
        PairOptions opt;
        opt.engine.pacing = pacing;
        Pair pair(opt);
        pair.armKeyCheck();
        Slot<Transfer> serverSlot;
        // Set before start(), so the factory is in place when the client's stream arrives. The
        // slot hands the receiving transfer over to this thread.
        pair.serverEvents->makeStream = [&]() {
            auto t = std::make_shared<Transfer>(0, 2);
            t->expectRecv = g_bytes;
            serverSlot.set(t);
            return t;
        };
        pair.start();
        if (!testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }, 10s)) {
            state.SkipWithError("no handshake");
            return;
        }
        auto sender = std::make_shared<Transfer>(g_bytes, 1);
        sender->cycle = cycleBlock();
        double cpu0 = cpuSeconds(RUSAGE_SELF);
        uint64_t d0 = pair.datagrams;
        auto t0 = std::chrono::steady_clock::now();
        // The stream is created on the client's poller, and sync returns once that is done.
        pair.clientPoller->sync([&] { pair.conn->createStream(sender); });
        // The slot is empty until the server has seen the stream, hence the test before received
        // is read.
        bool done =
            testsupport::waitFor([&] { return serverSlot.get() && serverSlot.get()->received == g_bytes; },
                                 600s, std::chrono::milliseconds(1));
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        // The digest is checked after both clocks were read, so hashing the expected data is not
        // in the figures. If the wait failed, the slot may be empty and is not looked at.
        if (!done || serverSlot.get()->recvDigest() != cycleDigest()) {
            state.SkipWithError("transfer incomplete or corrupted");
            return;
        }
        // Decimal gigabytes: 1073741824 bytes in 0.5 s give about 2.147.
        double gbps = g_bytes / secs / 1e9;
        // Only the run without the pacer feeds the ratio printed at the end.
        if (!pacing) {
            g_ours = gbps;
        }
        state.SetIterationTime(secs);
        state.counters["GB_per_s"] = gbps;
        state.counters["cpu_s_per_GB"] = cpu / (g_bytes / 1e9);
        state.counters["datagrams_per_s"] = (pair.datagrams - d0) / secs;
    }
    state.SetBytesProcessed(static_cast<int64_t>(g_bytes) * state.iterations());
}

void BM_QuicOneStream(benchmark::State &state) {
    oneStream(state, false);
}
void BM_QuicOneStreamPacer(benchmark::State &state) {
    oneStream(state, true);
}

void BM_ExamplePair(benchmark::State &state) {
    for (auto _ : state) {
        testsupport::TempDir dir;
        testsupport::run("head -c " + std::to_string(g_bytes) + " /dev/urandom > " + dir.file("file"));
        // Read after the input file has been made, so the CPU time spent generating it is not
        // charged to the pair.
        double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
        std::string why;
        g_peer = benchquic::examplePairGBps(dir.path(), "file", g_bytes, why);
        double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
        // Zero marks a failure, with the reason in why. It has to be caught here because the next
        // step divides by the figure.
        if (g_peer == 0) {
            state.SkipWithError(why.c_str());
            return;
        }
        // Turns the rate back into seconds: 1073741824 bytes at 2 GB/s are about 0.537 s.
        state.SetIterationTime(g_bytes / g_peer / 1e9);
        state.counters["GB_per_s"] = g_peer;
        state.counters["client_cpu_s_per_GB"] = cpu / (g_bytes / 1e9);
    }
    state.SetBytesProcessed(static_cast<int64_t>(g_bytes) * state.iterations());
}

void BM_QuicIdleWakeups(benchmark::State &state) {
    for (auto _ : state) {
        Pair pair;
        pair.armKeyCheck();
        pair.start();
        testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }, 10s);
        // Lets the traffic that follows the handshake die down before the first count.
        std::this_thread::sleep_for(300ms);
        long w0 = wakeups();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s); // an idle link: what wakes the process is the engines' timers
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(secs);
        state.counters["wakeups_per_s"] = (wakeups() - w0) / secs;
    }
}

// Manual time keeps set-up and checks out of the result, and one iteration already moves all the
// bytes. The benchmarks run in the order registered, so the two halves of the ratio run back to
// back.
BENCHMARK(BM_QuicOneStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExamplePair)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicOneStreamPacer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuicIdleWakeups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    toolkit::getDefaultLogger()->set_level(spdlog::level::err);
    // Has to see the arguments before Initialize, which removes the flags it recognises from argv.
    if (benchtimes::briefRun(argc, argv)) {
        g_bytes = 64ull << 20;
    }
    // Read after the brief-run check, so the variable wins over both defaults. Text that does not
    // start with a number makes stoull throw.
    if (getenv("QUIC_BENCH_BYTES")) {
        g_bytes = std::stoull(getenv("QUIC_BENCH_BYTES"));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto load = testsupport::run("uptime").output;
    printf(
        "\none stream, %llu bytes: ours %.3f GB/s, example pair %.3f GB/s, ratio %.2f (aim >= 1.0)\nload: %s",
        static_cast<unsigned long long>(g_bytes), g_ours, g_peer, g_peer > 0 ? g_ours / g_peer : 0.0,
        load.c_str());
    return 0;
}
