// The transport library's TCP client with and without its byte budget,
// against a plain TCP peer on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "Poller/EventPoller.h"
#include "TestSupport.h"
#include "transport/client/ZVTcpClient.h"

using namespace std::chrono_literals;

namespace {

// Drives the client over a real loopback socket: the peer end is worked with plain blocking calls
// from the test thread, while the client lives on an event poller with a thread of its own. A
// recorder subclass stores each notification in atomics or mutex-guarded lists, and the test polls
// these until the expected state appears. Clients are created and released on the poller through
// sync, so neither step races with a socket event. Time stamps come from the rate window's own
// clock, so measured gaps can be compared directly with its one-second window.
uint64_t nowMs() {
    return static_cast<uint64_t>(ZVN::ZVTcpRateWindow::now());
}

// One accepted TCP connection on 127.0.0.1, driven from the test thread.
class TcpPeer {
public:
    explicit TcpPeer(int rcvbuf = 0) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        // The buffer size goes on the listening socket because an accepted socket inherits it;
        // setting it after accept would be too late for the window offered in the handshake. Zero
        // keeps the system default.
        if (rcvbuf > 0) {
            ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        // The port stays zero, so the kernel picks a free one and getsockname reads it back below.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~TcpPeer() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    bool accept() {
        // The kernel finishes the handshake through the backlog, so this may run after the client
        // has started to connect. The 5 s limit turns a client that never arrives into a failed
        // test, not a hang.
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            return false;
        }
        m_fd = ::accept(m_listen, nullptr, nullptr);
        return m_fd >= 0;
    }
    void write(size_t n) { ASSERT_EQ(::write(m_fd, std::string(n, 'p').data(), n), static_cast<ssize_t>(n)); }
    // Reads until n bytes came (or 10 s passed); the count read.
    size_t read(size_t n) {
        size_t got = 0;
        char buf[65536];
        while (got < n) {
            // Each wait gets 10 s of its own, so slow but steady data does not end the loop. Reads
            // are not capped at the remainder, so the count can exceed n, and a caller's equality
            // check also catches surplus bytes that came with the last read.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1) {
                break;
            }
            ssize_t r = ::read(m_fd, buf, sizeof(buf));
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        return got;
    }

private:
    int m_listen = -1;
    int m_fd = -1;
    uint16_t m_port = 0;
};

// Records every notification; the budget is set by the test.
template <class Base> class Recorder : public Base {
public:
    using Base::Base;
    std::atomic<int> connected{0};
    // Stays at -1 until a disconnect is reported.
    std::atomic<int> disconnectCode{-1};
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> firstRecvMs{0};
    std::atomic<uint64_t> lastRecvMs{0};
    std::atomic<int> depth{0};
    std::atomic<int> maxDepth{0};
    std::mutex mtx;
    std::vector<std::pair<bool, uint64_t>> ready; // value, when
    std::vector<uint64_t> wrote;
    std::function<void(uint64_t)> onWrote;

    // Only the rate-controlled client has m_budget. The condition depends on Base, so the branch
    // is not instantiated for the plain client, and a budget given to that one is ignored.
    void setBudget(uint64_t budget) {
        if constexpr (std::is_base_of_v<ZVN::ZVTcpClientWithRateControl, Base>) {
            this->m_budget = budget;
        }
    }
    std::vector<std::pair<bool, uint64_t>> readyEvents() {
        std::lock_guard<std::mutex> lock(mtx);
        return ready;
    }
    std::vector<uint64_t> wroteEvents() {
        std::lock_guard<std::mutex> lock(mtx);
        return wrote;
    }
    void error(const toolkit::SockException &e) { this->onError(e); }

protected:
    void onSendReady(bool r) override {
        std::lock_guard<std::mutex> lock(mtx);
        ready.emplace_back(r, nowMs());
    }
    void onDataWrote(uint64_t bytes) override {
        // A report delivered from inside another would see a depth of 2 here, and maxDepth keeps
        // that evidence after both have returned.
        int d = ++depth;
        maxDepth = std::max(maxDepth.load(), d);
        {
            std::lock_guard<std::mutex> lock(mtx);
            wrote.push_back(bytes);
        }
        // The hook runs with the mutex released: it may send, and a report nested in that send
        // would lock the same non-recursive mutex again.
        if (onWrote) {
            onWrote(bytes);
        }
        --depth;
    }
    void onDataRecv(std::shared_ptr<toolkit::Buffer> buffer) override {
        uint64_t t = nowMs();
        if (received == 0) {
            firstRecvMs = t;
        }
        received += buffer->size();
        lastRecvMs = t;
    }
    void onDisconnected(int code) override { disconnectCode = code; }
    void onConnected() override { ++connected; }
};

using RateClient = Recorder<ZVN::ZVTcpClientWithRateControl>;
using PlainClient = Recorder<ZVN::ZVTcpClient>;

toolkit::Buffer::Ptr bytes(size_t n) {
    auto b = toolkit::BufferRaw::create();
    b->assign(std::string(n, 'c').data(), n);
    return b;
}

struct Fixture {
    toolkit::EventPoller::Ptr poller;
    Fixture() {
        poller = std::make_shared<toolkit::EventPoller>("tcp client");
        poller->runLoop(false, true);
    }
    template <class C> std::shared_ptr<C> connect(TcpPeer &peer, uint64_t budget) {
        std::shared_ptr<C> client;
        poller->sync([&] {
            client = std::make_shared<C>(poller);
            // The budget is in place before the connection starts, so it covers the first byte in
            // either direction.
            client->setBudget(budget);
            client->startConnect("127.0.0.1", peer.port(), 2);
        });
        EXPECT_TRUE(peer.accept());
        EXPECT_TRUE(testsupport::waitFor([&] { return client->connected == 1; }));
        return client;
    }
    template <class C> void stop(std::shared_ptr<C> &client) {
        poller->sync([&] { client.reset(); });
    }
};

} // namespace

TEST(ZVTcpRateWindow, WindowEndsOneSecondAfterItsFirstByteOrAtOnce) {
    ZVN::ZVTcpRateWindow w;
    // With a budget of 1000, the first 600 bytes stay below it; the second add brings the count to
    // 1200 and reports it reached.
    EXPECT_FALSE(w.add(1000, 600));
    EXPECT_TRUE(w.add(1000, 600));
    EXPECT_GT(w.restMs(), 900u);
    EXPECT_LE(w.restMs(), 1000u);
    // A budget reached 1.5 s after the window opened pauses for 1 ms only.
    w.start = ZVN::ZVTcpRateWindow::now() - 1500;
    // 1000 - 1500 would be negative; the rest is held at a minimum of 1 ms and does not wrap
    // around.
    EXPECT_EQ(w.restMs(), 1u);
    w.restart();
    EXPECT_EQ(w.count, 0u);
    EXPECT_FALSE(w.paused);
}

TEST(ZVTcpClientWithRateControl, ReceiveBudgetPausesReadingUntilTheWindowEnds) {
    Fixture f;
    TcpPeer peer;
    auto client = f.connect<RateClient>(peer, 1000);
    peer.write(600);
    // Waiting after each write keeps the buffers apart. TCP has no message borders, so 1800 bytes
    // written in one go could be read at once, before any pause takes effect. The second buffer
    // crosses the budget (1200 of 1000) and is still delivered whole; only the next read is held
    // back.
    ASSERT_TRUE(testsupport::waitFor([&] { return client->received == 600; }));
    peer.write(600);
    ASSERT_TRUE(testsupport::waitFor([&] { return client->received == 1200; }));
    peer.write(600);
    ASSERT_TRUE(testsupport::waitFor([&] { return client->received == 1800; }, 5s));
    // The third buffer waited for the window that opened with the first byte.
    EXPECT_GE(client->lastRecvMs - client->firstRecvMs, 900u);
    f.stop(client);
}

TEST(ZVTcpClientWithRateControl, SendBudgetPausesAndResumesWithAWrittenReport) {
    Fixture f;
    TcpPeer peer;
    auto client = f.connect<RateClient>(peer, 1000);
    // Taken before the first send, so the window cannot have opened earlier than this. The 900 ms
    // bound below leaves 100 ms of slack on the one-second window.
    uint64_t start = nowMs();
    f.poller->sync([&] { EXPECT_EQ(client->send(bytes(600)), 600); });
    EXPECT_TRUE(client->readyEvents().empty());
    // The send that crosses the budget is still accepted in full. Its not-ready notice is raised
    // before send returns, so the list is checked without waiting.
    f.poller->sync([&] { EXPECT_EQ(client->send(bytes(600)), 600); });
    auto ready = client->readyEvents();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_FALSE(ready[0].first);
    // A third send while paused arms nothing more.
    f.poller->sync([&] { client->send(bytes(600)); });
    ASSERT_TRUE(testsupport::waitFor([&] { return client->readyEvents().size() == 2; }, 5s));
    ready = client->readyEvents();
    EXPECT_TRUE(ready[1].first);
    EXPECT_GE(ready[1].second - start, 900u);
    // Besides the ready notice, the resume brings a written report of 0 bytes, which a sender that
    // is driven by such reports can use to go on.
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto w = client->wroteEvents();
        return std::find(w.begin(), w.end(), 0u) != w.end();
    }));
    // All three sends arrive, 3 x 600 bytes: the one made during the pause was kept, not dropped.
    EXPECT_EQ(peer.read(1800), 1800u);
    f.stop(client);
}

TEST(ZVTcpClientWithRateControl, ZeroBudgetNeverPauses) {
    Fixture f;
    TcpPeer peer;
    auto client = f.connect<RateClient>(peer, 0);
    f.poller->sync([&] {
        for (int i = 0; i < 10; ++i) {
            client->send(bytes(600));
        }
    });
    EXPECT_EQ(peer.read(6000), 6000u);
    peer.write(6000);
    ASSERT_TRUE(testsupport::waitFor([&] { return client->received == 6000; }));
    EXPECT_TRUE(client->readyEvents().empty());
    f.stop(client);
}

TEST(ZVTcpClient, QueueRulePausesAboveTheHighMarkAndResumesBelowTheLow) {
    Fixture f;
    // A small receive buffer makes the peer's kernel absorb little, so the client's own queue
    // fills sooner.
    TcpPeer peer(4096);
    auto client = f.connect<PlainClient>(peer, 0);
    uint64_t sent = 0;
    // The peer reads nothing: the queue grows until a send reports not ready.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            f.poller->sync([&] {
                client->send(bytes(65536));
                sent += 65536;
            });
            auto r = client->readyEvents();
            return std::any_of(r.begin(), r.end(), [](const auto &e) { return !e.first; });
        },
        10s));
    f.poller->sync([&] { EXPECT_GT(client->getQueueSize(), ZVN::ZVTcpClient::kQueueHigh); });
    // Draining exactly what was sent empties the path and lets the queue fall below the low mark,
    // which triggers the ready notice awaited next.
    EXPECT_EQ(peer.read(sent), sent);
    ASSERT_TRUE(testsupport::waitFor([&] {
        auto r = client->readyEvents();
        return !r.empty() && r.back().first;
    }));
    f.poller->sync([&] { EXPECT_LT(client->getQueueSize(), ZVN::ZVTcpClient::kQueueLow); });
    f.stop(client);
}

TEST(ZVTcpClientWithRateControl, NestedWrittenReportComesLaterFromTheQueue) {
    Fixture f;
    TcpPeer peer;
    auto client = f.connect<RateClient>(peer, 0);
    std::atomic<int> extra{0};
    // The hook sends from inside the report, five times at most: with the first send that makes 6
    // reports of 100 bytes, 600 in all. A maxDepth of 1 shows that none of them ran within
    // another.
    client->onWrote = [&](uint64_t) {
        if (extra < 5) {
            ++extra;
            client->send(bytes(100));
        }
    };
    f.poller->sync([&] { client->send(bytes(100)); });
    ASSERT_TRUE(testsupport::waitFor([&] { return client->wroteEvents().size() == 6; }));
    EXPECT_EQ(client->maxDepth, 1);
    EXPECT_EQ(peer.read(600), 600u);
    f.stop(client);
}

TEST(ZVTcpClient, TlsFailureReachesTheOwnerAs240) {
    struct Case {
        int code;
        const char *text;
        int reported;
    };
    // Code and text decide together: 0xFF becomes 240 only with the TLS text, and an end-of-file
    // code passes unchanged even when its text mentions TLS.
    const Case cases[] = {
        {0xFF, "TLS error: handshake failed", 240},
        {0xFF, "something else", 0xFF},
        {toolkit::Err_eof, "TLS error: but end of file", toolkit::Err_eof},
    };
    Fixture f;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::shared_ptr<PlainClient> client;
        f.poller->sync([&] {
            client = std::make_shared<PlainClient>(f.poller);
            // The error is fed in without a connection. The owner is told before the call returns,
            // so the code can be compared right after sync.
            client->error(toolkit::SockException(static_cast<toolkit::ErrCode>(c.code), c.text));
        });
        EXPECT_EQ(client->disconnectCode, c.reported);
        f.stop(client);
    }
}
