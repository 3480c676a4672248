// NAT-type detection time per NAT kind in the closed NAT matrix (needs root;
// skips each kind with a message otherwise). The detector runs in the home
// behind natA (the open host for "open") against coturn with two addresses;
// each iteration applies the recipe afresh. The aim: under 1 s for kinds 3
// to 6.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "NatMatrix.h"
#include "NatProbe.h"
#include "StunServer.h"
#include "Util/SpdLogStream.h"

namespace {

using testsupport::NatMatrix;

// Runs a NAT detection from inside a network namespace and checks the type it returns against the
// expected number. The namespaces and the STUN server are built once, on first use, and shared by
// the five benchmarks; a failure there is kept as text and makes each of them skip. detect() moves
// the calling thread into the chosen host's namespace, runs the iterations and moves it back, so
// one benchmark does not leave the next in the wrong network.
struct Lab {
    std::unique_ptr<NatMatrix> matrix;
    std::unique_ptr<testsupport::StunServer> coturn;
    std::string error;
};

// The lambda runs once and its result is kept. A non-empty error means that matrix or coturn may
// be null, so callers have to test it first.
Lab &lab() {
    static Lab l = [] {
        Lab made;
        if (::geteuid() != 0) {
            made.error = "needs root (network namespaces)";
            return made;
        }
        made.matrix = std::make_unique<NatMatrix>();
        if (!made.matrix->ok()) {
            made.error = "the NAT matrix could not be built";
            return made;
        }
        try {
            // Started in the STUN host's namespace, which is why the matrix has to exist before
            // it.
            made.coturn = std::make_unique<testsupport::StunServer>(
                testsupport::StunServer::Kind::Coturn,
                std::vector<std::string>{NatMatrix::kStunIp1, NatMatrix::kStunIp2}, 5478,
                made.matrix->ns(NatMatrix::Host::Stun));
        } catch (const std::exception &ex) {
            made.error = ex.what();
        }
        return made;
    }();
    return l;
}

// This thread's new sockets belong to that host's namespace.
bool enter(NatMatrix::Host host) {
    return lab().matrix->enterThread(host);
}

void detect(benchmark::State &state, bool open, NatMatrix::NatKind kind, int expected) {
    auto &l = lab();
    if (!l.error.empty()) {
        state.SkipWithError(l.error.c_str());
        return;
    }
    // Keeps a handle on the namespace the thread started in; setns() after the loop needs it to
    // return there.
    int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (!enter(open ? NatMatrix::Host::Open : NatMatrix::Host::App)) {
        state.SkipWithError("cannot enter the namespace");
        ::close(self);
        return;
    }
    std::string network = open ? NatMatrix::kOpenIp : NatMatrix::kAppIp;
    int wrong = 0;
    double total_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The open host is not behind natA, so its kind argument has no effect.
        if (!open) {
            l.matrix->setNat(NatMatrix::Host::NatA, kind);
        }
        // Created after the thread has changed namespace, so that sockets opened from here on this
        // thread belong to the chosen host.
        auto probe = NatProbe::create();
        probe->configure(stunSettings(NatMatrix::kStunIp1, 5478), network);
        state.ResumeTiming();
        auto out = probe->detect(std::chrono::seconds(10));
        state.PauseTiming();
        total_ms += static_cast<double>(out.elapsed_ms);
        wrong += out.type != expected;
        // Destroyed while the timer is paused, which keeps the teardown out of the measured time.
        probe.reset();
        state.ResumeTiming();
    }
    ::setns(self, CLONE_NEWNET);
    ::close(self);
    // Averaged over the iterations: 2400 ms in 3 runs shows as 800. The wrong counter below is a
    // plain total, so there it can reach 3.
    state.counters["ms"] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
    state.counters["wrong"] = wrong;
}

void BM_Detect_FullCone(benchmark::State &s) {
    detect(s, false, NatMatrix::NatKind::FullCone, 3);
}
void BM_Detect_Restricted(benchmark::State &s) {
    detect(s, false, NatMatrix::NatKind::Restricted, 4);
}
void BM_Detect_PortRestricted(benchmark::State &s) {
    detect(s, false, NatMatrix::NatKind::PortRestricted, 5);
}
void BM_Detect_Symmetric(benchmark::State &s) {
    detect(s, false, NatMatrix::NatKind::Symmetric, 6);
}
void BM_Detect_Open(benchmark::State &s) {
    detect(s, true, NatMatrix::NatKind::PortRestricted, 2);
}

// The count is fixed at 3, so the library does not repeat the slow set-up to find a number of its
// own.
BENCHMARK(BM_Detect_FullCone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Detect_Restricted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Detect_PortRestricted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Detect_Symmetric)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Detect_Open)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (auto logger = toolkit::getDefaultLogger()) {
        logger->set_level(spdlog::level::err);
    }
    // The load goes to stderr, apart from the results on stdout. If uptime cannot be started, the
    // line is left out and the benchmarks still run.
    FILE *up = popen("uptime", "r");
    if (up) {
        char line[256];
        if (fgets(line, sizeof(line), up)) {
            fprintf(stderr, "load: %s", line);
        }
        pclose(up);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
