// How fast an agent leaves a failing relay tunnel for the relay link, against
// the cloud double, nginx and the relay-tunnel stand-in:
// - BM_ConnectDownToRelayRequest: an injected CONNECT_DOWN until the first
//   request through the proxy's port is answered over the relay (aim: under
//   2 s);
// - BM_StallToWithdrawal: forwarding stalled until event 6 moves the agent to
//   the relay (bound by the 3000 ms check period and the 5 s heartbeat
//   time-out).
// Between iterations the tunnel is reconnected and offered again (untimed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "PgTunnelLab.h"
#include "PgTunnelStandIn.h"
#include "agentservice/ZVAgentServiceMgr.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Rig {
    testsupport::PgTunnelLab lab;
    testsupport::TempDir logs{"zvpgbench"};
    testsupport::PgTunnelStandIn standIn{ZV_PGTUNNEL_LIBRARY};
    std::shared_ptr<ZVN::ZVAgentServiceMgr> mgr = std::make_shared<ZVN::ZVAgentServiceMgr>();
    int agent = -1;
    int tunnelPort = 0;

    Rig() {
        standIn.reset();
        lab.serve("bench-peer", "bench-secret");
        standIn.setPeerKey("bench-peer", "bench-secret");
        mgr->init(lab.initJson(logs.path()).c_str());
        mgr->regAgentEventCallback(&testsupport::HostRecord::onEvent);
        agent = mgr->startAgent(lab.agentJson("nas1"));
        testsupport::waitFor([&] { return mgr->getPgAgentPort(agent) > 0; }, std::chrono::seconds(20));
        tunnelPort = mgr->getPgAgentPort(agent);
        offered();
    }
    ~Rig() { mgr->release(); }

    // The tunnel is the agent's link again (after a reconnect).
    bool offered(size_t from = 0) {
        return testsupport::waitFor(
            [&] { return testsupport::HostRecord::get().hasLink(agent, 5, tunnelPort, from); },
            std::chrono::seconds(20));
    }
    void restore() {
        const size_t mark = testsupport::HostRecord::get().eventCount();
        mgr->onNetworkChange(static_cast<NETWORKTYPE>(1));
        offered(mark);
    }
    bool onRelay(size_t from) {
        const int port = mgr->getAgentPort(agent);
        return port != tunnelPort && testsupport::HostRecord::get().hasLink(agent, 2, port, from);
    }
};

// Made by the first benchmark that runs, ended by main: its nginx and cloud
// double must not outlive the program.
Rig *g_rig = nullptr;

Rig &rig() {
    if (!g_rig) {
        setenv("ZV_PGTUNNEL_LIBRARY", ZV_PGTUNNEL_LIBRARY, 1);
        g_rig = new Rig();
    }
    return *g_rig;
}

void BM_ConnectDownToRelayRequest(benchmark::State &state) {
    auto &r = rig();
    const std::string down = "{\"clientaddr\":\"127.0.0.1:" + std::to_string(r.tunnelPort) + "\"}";
    for (auto _ : state) {
        const size_t mark = testsupport::HostRecord::get().eventCount();
        const auto start = Clock::now();
        r.standIn.injectEvent(11, down.c_str());
        bool served = testsupport::waitFor(
            [&] {
                if (!r.onRelay(mark)) {
                    return false;
                }
                const auto reply = testsupport::run("curl -s --max-time 2 http://127.0.0.1:" +
                                                    std::to_string(r.mgr->getAgentPort(r.agent)) + "/whoami");
                return reply.output == std::to_string(r.lab.relay->port()) + "\n";
            },
            std::chrono::seconds(10), std::chrono::milliseconds(1));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!served) {
            state.SkipWithError("no request answered over the relay");
            break;
        }
        r.restore();
    }
}
BENCHMARK(BM_ConnectDownToRelayRequest)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StallToWithdrawal(benchmark::State &state) {
    auto &r = rig();
    for (auto _ : state) {
        const size_t mark = testsupport::HostRecord::get().eventCount();
        const auto start = Clock::now();
        r.standIn.stallForward("bench-peer", 1);
        bool withdrawn = testsupport::waitFor([&] { return r.onRelay(mark); }, std::chrono::seconds(20),
                                              std::chrono::milliseconds(1));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        r.standIn.stallForward("bench-peer", 0);
        if (!withdrawn) {
            state.SkipWithError("the stalled tunnel was not withdrawn");
            break;
        }
        r.restore();
    }
}
BENCHMARK(BM_StallToWithdrawal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    delete g_rig;
    benchmark::Shutdown();
    return 0;
}
