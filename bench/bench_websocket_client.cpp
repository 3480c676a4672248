// Echoed WebSocket messages between the client and the python3-websockets
// peer (tests/peers/ws_server.py), over ws and wss: round trips per second
// with one message in flight, and MB/s with a window of messages in flight.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "ChildProcess.h"
#include "Http/WebSocketClient.h"
#include "Network/SSLInitor.h"
#include "Network/TcpClient.h"
#include "Poller/EventPollerPool.h"
#include "TestCA.h"
#include "TestSupport.h"

using namespace toolkit;

namespace {

// Counts echoed messages and bytes; the benchmark thread waits on it.
class EchoCounter : public TcpClient {
public:
    explicit EchoCounter(const EventPoller::Ptr &poller) : TcpClient(poller) {}

    // Waits until count messages arrived in all, or the connection failed.
    bool waitMessages(uint64_t count) {
        // The predicate is checked before sleeping and after each wake-up, so messages that
        // arrived before the call still count. A failure ends the wait early, yet the result
        // depends on the count alone: if the last echo came in before the error, this is still
        // true. After 30 seconds without either, it is false.
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_messages >= count || m_failed; });
        return m_messages >= count;
    }
    bool waitConnected() {
        std::unique_lock<std::mutex> lock(m_mtx);
        m_cv.wait_for(lock, std::chrono::seconds(30), [&] { return m_connected || m_failed; });
        return m_connected;
    }
    uint64_t messages() {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_messages;
    }

protected:
    void onConnect(const SockException &ex) override {
        // A set exception means the attempt failed, so exactly one of the two flags is raised, and
        // either one releases waitConnected.
        mark([&] { (ex ? m_failed : m_connected) = true; });
    }
    void onError(const SockException &) override {
        mark([&] { m_failed = true; });
    }
    void onRecv(const Buffer::Ptr &) override {
        mark([&] { ++m_messages; });
    }
    void onManager() override {}

private:
    // Changes the state under the lock the waiters test it with, so no wake-up is lost between
    // their test and their sleep. The notification follows the unlock, so a woken thread need not
    // block on the mutex again.
    template <typename F> void mark(F f) {
        {
            std::lock_guard<std::mutex> lock(m_mtx);
            f();
        }
        m_cv.notify_all();
    }

    std::mutex m_mtx;
    std::condition_variable m_cv;
    uint64_t m_messages = 0;
    bool m_connected = false;
    // Never cleared: after a failure, later waits return at once.
    bool m_failed = false;
};

// The peer on two ports, plain and TLS, started once.
struct Peers {
    // Started on first use, stopped when the program ends.
    static Peers &get() {
        // Shared by the ws and wss benchmarks. A failed start is kept too, so later runs are
        // skipped, not retried.
        static Peers peers;
        return peers;
    }
    Peers() : ca("WebSocket Bench CA") {
        auto cert = ca.issue("127.0.0.1", {}, {"127.0.0.1"});
        SSL_Initor::Instance().trustCertificate(ca.caCert(), false);
        wsPort = testsupport::freePort();
        wssPort = testsupport::freePort();
        std::string script = std::string(ZV_TESTS_DIR) + "/peers/ws_server.py";
        ws = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", script, "--port", std::to_string(wsPort)},
            dir.file("ws.log"));
        wss = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", script, "--port", std::to_string(wssPort), "--cert",
                                     cert.chain, "--key", cert.key},
            dir.file("wss.log"));
        ok = ws->waitForLog("listening on") && wss->waitForLog("listening on");
    }
    // Members are destroyed in reverse order, so both child processes go before the folder that
    // holds their logs.
    testsupport::TestCA ca;
    testsupport::TempDir dir{"zvwsbench"};
    int wsPort = 0, wssPort = 0;
    std::unique_ptr<testsupport::ChildProcess> ws, wss;
    bool ok = false;
};

template <bool WSS> void echo(benchmark::State &state) {
    using Client = p2sp::WebSocketClient<EchoCounter, p2sp::WebSocketHeader::BINARY, WSS>;
    auto &peers = Peers::get();
    if (!peers.ok) {
        state.SkipWithError("ws_server.py did not start (needs python3-websockets)");
        return;
    }
    const size_t size = static_cast<size_t>(state.range(0));
    const int window = static_cast<int>(state.range(1));
    auto poller = EventPollerPool::Instance().getPoller();
    auto client = std::make_shared<Client>(poller);
    std::string url = std::string(WSS ? "wss" : "ws") +
                      "://127.0.0.1:" + std::to_string(WSS ? peers.wssPort : peers.wsPort) + "/echo";
    // Client calls are run on its poller thread; sync returns once the lambda has finished, which
    // keeps the captured references valid.
    poller->sync([&] { client->startWebSocket(url, 5); });
    if (!client->waitConnected()) {
        state.SkipWithError("no connection");
        poller->sync([&] { client.reset(); });
        return;
    }
    auto payload = std::make_shared<BufferOffset<std::string>>(testsupport::randomBytes(size, 1));
    uint64_t sent = 0;
    for (auto _ : state) {
        // The window is a batch, not a sliding one: with 16, all 16 echoes must be back before the
        // next 16 go out. The counter is never reset, so the third pass waits for a total of 48.
        poller->sync([&] {
            for (int i = 0; i < window; ++i) {
                client->send(payload);
            }
        });
        sent += static_cast<uint64_t>(window);
        if (!client->waitMessages(sent)) {
            state.SkipWithError("echo lost");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    // Counts each payload once although it travels both ways: 16 messages of 1024 bytes add 16384.
    state.SetBytesProcessed(static_cast<int64_t>(sent * size));
    state.counters["round_trips/s"] =
        benchmark::Counter(static_cast<double>(sent), benchmark::Counter::kIsRate);
    poller->sync([&] { client.reset(); });
}

void args(benchmark::internal::Benchmark *b) {
    b->ArgNames({"bytes", "window"});
    for (int64_t size : {16, 1024, 65536, 1 << 20}) {
        b->Args({size, 1});
    }
    for (int64_t size : {1024, 65536, 1 << 20}) {
        b->Args({size, 16});
    }
    // The benchmark thread mostly sleeps while the poller and the peer work, so rates based on its
    // CPU time would be far too high.
    b->UseRealTime();
}

BENCHMARK_TEMPLATE(echo, false)->Name("ws_echo")->Apply(args);
BENCHMARK_TEMPLATE(echo, true)->Name("wss_echo")->Apply(args);

} // namespace

BENCHMARK_MAIN();
