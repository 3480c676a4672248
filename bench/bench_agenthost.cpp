// Request round trips through the agent host's pipes: one
// "sdk_get_link_type" line written, its reply read, again and again; beside
// `jq -c --unbuffered .` reading and writing the same lines in the same run.
// Prints replies per second, p50 and p99 of the round trip, and the ratio.
#include <benchmark/benchmark.h>

#include "PipedProcess.h"
#include "TestSupport.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const std::string kRequest = R"({"type":"request","command":"sdk_get_link_type","params":{"agentId":1}})"
                             "\n";

struct Figures {
    double rate = 0;
    double p50 = 0;
    double p99 = 0;
};
Figures g_host, g_jq;

class RoundTripper {
public:
    explicit RoundTripper(const std::vector<std::string> &argv) : m_proc(argv, {}, false) {}

    // Writes bytes and reads until the terminator has arrived; returns the text
    // before it.
    std::string roundTrip(const std::string &bytes, const std::string &terminator) {
        if (!m_proc.write(bytes)) {
            throw std::runtime_error("write to the child failed");
        }
        return readUntil(terminator);
    }

    std::string readUntil(const std::string &terminator) {
        for (;;) {
            size_t at = m_buffer.find(terminator);
            if (at != std::string::npos) {
                std::string text = m_buffer.substr(0, at);
                m_buffer.erase(0, at + terminator.size());
                return text;
            }
            pollfd p{m_proc.outFd(), POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                throw std::runtime_error("no reply within 10 s");
            }
            char chunk[65536];
            ssize_t n = ::read(m_proc.outFd(), chunk, sizeof(chunk));
            if (n <= 0) {
                throw std::runtime_error("the child closed its output");
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }

private:
    testsupport::PipedProcess m_proc;
    std::string m_buffer;
};

// Percentiles and rate of one peer's round-trip times.
Figures figures(std::vector<double> micros) {
    if (micros.empty()) {
        return {};
    }
    double total = 0;
    for (double m : micros) {
        total += m;
    }
    std::sort(micros.begin(), micros.end());
    auto pct = [&](double p) { return micros[static_cast<size_t>(p * (micros.size() - 1))]; };
    return {micros.size() * 1e6 / total, pct(0.50), pct(0.99)};
}

double timedRoundTrip(RoundTripper &peer, const std::string &terminator) {
    auto t0 = std::chrono::steady_clock::now();
    std::string reply = peer.roundTrip(kRequest, terminator);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reply);
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

// Each iteration makes one round trip through each, in turn, so both see the
// same load as it changes; the rate is round trips per second spent waiting.
void BM_AgentHostBesideJq(benchmark::State &state) {
    testsupport::TempDir dir("bench-agenthost");
    RoundTripper host({ZV_BENCH_AGENTHOST});
    // A started agent, as the client queries it; the cloud server refuses.
    const std::string cloudPort = std::to_string(testsupport::freePort());
    host.roundTrip(R"({"type":"request","command":"sdk_init","params":{"logPath":")" + dir.file("logs") +
                       R"(","cloudServer":{"serverHost":"127.0.0.1:)" + cloudPort + R"(","serverPort":)" +
                       cloudPort + "}}}\n",
                   "\n\n");
    host.roundTrip(R"({"type":"request","command":"sdk_start_agent","params":{"address":"127.0.0.1:)" +
                       std::to_string(testsupport::freePort()) +
                       R"(","localAgent":true,"nasToken":"t","nasPublicRsa":"k"}})"
                       "\n",
                   "\n\n");
    RoundTripper jq({"jq", "-c", "--unbuffered", "."});
    jq.roundTrip(kRequest, "\n"); // jq's start-up is not measured
    std::vector<double> hostMicros, jqMicros;
    for (auto _ : state) {
        hostMicros.push_back(timedRoundTrip(host, "\n\n"));
        jqMicros.push_back(timedRoundTrip(jq, "\n"));
    }
    g_host = figures(std::move(hostMicros));
    g_jq = figures(std::move(jqMicros));
    state.counters["host_per_s"] = g_host.rate;
    state.counters["host_p50_us"] = g_host.p50;
    state.counters["host_p99_us"] = g_host.p99;
    state.counters["jq_per_s"] = g_jq.rate;
    state.counters["jq_p50_us"] = g_jq.p50;
    state.counters["jq_p99_us"] = g_jq.p99;
    state.counters["ratio"] = g_jq.rate > 0 ? g_host.rate / g_jq.rate : 0;
}

BENCHMARK(BM_AgentHostBesideJq)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    if (std::system("command -v jq >/dev/null") != 0) {
        std::fprintf(stderr, "bench_agenthost: jq missing (apt-get install jq)\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("agenthost (%s): %.0f replies/s, p50 %.1f us, p99 %.1f us\n", ZV_BENCH_AGENTHOST, g_host.rate,
                g_host.p50, g_host.p99);
    std::printf("jq -c --unbuffered .: %.0f lines/s, p50 %.1f us, p99 %.1f us\n", g_jq.rate, g_jq.p50,
                g_jq.p99);
    if (g_jq.rate > 0) {
        std::printf("ratio agenthost/jq: %.2f (aim: at least 1)\n", g_host.rate / g_jq.rate);
    }
    std::fflush(stdout);
    return std::system("uptime") == 0 ? 0 : 0;
}
