// The NAS end's stream-to-TCP bridge over a punched pair on loopback: the
// peer's streams reach nginx (or a bare listener) on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LinkTestKit.h"
#include "LogCapture.h"
#include "NginxServer.h"
#include "QuicTestPair.h"
#include "transport/server/TransportTcpClient.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

// The owning link as the bridges see it: keeps each announced bridge.
class LinkRecorder : public ZVN::TcpQuicLinkEvent {
public:
    // The counters are atomic because tests read them without the lock while the bridges'
    // callbacks change them. The vector is plain and needs mtx.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::mutex mtx;
    std::vector<ZVN::TransportTcpClient::Ptr> live;
    void createLink(ZVN::TransportTcpClient::Ptr bridge) override {
        std::lock_guard<std::mutex> lock(mtx);
        // This reference keeps the bridge alive until destroyLink removes it.
        live.push_back(bridge);
        ++created;
    }
    void destroyLink(ZVN::TransportTcpClient::Ptr bridge) override {
        std::lock_guard<std::mutex> lock(mtx);
        // The list changes before the counter does, under one lock. A test that sees destroyed at
        // 1 and then takes mtx therefore finds the bridge already gone.
        live.erase(std::remove(live.begin(), live.end(), bridge), live.end());
        ++destroyed;
    }
};

struct BridgeSetup {
    bool authenticated = true;
    // Wider than a TCP port on purpose: a test has to be able to pass a value above 65535.
    uint32_t port = 0;
};

// A pair whose server end bridges every peer stream to 127.0.0.1:port.
class BridgePair {
public:
    explicit BridgePair(BridgeSetup setup) : m_setup(setup) {
        links = std::make_shared<LinkRecorder>();
        pair.armKeyCheck();
        // The factory has to be in place before pair.start(), since it supplies the server end's
        // handler for a stream the peer opens. It captures this, so it works on the members of
        // this object.
        pair.serverEvents->makeStream = [this]() {
            auto bridge = std::make_shared<ZVN::TransportTcpClient>(pair.serverPoller, links);
            // The verdict is given before init, so the bridge knows it by the time it gets its
            // target.
            bridge->onAuth(m_setup.authenticated);
            initResult = bridge->init("127.0.0.1", m_setup.port);
            bridges.set(bridge);
            return bridge;
        };
        pair.start();
        // The pair's own key check succeeds here even when setup.authenticated is false; that flag
        // changes just what the bridge is told.
        EXPECT_TRUE(testsupport::waitFor([&] { return pair.clientEvents->auth == 1; }));
    }
    void open(const std::shared_ptr<Request> &request) {
        // The stream is created on the client's poller, and sync makes open return after the call
        // has been made.
        pair.clientPoller->sync([&] { pair.conn->createStream(request); });
    }

    Pair pair;
    std::shared_ptr<LinkRecorder> links;
    Slot<ZVN::TransportTcpClient> bridges;
    std::atomic<bool> initResult{false};

private:
    BridgeSetup m_setup;
};

} // namespace

TEST(TransportTcpClient, GetThroughTheBridgeIsByteIdentical) {
    if (!testsupport::NginxServer::available()) {
        return;
    }
    testsupport::NginxServer nginx;
    const std::string file = testsupport::randomBytes(4u << 20, 25);
    nginx.addFile("big.bin", file);
    BridgePair bp({true, static_cast<uint32_t>(nginx.port())});
    auto request =
        std::make_shared<Request>("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    bp.open(request);
    ASSERT_TRUE(testsupport::waitFor([&] { return request->closed.load(); }, 30s))
        << "received " << request->received;
    EXPECT_TRUE(bp.initResult);
    EXPECT_EQ(request->answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(sha256(request->body()), sha256(file));
    EXPECT_EQ(bp.links->created, 1);
    // The bridge may be taken down a little after the request has seen its stream close, so this
    // count is waited for, while created is already final.
    ASSERT_TRUE(testsupport::waitFor([&] { return bp.links->destroyed == 1; }));
    std::lock_guard<std::mutex> lock(bp.links->mtx);
    EXPECT_TRUE(bp.links->live.empty());
}

TEST(TransportTcpClient, UnauthenticatedStreamOpensNoTcpConnection) {
    testsupport::LogCapture log;
    BareListener listener;
    BridgePair bp({false, listener.port()});
    auto request = std::make_shared<Request>("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bp.open(request);
    // The log line proves that the stream has reached the bridge. Without this wait the checks
    // below would also pass if nothing had arrived yet.
    ASSERT_TRUE(log.waitFor("error", "quic conn check auth failed."));
    EXPECT_FALSE(listener.hasPendingConnection(200));
    ASSERT_TRUE(bp.bridges.get());
    EXPECT_FALSE(bp.bridges.get()->tcpStarted());
    EXPECT_EQ(bp.links->created, 0);
}

TEST(TransportTcpClient, UnusableTargetsCloseTheStream) {
    struct Case {
        const char *name;
        uint32_t port;
        // False where init itself rejects the port. A refused connection shows up later, so init
        // has already returned true and the stream is closed from the connect callback.
        bool initResult;
        const char *log;
    };
    int refused = testsupport::freePort();
    // The first port is 65536 + 80 = 65616. Cut to 16 bits it would be 80, so without a range
    // check the bridge would quietly try a different, valid port.
    const Case cases[] = {
        {"port above 65535", 65536u + 80u, false, "proxy port out of range:65616"},
        {"refused port", static_cast<uint32_t>(refused), true, "onConnect error 返回信息what:"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        BridgePair bp({true, c.port});
        auto request = std::make_shared<Request>("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        bp.open(request);
        ASSERT_TRUE(testsupport::waitFor([&] { return request->closed.load(); }, 10s));
        EXPECT_EQ(bp.initResult, c.initResult);
        EXPECT_TRUE(log.contains(c.initResult ? "info" : "error", c.log));
        EXPECT_EQ(request->received, 0u);
        EXPECT_EQ(bp.links->created, 0);
    }
}

TEST(TransportTcpClient, StreamClosedByThePeerShutsTheTcpSideDown) {
    testsupport::LogCapture log;
    BareListener listener;
    BridgePair bp({true, listener.port()});
    auto request = std::make_shared<Request>("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    bp.open(request);
    ASSERT_TRUE(listener.hasPendingConnection(5000));
    // The listener never accepts; the kernel completes the TCP handshake from the backlog. Waiting
    // for created makes sure the bridge knows it is connected before the stream is closed, so the
    // close takes the path of a running bridge.
    ASSERT_TRUE(testsupport::waitFor([&] { return bp.links->created == 1; }));
    bp.pair.clientPoller->sync([&] { request->stream->close(); });
    ASSERT_TRUE(log.waitFor("warning", "TransportTcpClient::closeTcp allTm:"));
    EXPECT_TRUE(testsupport::waitFor([&] { return bp.links->destroyed == 1; }));
}

TEST(TransportTcpClient, UploadWaitsForASlowTcpReaderAndArrivesWhole) {
    testsupport::LogCapture log;
    BareListener listener(16 * 1024);
    BridgePair bp({true, listener.port()});
    // 8 MiB has to exceed what the socket buffers on the way can hold. A smaller upload could fit
    // into them, the bridge would never pause, and the wait for the cache message would fail.
    constexpr uint64_t kBytes = 8ull << 20;
    auto upload = std::make_shared<Transfer>(kBytes, 7);
    upload->expectRecv = 1; // never reached: the stream stays open for the answer
    bp.pair.clientPoller->sync([&] { bp.pair.conn->createStream(upload); });
    ASSERT_TRUE(listener.hasPendingConnection(5000));
    int fd = listener.accept();
    ASSERT_GE(fd, 0);
    // Nothing is read until the bridge has paused the stream.
    ASSERT_TRUE(log.waitFor("error", "quic packet cache:", 20s));
    std::string got;
    char buf[65536];
    while (got.size() < kBytes) {
        pollfd p{fd, POLLIN, 0};
        // Each round waits at most 10 s for data, and an end of file or a read error fails the
        // test, so a stalled or cut upload cannot keep the loop running.
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "got " << got.size();
        ssize_t n = ::read(fd, buf, sizeof(buf));
        ASSERT_GT(n, 0) << "got " << got.size();
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(sha256(got), Transfer::expected(kBytes, 7));
    // The pause was seen in the log before the first read; this message shows that reading from
    // the stream was switched on again once the TCP side drained.
    EXPECT_TRUE(log.contains("error", "quic setEnableRead true packet cache:"));
    // The local end answers and closes: the stream ends behind the answer.
    ASSERT_EQ(::write(fd, "done", 4), 4);
    ::close(fd);
    ASSERT_TRUE(testsupport::waitFor([&] { return upload->closed.load(); }));
    // Just the four bytes of "done" come back, and they arrive although the local end closed right
    // after writing them.
    EXPECT_EQ(upload->received, 4u);
    EXPECT_EQ(bp.links->destroyed, 1);
}
