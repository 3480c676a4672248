// The client end of a P2P link over a punched pair of UDP sockets on
// loopback; the server end is a QUIC server engine with the key check.
#include <gtest/gtest.h>

#include "LinkTestKit.h"
#include "LogCapture.h"
#include "QuicTestPair.h"
#include "Util/util.h"
#include "transport/client/ZVTransportClient.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

// A stream notify that keeps only what onCreate gave it.
class CreateProbe : public ZVN::ZVStreamNotify {
public:
    std::atomic<int> creates{0};
    std::atomic<bool> empty{false};
    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        // Stored before the count goes up, so a reader that sees the new count also sees the
        // matching flag.
        empty = s == nullptr;
        ++creates;
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override { return true; }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override {}
};

struct LinkOptions {
    // Applied to both ends, so a shortened handshake time-out ends the client's attempt as well as
    // the server's half-open connection.
    ZVQuic::ZVQuicEngineOptions engine;
    std::string wrongPeerKey; // set: the client expects another peer
};

// A server engine (key "the-key", a refused key closes the connection) and
// a transport client over the punched pair.
class Link {
public:
    // Leaves the client created but neither initialised nor connected, so a test can check calls
    // made in that first state and can still change settings such as the auth time-out.
    explicit Link(LinkOptions opt = {}) : m_opt(std::move(opt)) {
        m_ca = std::make_unique<testsupport::TestCA>();
        m_cert = m_ca->issue("127.0.0.1", {}, {"127.0.0.1"});
        serverPoller = startPoller("link server");
        clientPoller = startPoller("link client");
        punchPair(serverPoller, clientPoller, serverSock, clientSock);
        serverEvents = std::make_shared<ConnEvents>();
        serverEvents->onConnectHook = [this](const std::shared_ptr<ZVQuic::ZVQuicConnection> &c) {
            // The callback is stored in the connection, so it holds only a weak reference; a
            // strong one would keep the connection alive through its own callback.
            c->setAuthKeyCB([this, weak = std::weak_ptr<ZVQuic::ZVQuicConnection>(c)](const std::string &k) {
                bool ok = k == "the-key";
                if (!ok) {
                    // The verdict goes out first, then the connection closes.
                    serverPoller->doDelayTask(200, [weak]() -> uint64_t {
                        if (auto strong = weak.lock()) {
                            strong->close();
                        }
                        // Returning 0 makes the delayed task run once; another value would
                        // schedule it again after that many milliseconds.
                        return 0;
                    });
                }
                return ok;
            });
        };
        serverPoller->sync([&] {
            server = std::make_shared<ZVQuic::ZVQuicEngine>();
            server->setOptions(m_opt.engine);
            ASSERT_TRUE(server->init(XQC_ENGINE_SERVER, serverPoller, m_cert.key, m_cert.cert));
            ASSERT_TRUE(server->listen(serverSock, serverEvents));
            // The socket's read handler must not own the engine: once the engine is released, a
            // late datagram finds an empty pointer and is ignored.
            auto weak = std::weak_ptr<ZVQuic::ZVQuicEngine>(server);
            serverSock->setOnRead([weak](toolkit::Buffer::Ptr &buf, sockaddr *, int) {
                if (auto e = weak.lock()) {
                    e->onRecv(buf);
                }
            });
        });
        clientPoller->sync([&] {
            // The client accepts datagrams by peer key, normally built from the server socket's
            // loopback address. A test can pass another key to make the genuine server look like a
            // stranger.
            std::string peerKey =
                m_opt.wrongPeerKey.empty() ? toolkit::makeSockIdHex(serverAddr()) : m_opt.wrongPeerKey;
            client = std::dynamic_pointer_cast<ZVN::ZVTransportClient>(
                ZVN::createClientConnection(clientSock, peerKey));
            ASSERT_TRUE(client);
            client->setCertFile(m_cert.cert);
            client->setEngineOptions(m_opt.engine);
        });
        events = std::make_shared<LinkEvents>();
    }
    // Teardown goes from the client inwards: the client reaches its closed state, is released on
    // its own poller, then the server's connections are destroyed before their engine, and the
    // sockets go last. Read and error handlers are cleared on the poller that runs them, so none
    // can fire while its socket is being released.
    ~Link() {
        if (client) {
            client->close();
            waitStatus(ZVN::ZVTransportClient::kClosed);
        }
        clientPoller->sync([this] {
            client.reset();
            clientSock->setOnRead(nullptr);
            clientSock->setOnErr(nullptr);
        });
        serverPoller->sync([this] {
            serverEvents->destroyAll();
            server->destroy();
            server.reset();
            serverSock->setOnRead(nullptr);
        });
        clientSock.reset();
        serverSock.reset();
    }
    // A client that stopped during its handshake leaves a half-open server
    // connection, known to its owner only once it times out; it must be
    // destroyed before the engine (short handshake time-out in such tests).
    void waitHalfOpenServerConnection() {
        // The result is not checked: after 5 s teardown goes on anyway. Tests that call this set
        // the handshake time-out to 1 s, well inside that limit.
        testsupport::waitFor([&] { return serverEvents->closes >= 1; }, 5s);
    }
    bool waitStatus(uint32_t status, std::chrono::milliseconds timeout = 10s) {
        return testsupport::waitFor([&] { return client->getStatus() == status; }, timeout);
    }
    // Runs on the client's poller and waits for it.
    void onClient(const std::function<void()> &f) { clientPoller->sync(f); }
    sockaddr *serverAddr() {
        // The address is kept in a member because the caller gets a pointer to it, which must stay
        // valid after the return.
        m_server_addr = loopback(serverSock->get_local_port());
        return reinterpret_cast<sockaddr *>(&m_server_addr);
    }

    toolkit::EventPoller::Ptr serverPoller, clientPoller;
    toolkit::Socket::Ptr serverSock, clientSock;
    std::shared_ptr<ConnEvents> serverEvents;
    std::shared_ptr<ZVQuic::ZVQuicEngine> server;
    std::shared_ptr<ZVN::ZVTransportClient> client;
    std::shared_ptr<LinkEvents> events;

private:
    LinkOptions m_opt;
    sockaddr_in m_server_addr{};
    std::unique_ptr<testsupport::TestCA> m_ca;
    testsupport::TestCA::Cert m_cert;
};

} // namespace

TEST(ZVTransportClient, ConnectsProvesTheKeyAndCarriesAStream) {
    Link link;
    constexpr uint64_t kBytes = 1ull << 20;
    Slot<Transfer> serverSlot;
    // The server makes its stream only when the client opens one, on the server's side of the
    // link, so the slot hands it over to the test thread. The second argument of Transfer selects
    // the data it sends: 2 for the server, 1 for the client.
    link.serverEvents->makeStream = [&]() {
        auto t = std::make_shared<Transfer>(kBytes, 2);
        t->expectRecv = kBytes;
        serverSlot.set(t);
        return t;
    };
    ASSERT_TRUE(link.client->init(link.events));
    EXPECT_EQ(link.client->getStatus(), 1u);
    ASSERT_TRUE(link.client->connect("the-key"));
    // The status moves from 1 to 2 within connect itself; the outcome of the handshake comes later
    // through the events.
    EXPECT_EQ(link.client->getStatus(), 2u);
    ASSERT_TRUE(testsupport::waitFor([&] { return link.events->connects == 1; }));
    EXPECT_TRUE(link.client->isLive());
    ASSERT_TRUE(testsupport::waitFor([&] { return link.events->auth == 1; }));
    EXPECT_EQ(link.events->authCount, 1);
    EXPECT_EQ(link.serverEvents->auth, 1);

    // No "qos" from the peer yet: its fields stay as the caller filled them.
    ZVN::ZVConnectionStats stats{};
    ASSERT_TRUE(link.client->getConnStats(stats));
    EXPECT_EQ(stats.peer_send_bitrate, 0u);
    EXPECT_EQ(stats.peer_recv_bitrate, 0u);
    EXPECT_EQ(stats.peer_send_queue, 0u);

    auto clientSide = std::make_shared<Transfer>(kBytes, 1);
    clientSide->expectRecv = kBytes;
    link.client->createStream(clientSide);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            // The slot is empty until the server's stream exists, so it is tested before it is
            // used.
            return serverSlot.get() && serverSlot.get()->received == kBytes && clientSide->received == kBytes;
        },
        20s));
    // Each side is checked against the other's data: the server must hold pattern 1 and the client
    // pattern 2. Equal byte counts alone would not show a mix-up of directions.
    EXPECT_EQ(serverSlot.get()->recvDigest(), Transfer::expected(kBytes, 1));
    EXPECT_EQ(clientSide->recvDigest(), Transfer::expected(kBytes, 2));
    ASSERT_TRUE(testsupport::waitFor([&] { return clientSide->closed.load(); }));
    link.client->destroyStream(clientSide->stream);

    // Closing again is not an error: the second call also returns true, whether or not the first
    // has finished.
    EXPECT_TRUE(link.client->close());
    EXPECT_TRUE(link.client->close());
    ASSERT_TRUE(link.waitStatus(4));
    EXPECT_FALSE(link.client->isLive());
    EXPECT_FALSE(link.client->getConnStats(stats));
    // A stream asked of a closed link is answered at once, empty.
    auto probe = std::make_shared<CreateProbe>();
    link.client->createStream(probe);
    // Checked without a wait, because the empty answer is given before createStream returns.
    EXPECT_EQ(probe->creates, 1);
    EXPECT_TRUE(probe->empty);
}

TEST(ZVTransportClient, RefusedKeyGivesTwoAndTheLinkCloses) {
    Link link;
    ASSERT_TRUE(link.client->init(link.events));
    ASSERT_TRUE(link.client->connect("not-the-key"));
    // The server sends its verdict 200 ms before it closes the connection, so the client can
    // report the refusal (2) ahead of the close.
    ASSERT_TRUE(testsupport::waitFor([&] { return link.events->authCount == 1; }));
    EXPECT_EQ(link.events->auth, 2);
    ASSERT_TRUE(testsupport::waitFor([&] { return link.events->closes >= 1; }));
    EXPECT_TRUE(link.waitStatus(4));
    EXPECT_FALSE(link.client->isLive());
}

TEST(ZVTransportClient, NoVerdictInTimeGivesThreeAndALateVerdictStillArrives) {
    Link link;
    // Shorter than any handshake: the verdict comes after the time-out.
    link.client->setAuthTimeoutMs(1);
    ASSERT_TRUE(link.client->init(link.events));
    ASSERT_TRUE(link.client->connect("the-key"));
    // Two verdicts are expected from one connect: 3 when the 1 ms timer runs out, then 1 when the
    // server's real answer arrives. The time-out therefore only reports and does not end the link.
    ASSERT_TRUE(testsupport::waitFor([&] { return link.events->authCount == 2; }));
    EXPECT_EQ(link.events->all(), (std::vector<int>{3, 1}));
}

TEST(ZVTransportClient, CallsInTheWrongState) {
    testsupport::LogCapture log;
    Link link;
    // Before init there is nothing to close or connect: both calls return false and log an error,
    // and the link can still be initialised afterwards.
    EXPECT_FALSE(link.client->close());
    EXPECT_TRUE(log.contains("error", "ZVTransportClient::close false"));
    EXPECT_FALSE(link.client->connect("the-key"));
    EXPECT_TRUE(log.contains("error", "ZVTransportClient::connect false m_status != 1"));
    ZVN::ZVConnectionStats stats{};
    EXPECT_FALSE(link.client->getConnStats(stats));

    ASSERT_TRUE(link.client->init(link.events));
    EXPECT_FALSE(link.client->init(link.events));
    EXPECT_TRUE(log.contains("error", "ZVTransportClient::init false"));

    // Before the handshake ends a stream request is answered at once, empty.
    auto probe = std::make_shared<CreateProbe>();
    link.client->createStream(probe);
    EXPECT_EQ(probe->creates, 1);
    EXPECT_TRUE(probe->empty);
    EXPECT_TRUE(log.contains("error", "ZVTransportClient::createStream false "));

    ASSERT_TRUE(link.client->connect("the-key"));
    // Connect is accepted only in status 1, and the first call has moved on from it. The log count
    // is 2 because the attempt before init was refused with the same message.
    EXPECT_FALSE(link.client->connect("the-key"));
    EXPECT_EQ(log.count("error", "ZVTransportClient::connect false m_status != 1"), 2);
}

TEST(ZVTransportClient, CloseWorksBeforeTheHandshakeAndTwice) {
    // The number is the client's status when it is closed: 1 after init only, 2 after connect.
    // Each round builds its own link, so nothing carries over.
    for (int closeAt : {1, 2}) {
        SCOPED_TRACE(closeAt);
        LinkOptions opt;
        opt.engine.handshakeTimeoutMs = 1000;
        Link link(opt);
        ASSERT_TRUE(link.client->init(link.events));
        if (closeAt == 2) {
            ASSERT_TRUE(link.client->connect("the-key"));
        }
        EXPECT_TRUE(link.client->close());
        EXPECT_TRUE(link.client->close());
        ASSERT_TRUE(link.waitStatus(4));
        ZVN::ZVConnectionStats stats{};
        EXPECT_FALSE(link.client->getConnStats(stats));
        EXPECT_FALSE(link.client->isLive());
        // Only a client that had begun its handshake can have left a connection behind on the
        // server; after init alone there is none to wait for.
        if (closeAt == 2) {
            link.waitHalfOpenServerConnection();
        }
    }
}

TEST(ZVTransportClient, SocketErrorWhileConnectingDestroysTheLink) {
    LinkOptions opt;
    opt.engine.handshakeTimeoutMs = 1000;
    Link link(opt);
    ASSERT_TRUE(link.client->init(link.events));
    ASSERT_TRUE(link.client->connect("the-key"));
    // The error arrives after the connection exists.
    link.onClient([] {});
    // Run on the client's poller, where socket errors are delivered. The close notice and status 4
    // are both in place when the call returns, so they are checked without waiting.
    link.onClient([&] { link.client->onError(toolkit::SockException(toolkit::Err_other, "test error")); });
    EXPECT_EQ(link.events->closes, 1);
    EXPECT_EQ(link.client->getStatus(), 4u);
    // An empty task acts as a barrier: work queued on the poller before it has been run when sync
    // returns.
    link.onClient([] {});
    ZVN::ZVConnectionStats stats{};
    EXPECT_FALSE(link.client->getConnStats(stats));
    // No verdict timer outlives the link.
    EXPECT_EQ(link.events->authCount, 0);
    link.waitHalfOpenServerConnection();
}

TEST(ZVTransportClient, DatagramsOfAnotherPeerNeverReachTheConnection) {
    LinkOptions opt;
    opt.engine.handshakeTimeoutMs = 1000;
    // This key does not match the server's address, so the client discards the server's replies.
    // The handshake then runs into its 1 s limit and the link closes without ever having
    // connected.
    opt.wrongPeerKey = std::string(36, '0');
    Link link(opt);
    ASSERT_TRUE(link.client->init(link.events));
    ASSERT_TRUE(link.client->connect("the-key"));
    ASSERT_TRUE(testsupport::waitFor([&] { return link.events->closes >= 1; }, 10s));
    EXPECT_EQ(link.events->connects, 0);
    link.waitHalfOpenServerConnection();
}

TEST(ZVTransportClient, HolePunchPacketsAreToldApart) {
    struct Case {
        std::string bytes;
        bool holePunch;
    };
    // Four zero bytes, the four-byte mark at offset 4, then 12 filler bytes: 20 in all. The zeros
    // come from a count constructor because a string literal converted from a plain pointer would
    // end at its first zero byte.
    std::string word4E2 = std::string(4, '\0') + "\x02\x12\x79\xE2" + std::string(12, 'x');
    std::string word4E1 = std::string(4, '\0') + "\x02\x12\x79\xE1" + std::string(12, 'x');
    // The mark counts in two places. At offset 4 the packet needs 20 bytes, so the same data cut
    // to 19 is refused; at offset 0 one byte must follow it, so 5 bytes pass and the bare 4 do
    // not. Twenty bytes without the mark are no match either.
    const Case cases[] = {
        {word4E2, true},
        {word4E1, true},
        {word4E2.substr(0, 19), false},
        {std::string("\x02\x12\x79\xE1", 4) + "x", true},
        {std::string("\x02\x12\x79\xE1", 4), false},
        {std::string(20, '\0'), false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(
            testsupport::hex(reinterpret_cast<const unsigned char *>(c.bytes.data()), c.bytes.size()));
        EXPECT_EQ(ZVN::isHolePunchPacket(c.bytes.data(), c.bytes.size()), c.holePunch);
    }
}

TEST(ZVTransportClient, HolePunchDatagramIsDroppedWithAWarning) {
    testsupport::LogCapture log;
    Link link;
    ASSERT_TRUE(link.client->init(link.events));
    ASSERT_TRUE(link.client->connect("the-key"));
    // The link is up before the packet is sent, so the final check shows that an established
    // connection survives it.
    ASSERT_TRUE(testsupport::waitFor([&] { return link.events->auth == 1; }));
    std::string punch = std::string(4, '\0') + "\x02\x12\x79\xE2" + std::string(12, 'x');
    // Sent straight through the server's socket, past the QUIC engine, so it comes from the
    // expected peer address and only its content sets it apart. Its 4 + 4 + 12 bytes give the size
    // of 20 in the log line.
    link.serverPoller->sync([&] { link.serverSock->send(punch.data(), punch.size()); });
    EXPECT_TRUE(log.waitFor("warning", "Recv external stun data, peer_ip:127.0.0.1, peer_port:" +
                                           std::to_string(link.serverSock->get_local_port()) + ", size:20"));
    EXPECT_TRUE(link.client->isLive());
}
