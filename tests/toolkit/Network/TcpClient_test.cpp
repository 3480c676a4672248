// The TCP client and its TLS variant over loopback, against the toolkit's own
// server.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Network/TcpClient.h"
#include "Network/TcpServer.h"
#include "TcpTestPeers.h"
#include "TestSupport.h"

using namespace toolkit;
using tcptest::TestClient;
using testsupport::waitFor;

namespace {

// Runs clients against a plain echo server and checks how connection results, errors, housekeeping
// and identifiers reach the client. A test starts echoServer, connects a TestClient and waits on
// its rec until the expected event is recorded. Calls on a client go through tcptest::onPoller,
// and variables set inside the lambda are read right after it returns. The TLS tests use the same
// plain server on purpose: it returns bytes unchanged, which shows exactly what the client put on
// the wire.
class PlainEchoSession : public Session {
public:
    explicit PlainEchoSession(const Socket::Ptr &sock) : Session(sock) {}
    void onRecv(const Buffer::Ptr &buf) override { send(std::string(buf->data(), buf->size())); }
    void onError(const SockException &) override {}
    void onManager() override {}
};

// Binds to a port chosen by the kernel, so callers connect to getPort().
TcpServer::Ptr echoServer() {
    auto server = std::make_shared<TcpServer>(EventPollerPool::Instance().getPoller());
    server->start<PlainEchoSession>(0, "127.0.0.1");
    return server;
}

// Replaces only the receive step; connecting, sending and recording remain those of TestClient.
class ThrowingClient : public TestClient {
public:
    void onRecv(const Buffer::Ptr &) override { throw std::runtime_error("cannot parse"); }
};

TEST(TcpClientTest, AliveFromStartConnectUntilARefusedConnectFails) {
    auto client = std::make_shared<TestClient>();
    // Nothing listens on this port, so the connect is refused rather than timing out.
    int port = testsupport::freePort();
    bool aliveAtOnce = false;
    tcptest::onPoller(client, [&] {
        client->startConnect("127.0.0.1", static_cast<uint16_t>(port), 5);
        // Read on the poller right after the start, so it shows the state while the connect is
        // still pending.
        aliveAtOnce = client->alive();
    });
    EXPECT_TRUE(aliveAtOnce);
    ASSERT_TRUE(waitFor([&] { return client->rec->connectCount() == 1; }));
    EXPECT_EQ(client->rec->connect().getErrCode(), Err_refused) << client->rec->connect().what();
    // Starts with the opposite of the expected value, so the check passes only if the lambda
    // really sets it.
    bool aliveAfter = true;
    tcptest::onPoller(client, [&] { aliveAfter = client->alive(); });
    EXPECT_FALSE(aliveAfter);
    // A failed connect is reported through the connect result alone, not a second time as an
    // error.
    EXPECT_EQ(client->rec->errorCount(), 0u);
    tcptest::release(client);
}

TEST(TcpClientTest, ErrorsOfAReplacedSocketAreDropped) {
    auto server = echoServer();
    auto client = tcptest::connectClient("127.0.0.1", server->getPort(), "one");
    ASSERT_TRUE(waitFor([&] { return client->rec->text() == "one"; }));
    // Keeps the first socket alive after the client has replaced it, so that an error can still be
    // raised on it below.
    Socket::Ptr old = client->getSock();
    tcptest::onPoller(client, [&] { client->startConnect("127.0.0.1", server->getPort(), 5); });
    ASSERT_TRUE(waitFor([&] { return client->rec->connectCount() == 2; }));
    // The index counts from zero: 1 is the result of the second connect.
    EXPECT_FALSE(client->rec->connect(1)) << client->rec->connect(1).what();
    tcptest::onPoller(client, [&] { old->emitErr(SockException(Err_reset, "old connection reset")); });
    EXPECT_EQ(client->rec->errorCount(), 0u);

    // The current socket's error does arrive, once.
    tcptest::onPoller(client, [&] { client->shutdown(SockException(Err_shutdown, "bye")); });
    ASSERT_TRUE(waitFor([&] { return client->rec->errorCount() == 1; }));
    EXPECT_STREQ(client->rec->error().what(), "bye");
    bool alive = true;
    tcptest::onPoller(client, [&] { alive = client->alive(); });
    EXPECT_FALSE(alive);
    // Drops the test's reference to the old socket on the poller instead of on the test thread.
    tcptest::onPoller(client, [&] { old.reset(); });
    tcptest::release(client);
    tcptest::release(server);
}

TEST(TcpClientTest, HousekeepingRunsWhileConnected) {
    auto server = echoServer();
    auto client = tcptest::connectClient("127.0.0.1", server->getPort(), "x");
    // Sending nothing more leaves the periodic call as the only event to wait for, hence the
    // longer limit.
    ASSERT_TRUE(waitFor([&] { return client->managerCalls.load() >= 1; }, std::chrono::seconds(10)));
    bool alive = false;
    tcptest::onPoller(client, [&] { alive = client->alive(); });
    EXPECT_TRUE(alive);
    tcptest::release(client);
    tcptest::release(server);
}

TEST(TcpClientTest, AnExceptionInOnRecvEndsTheConnectionWithItsText) {
    auto server = echoServer();
    auto client = tcptest::connectClient<ThrowingClient>("127.0.0.1", server->getPort(), "ping");
    ASSERT_TRUE(waitFor([&] { return client->rec->errorCount() == 1; }));
    EXPECT_EQ(client->rec->error().getErrCode(), Err_other);
    // The text of the exception becomes the text of the error, unchanged.
    EXPECT_STREQ(client->rec->error().what(), "cannot parse");
    tcptest::release(client);
    tcptest::release(server);
}

TEST(TcpClientTest, IdentifiersNameTheTypeAndCount) {
    auto a = std::make_shared<TestClient>();
    auto b = std::make_shared<ThrowingClient>();
    std::string ida = a->getIdentifier(), idb = b->getIdentifier();
    EXPECT_EQ(ida.rfind("tcptest::TestClient-", 0), 0u) << ida;
    EXPECT_EQ(idb.rfind("(anonymous namespace)::ThrowingClient-", 0), 0u) << idb;
    EXPECT_EQ(a->getIdentifier(), ida);
    // Reads the number after the last dash: "tcptest::TestClient-7" gives 7.
    auto counter = [](const std::string &id) { return std::stol(id.substr(id.rfind('-') + 1)); };
    // The two objects have different types yet consecutive numbers, so the types share one
    // counter.
    EXPECT_EQ(counter(idb), counter(ida) + 1);
}

using SslClient = TcpClientWithSSL<TestClient>;

TEST(TcpClientWithSSLTest, AfterSetDoNotUseSSLDataPassesUnchanged) {
    auto server = echoServer();
    auto client = std::make_shared<SslClient>();
    client->sendOnConnect = "plain text";
    bool overSslBefore = false, overSslAfter = true;
    // A raw pointer, because the callback is stored in the client itself; capturing the shared
    // pointer would keep the client alive forever.
    SslClient *raw = client.get();
    client->onConnected = [&, raw] {
        overSslBefore = raw->overSsl();
        // Switched off as soon as the connection is up. Had the text gone through TLS, the echo
        // server would have returned handshake bytes instead of it.
        raw->setDoNotUseSSL();
        overSslAfter = raw->overSsl();
    };
    tcptest::onPoller(client, [&] { client->startConnect("127.0.0.1", server->getPort(), 5); });
    ASSERT_TRUE(waitFor([&] { return client->rec->text() == "plain text"; })) << client->rec->text();
    EXPECT_TRUE(overSslBefore);
    EXPECT_FALSE(overSslAfter);
    // The ten bytes of "plain text"; the zero below shows that none of it waits in the TLS engine.
    EXPECT_EQ(client->sendResult, 10);
    EXPECT_EQ(client->public_get_sendCache(), 0);
    tcptest::release(client);
    tcptest::release(server);
}

TEST(TcpClientWithSSLTest, SendReturnsThePlainSizeBeforeTheHandshakeAndAGarbledHandshakeFailsAtOnce) {
    // The echo server returns the ClientHello: no TLS server answers so.
    auto server = echoServer();
    auto client = std::make_shared<SslClient>();
    // Starts at -1 to tell a hook that never ran from an empty cache.
    int cached = -1;
    ssize_t sent = 0;
    SslClient *raw = client.get();
    client->onConnected = [&, raw] {
        sent = raw->send(std::string(1000, 'x'));
        // Waits in the engine for the handshake.
        cached = raw->public_get_sendCache();
    };
    tcptest::onPoller(client, [&] { client->startConnect("127.0.0.1", server->getPort(), 5); });
    ASSERT_TRUE(waitFor([&] { return client->rec->errorCount() == 1; }));
    EXPECT_EQ(sent, 1000);
    // The cache counts buffers, not bytes: the single send of 1000 bytes gives 1.
    EXPECT_EQ(cached, 1);
    EXPECT_EQ(client->rec->error().getErrCode(), Err_other);
    // "SSL routines" is part of OpenSSL's own error strings, so the failure comes from the TLS
    // engine and not from the socket.
    EXPECT_NE(std::string(client->rec->error().what()).find("SSL routines"), std::string::npos)
        << client->rec->error().what();
    EXPECT_TRUE(client->rec->text().empty());
    tcptest::release(client);
    tcptest::release(server);
}

} // namespace
