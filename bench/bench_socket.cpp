// Loopback throughput of the socket object against iperf3 in the same run
// (one TCP stream, 128 KiB writes, the same byte count; ratio printed), and
// UDP datagrams per second at 1200 bytes.
//
// ZV_BENCH_TCP_MB sets the TCP volume per round (default 2048 MiB),
// ZV_BENCH_ROUNDS the rounds of each (default 3), ZV_BENCH_UDP_COUNT the
// datagram count (default 500000).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Network/Socket.h"
#include "Network/sockutil.h"
#include "Poller/EventPoller.h"
#include "Util/SpdLogStream.h"

using namespace toolkit;

namespace {

using Clock = std::chrono::steady_clock;

// Measures sockets by running sender and receiver on two separate pollers while the benchmark
// thread only starts the work, polls an atomic byte or datagram count and takes the time. The TCP
// case alternates runOurTcp with an iperf3 server and client run as child processes, and keeps
// each side's best round for main to print. The UDP case sends from a single posted task that
// throttles itself by the receiver's count. Sockets are reset on their own pollers before the
// locals that their callbacks refer to go away.
size_t envSize(const char *name, size_t def) {
    const char *v = getenv(name);
    // An unset or empty variable gives the default; text that is not a number parses as 0.
    return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : def;
}

// Set before main runs, so only the environment can change it. Being whole MiB, the volume is a
// multiple of kWrite: 1 MiB is 8 writes, the default 2048 MiB is 16384.
const size_t kTcpBytes = envSize("ZV_BENCH_TCP_MB", 2048) << 20;
const size_t kUdpCount = envSize("ZV_BENCH_UDP_COUNT", 500000);
// At least one round, since the best-of figures would otherwise stay 0.
const size_t kRounds = std::max<size_t>(1, envSize("ZV_BENCH_ROUNDS", 3));
constexpr size_t kWrite = 128 * 1024;
constexpr size_t kDatagram = 1200;

double g_ours_gbps = 0;
double g_iperf_gbps = 0;

EventPoller::Ptr startPoller(const char *name) {
    auto p = std::make_shared<EventPoller>(name);
    p->runLoop(false, true);
    return p;
}

// The condition is tested before the deadline, so one that holds is reported as true even if the
// limit has just passed. The 1 ms sleep sets how finely the callers' timings resolve.
bool waitUntil(const std::function<bool()> &pred, std::chrono::seconds limit) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One stream from a sender poller to a receiver poller; seconds taken.
double runOurTcp(size_t total) {
    auto rx_poller = startPoller("bench rx");
    auto tx_poller = startPoller("bench tx");
    // Added to on the receiving poller and read from the benchmark thread. Relaxed order is enough
    // because the number stands alone and announces no other data.
    std::atomic<size_t> received{0};
    Socket::Ptr peer;
    auto listener = Socket::createSocket(rx_poller, true);
    listener->setOnAccept([&](Socket::Ptr &sock, std::shared_ptr<void> &) {
        sock->setOnRead([&](Buffer::Ptr &buf, struct sockaddr *, int) {
            received.fetch_add(buf->size(), std::memory_order_relaxed);
        });
        sock->setOnErr([](const SockException &) {});
        // Keeps the accepted connection alive after the accept callback returns.
        peer = sock;
    });
    // Port 0 lets the kernel pick a free one, which is read back for the connect below.
    if (!listener->listen(0, "127.0.0.1")) {
        return -1;
    }
    auto client = Socket::createSocket(tx_poller, false);
    client->setOnErr([](const SockException &) {});
    std::atomic<bool> connected{false};
    client->connect("127.0.0.1", listener->get_local_port(),
                    [&](const SockException &err) { connected = !err; });
    // A refused connect leaves the flag false, so failure shows up when the 10 s run out.
    if (!waitUntil([&] { return connected.load(); }, std::chrono::seconds(10))) {
        return -1;
    }

    // One buffer serves for all sends, so filling memory is not part of what is timed.
    auto chunk = std::make_shared<BufferLikeString>(std::string(kWrite, 'b'));
    // Needs no lock because only pump touches it, first as a posted task and then from the flush
    // handler. pump holds it by reference, so the client must be gone before this function
    // returns.
    size_t queued = 0;
    // The socket stores pump in its flush handler; a strong pointer in there would make the socket
    // own itself and outlive the reset below.
    std::weak_ptr<Socket> weak = client;
    // Keeps the kernel buffer full: queue until busy, resume on drain.
    auto pump = [&queued, total, chunk, weak]() {
        auto sock = weak.lock();
        while (sock && queued < total && !sock->isSocketBusy()) {
            sock->send(chunk);
            queued += kWrite;
        }
    };
    client->setOnFlush([pump]() {
        pump();
        // True keeps the handler installed for the next drain; without it the stream would stop
        // after the first refill.
        return true;
    });
    auto start = Clock::now();
    tx_poller->async(pump);
    waitUntil([&] { return received.load() >= total; }, std::chrono::seconds(600));
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // sync ensures that no callback is still running with references to queued, received or peer
    // when the function returns.
    tx_poller->sync([&] { client.reset(); });
    rx_poller->sync([&] {
        peer.reset();
        listener.reset();
    });
    return secs;
}

// iperf3's own figure for the same volume, in Gbit/s (received side).
double runIperf3(size_t total) {
    int port = 0;
    {
        // iperf3 needs its port number up front, so a listener on port 0 obtains one from the
        // kernel and is closed again to free it for the server.
        int fd = SockUtil::listen(0, "127.0.0.1");
        port = SockUtil::get_local_port(fd);
        closeSocket(fd);
    }
    pid_t server = fork();
    if (server == 0) {
        {
            // Silences the server, whose report would otherwise mix with the benchmark's output.
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        // With -1 the server handles a single client and then exits.
        execlp("iperf3", "iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", std::to_string(port).c_str(),
               (char *)nullptr);
        // Reached only if iperf3 could not be started. _exit leaves without running the exit
        // handlers or flushing the output buffers copied from the parent.
        _exit(127);
    }
    std::string cmd =
        "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -n " + std::to_string(total) + " -J 2>&1";
    std::string out;
    // A client started before the server listens fails at once, so it is repeated up to 100 times
    // with 50 ms between tries, about 5 s of waiting in total.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Drops the error text of the previous try so that only the last output is parsed.
        out.clear();
        FILE *f = popen(cmd.c_str(), "r");
        if (!f) {
            break;
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            out.append(buf, n);
        }
        pclose(f);
        // This section appears only in the report of a completed transfer and so serves as the
        // sign of success.
        if (out.find("\"sum_received\"") != std::string::npos) {
            break;
        }
        // The server was not listening yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    auto at = out.find("\"sum_received\"");
    if (at == std::string::npos) {
        return -1;
    }
    // The search starts at the received summary because the same key also occurs earlier in the
    // report, for the intervals and the sending side.
    at = out.find("\"bits_per_second\"", at);
    if (at == std::string::npos) {
        return -1;
    }
    at = out.find(':', at);
    // strtod skips the blank after the colon and stops at the comma; 3.2e10 bits per second
    // becomes 32 Gbit/s.
    return std::strtod(out.c_str() + at + 1, nullptr) / 1e9;
}

// Ours and iperf3 alternate for a few rounds so that both see the same
// machine load; the best round of each counts.
void BM_TcpLoopbackVersusIperf3(benchmark::State &state) {
    for (auto _ : state) {
        double ours = 0, theirs = 0, total_secs = 0;
        for (size_t round = 0; round < kRounds; ++round) {
            double secs = runOurTcp(kTcpBytes);
            if (secs <= 0) {
                state.SkipWithError("socket pair failed");
                return;
            }
            total_secs += secs;
            // 2048 MiB in one second is 2147483648 * 8 / 1e9 = 17.18 Gbit/s, in the same decimal
            // unit as iperf3's figure.
            ours = std::max(ours, kTcpBytes * 8.0 / secs / 1e9);
            double gbps = runIperf3(kTcpBytes);
            if (gbps <= 0) {
                state.SkipWithError("iperf3 failed (install Debian package iperf3)");
                return;
            }
            theirs = std::max(theirs, gbps);
        }
        // The sum of our rounds matches the byte count set below, so the library's rate is the
        // average over the rounds, while the counters hold the best one.
        state.SetIterationTime(total_secs);
        g_ours_gbps = ours;
        g_iperf_gbps = theirs;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRounds * kTcpBytes));
    state.counters["ours Gbit/s"] = g_ours_gbps;
    state.counters["iperf3 Gbit/s"] = g_iperf_gbps;
    state.counters["ratio"] = g_iperf_gbps > 0 ? g_ours_gbps / g_iperf_gbps : 0;
}
BENCHMARK(BM_TcpLoopbackVersusIperf3)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Datagrams of 1200 bytes from one UDP socket to another on a second poller.
void BM_UdpDatagrams1200(benchmark::State &state) {
    auto rx_poller = startPoller("bench udp rx");
    auto tx_poller = startPoller("bench udp tx");
    auto rx = Socket::createSocket(rx_poller, true);
    auto tx = Socket::createSocket(tx_poller, false);
    if (!rx->bindUdpSock(0, "127.0.0.1") || !tx->bindUdpSock(0, "127.0.0.1")) {
        state.SkipWithError("bind failed");
        return;
    }
    // Asks for an 8 MiB receive buffer to absorb bursts between two reads.
    SockUtil::setRecvBuf(rx->rawFD(), 8 << 20);
    std::atomic<size_t> received{0};
    rx->setOnRead(
        [&](Buffer::Ptr &, struct sockaddr *, int) { received.fetch_add(1, std::memory_order_relaxed); });
    auto dst = SockUtil::make_sockaddr("127.0.0.1", rx->get_local_port());
    // Fixes the destination once, so the sends in the loop need no address.
    tx->bindPeerAddr(reinterpret_cast<struct sockaddr *>(&dst), 0, false);
    std::string payload(kDatagram, 'u');

    double sent_rate = 0, recv_rate = 0;
    for (auto _ : state) {
        received = 0;
        auto start = Clock::now();
        std::atomic<bool> sent_all{false};
        // The whole batch is one task on the sending poller. It uses locals of this loop body by
        // reference, which is why sent_all is awaited before going on.
        tx_poller->async([&] {
            for (size_t i = 0; i < kUdpCount; ++i) {
                tx->send(payload.data(), payload.size());
                // Lets the receiver keep up instead of measuring drops.
                if ((i & 255) == 255) {
                    // Checked once per 256 datagrams. At i = 8191, 8192 have been sent, and the
                    // sender yields until at least 4096 have arrived. The 20 ms limit is needed
                    // because lost datagrams never count as received and the gap might not close.
                    auto limit = Clock::now() + std::chrono::milliseconds(20);
                    while (i + 1 - received.load(std::memory_order_relaxed) > 4096 && Clock::now() < limit) {
                        std::this_thread::yield();
                    }
                }
            }
            sent_all = true;
        });
        waitUntil([&] { return sent_all.load(); }, std::chrono::seconds(120));
        // Gives datagrams still in flight up to 2 s to be read.
        waitUntil([&] { return received.load() >= kUdpCount; }, std::chrono::seconds(2));
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(secs);
        sent_rate = kUdpCount / secs;
        recv_rate = received.load() / secs;
    }
    state.counters["sent/s"] = sent_rate;
    state.counters["received/s"] = recv_rate;
    // Both rates use the same time, so it cancels out: 490000 received of 500000 sent is a loss of
    // 0.02.
    state.counters["loss"] = 1.0 - recv_rate / sent_rate;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kUdpCount));
    tx_poller->sync([&] { tx.reset(); });
    rx_poller->sync([&] { rx.reset(); });
}
BENCHMARK(BM_UdpDatagrams1200)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    // Writing to a connection the other end has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    toolkit::getDefaultLogger()->set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Both stay 0 when the TCP benchmark was filtered out or failed, and no ratio is printed then.
    if (g_ours_gbps > 0 && g_iperf_gbps > 0) {
        printf("TCP loopback (best of %zu rounds): ours %.2f Gbit/s, iperf3 %.2f Gbit/s, ratio %.3f\n",
               kRounds, g_ours_gbps, g_iperf_gbps, g_ours_gbps / g_iperf_gbps);
    }
    return 0;
}
