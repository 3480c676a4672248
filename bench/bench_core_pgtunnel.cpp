// Throughput through the relay-tunnel stand-in against a direct download from
// the same loopback server: BM_Direct and BM_Tunnel each move one 32 MiB reply
// per iteration; BM_TunnelOverDirect times both in turn and reports their
// ratio (aim: at least 0.9).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pgp2p/PgTunnelConfig.h"
#include "pgp2p/PgTunnelLibrary.h"

namespace {

constexpr size_t kReply = 32 * 1024 * 1024;

// Sends kReply bytes to every connection, then closes it.
class Source {
public:
    // Binding to port 0 lets the kernel choose, and getsockname reads the choice back. Listening
    // starts before the thread does, so a client may connect as soon as the constructor returns;
    // it waits in the backlog until accepted.
    Source() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        ::listen(m_fd, 16);
        socklen_t len = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // One thread serves one connection at a time, so a second client gets its bytes after the
        // first is finished.
        m_thread = std::thread([this] {
            std::string chunk(256 * 1024, 'z');
            while (!m_stop) {
                const int fd = ::accept(m_fd, nullptr, nullptr);
                // A failed accept goes back to the m_stop test, which is how the destructor gets
                // the thread to leave.
                if (fd < 0) {
                    continue;
                }
                // send may take less than it was offered, so the loop counts what went out: at
                // best 128 chunks of 256 KiB. MSG_NOSIGNAL turns a client that has gone into an
                // error return instead of a SIGPIPE that would end the program.
                for (size_t sent = 0; sent < kReply;) {
                    const ssize_t n =
                        ::send(fd, chunk.data(), std::min(chunk.size(), kReply - sent), MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    sent += static_cast<size_t>(n);
                }
                ::close(fd);
            }
        });
    }
    // The order matters: the flag is set before shutdown wakes the blocked accept, and the
    // descriptor is closed only after the join, so the thread cannot use a number that has been
    // given to another socket.
    ~Source() {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Returns the number of bytes received, 0 if the connection failed. It does not report errors, so
// a caller that needs the full reply compares the result with kReply.
size_t download(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size_t total = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        // Kept off the stack and reused, so a download does not pay for allocating 256 KiB.
        static thread_local char buf[256 * 1024];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            // The source marks the end of the reply by closing; an error ends the loop in the same
            // way.
            if (n <= 0) {
                break;
            }
            total += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    return total;
}

void ignoreEvent(unsigned, const char *) {}

// The library started once with one connection to the source.
struct Tunnel {
    // Declared first, so it is already listening when the constructor body hands its port to the
    // library.
    Source source;
    int port = 0;
    bool ok = false;

    Tunnel() {
        auto &lib = ZVN::PgTunnelLibrary::Instance();
        const std::string cfg = ZVN::buildTunnelConfig(
            ZVN::PG_MODE_CLIENT, {"/tmp", "127.0.0.1:1", "bench", "127.0.0.1:1", "bench.example"});
        // On failure ok stays false and the tunnel benchmarks skip themselves, while the source
        // still serves BM_Direct.
        if (!lib.load(ZV_PGTUNNEL_LIBRARY) || !lib.start(&ignoreEvent, cfg, "ZV-bench")) {
            return;
        }
        port = freeLoopbackPort();
        const std::string local = "127.0.0.1:" + std::to_string(port);
        const std::string remote = "127.0.0.1:" + std::to_string(source.port());
        char client[PG_TUNNEL_CLIENT_ADDR_SIZE];
        // The peer's key is set before the connection that names this peer is added; && stops at
        // the first call that does not return 0.
        ok = lib.functions().peerAuthSet("bench-peer", "0123456789abcdef") == 0 &&
             lib.functions().connectAdd("", "bench-peer", 0, 1, remote.c_str(), local.c_str(), client) == 0;
    }
    // Created on first use and never deleted, so the source and the tunnel stay up for all
    // benchmarks in the program.
    static Tunnel &get() {
        static Tunnel *tunnel = new Tunnel();
        return *tunnel;
    }
};

void BM_Direct(benchmark::State &state) {
    auto &tunnel = Tunnel::get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(download(tunnel.source.port()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReply));
}
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tunnel(benchmark::State &state) {
    auto &tunnel = Tunnel::get();
    if (!tunnel.ok) {
        state.SkipWithError("relay-tunnel stand-in not started");
        return;
    }
    for (auto _ : state) {
        // The throughput below counts kReply for each iteration, so a short reply has to stop the
        // run instead of inflating the figure.
        if (download(tunnel.port) != kReply) {
            state.SkipWithError("short download through the tunnel");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kReply));
}
// Real time, because the bytes are also moved by other threads while this one waits in recv.
BENCHMARK(BM_Tunnel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TunnelOverDirect(benchmark::State &state) {
    auto &tunnel = Tunnel::get();
    if (!tunnel.ok) {
        state.SkipWithError("relay-tunnel stand-in not started");
        return;
    }
    using Clock = std::chrono::steady_clock;
    // Sums over all iterations. Direct and tunnel downloads alternate, so a change in machine load
    // touches both; 10 ms direct against 12 ms through the tunnel gives a ratio of 0.83.
    Clock::duration direct{}, through{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        download(tunnel.source.port());
        auto t1 = Clock::now();
        download(tunnel.port);
        auto t2 = Clock::now();
        direct += t1 - t0;
        through += t2 - t1;
    }
    // Throughput ratio: direct time over tunnel time.
    state.counters["ratio"] = through.count() > 0 ? static_cast<double>(direct.count()) / through.count() : 0;
}
BENCHMARK(BM_TunnelOverDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
