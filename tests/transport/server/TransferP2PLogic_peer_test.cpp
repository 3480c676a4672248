// The whole P2P link on loopback: the transfer service runs the real P2P
// logic of side "nas" in front of nginx, an "app" logic punches to it
// through the signalling relay (tests/peers/signal_relay.py) with NAT
// detection against coturn, and the app's QUIC link proves its key and
// fetches a file over one stream.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackLogic.h"
#include "LinkTestKit.h"
#include "LogCapture.h"
#include "NginxServer.h"
#include "Poller/EventPollerPool.h"
#include "PythonPeer.h"
#include "StunServer.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "p2p/logic/P2PLogicManager.h"
#include "transport/client/ZVTransportClient.h"
#include "transport/server/TransferP2PLogicAdapter.h"
#include "transport/server/TransferServiceImpl.h"

using namespace std::chrono_literals;
using testsupport::StunServer;
using testsupport::waitFor;

// Both ends run in one process: the NAS side inside the TransferServiceImpl singleton, the app
// side in a P2PLogicManager on a poller of its own. Control moves in stages, each waited for
// before the next: both ids register at the relay, the app punches, its connection is taken from
// the logic and driven as a QUIC client, and the key is accepted. The same file is then fetched
// twice, once before and once after the P2P sessions expire, which shows that the link does not
// depend on them.
TEST(TransferP2PLogic, AppFetchesFromNginxOverThePunchedQuicLink) {
    ASSERT_TRUE(testsupport::NginxServer::available()) << "install nginx";
    testsupport::NginxServer nginx;
    const std::string file = testsupport::randomBytes(1u << 20, 27);
    nginx.addFile("big.bin", file);
    StunServer stun(StunServer::Kind::Coturn, {"127.0.0.1", "127.0.0.2"}, 0);
    testsupport::PythonPeer relay("signal_relay.py", {"--port", "0"}, "python3-websockets");
    testsupport::TestCA ca;
    auto cert = ca.issue("127.0.0.1", {}, {"127.0.0.1"});
    p2sp::P2PAccessSettings access;
    access.p2p_stun_url = "127.0.0.1";
    access.p2p_stun_port = stun.port();
    // The sessions expire during the test: the link must outlive them.
    access.p2p_session_expiry_time = 2000;
    testsupport::LogCapture logs;

    auto *service = ZVN::TransferServiceImpl::Instance();
    service->init(loopbackLogicConfig(p2sp::P2P_CLIENT_NAS, "nas-1", "app-1", relay.port("relay"), true));
    service->setAuthKeyCB(ZVN::TransferServiceImpl::keyCheck("the-key"));
    // nginx's port goes in as the HTTP port. The HTTPS port is 0, so the service falls back to its
    // default; the test makes plain HTTP requests and never uses it.
    ASSERT_TRUE(service->start("127.0.0.1", static_cast<uint16_t>(nginx.port()), 0, cert.key, cert.cert,
                               ZVN::transferP2PLogicManager({}, access)));

    auto poller = toolkit::EventPollerPool::Instance().getPoller(false);
    auto outcomes = std::make_shared<LogicOutcomes>();
    p2sp::P2PLogicManager::Ptr manager;
    p2sp::P2PLogic::Ptr app;
    // sync returns after the lambda has run on the poller, so the captured locals are still alive
    // and manager and app are set when the test thread reads them.
    poller->sync([&] {
        manager = std::make_shared<p2sp::P2PLogicManager>(poller);
        p2sp::P2PLogicHooks hooks;
        // The connection made here is what getConnection hands back later, which is why the cast
        // to ZVTransportClient can succeed.
        hooks.clientConnectionFactory = [](const std::shared_ptr<toolkit::Socket> &socket,
                                           const std::string &peerKey) {
            return ZVN::createClientConnection(socket, peerKey);
        };
        manager->setHooks(hooks);
        manager->setAccessConfig(access);
        app = manager->create(
            loopbackLogicConfig(p2sp::P2P_CLIENT_APP, "app-1", "nas-1", relay.port("relay"), true),
            [outcomes](const p2sp::P2PLogicEvent &ev) { outcomes->add(ev); });
    });
    ASSERT_TRUE(app);
    // Both ids must be known to the relay before connect is called, or the app's request could
    // come before nas-1 is there to answer it.
    ASSERT_TRUE(waitFor([&] {
        return relay.control("count app-1") == "count 1" && relay.control("count nas-1") == "count 1";
    }));

    ASSERT_TRUE(app->connect("nas-1"));
    ASSERT_TRUE(waitFor([&] { return outcomes->size() > 0; }, 15s));
    auto ev = outcomes->at(0);
    ASSERT_EQ(ev.type, 1) << ev.message;

    // The punched path carries the app's QUIC link: key check, then a request.
    auto client = std::dynamic_pointer_cast<ZVN::ZVTransportClient>(app->getConnection("nas-1"));
    ASSERT_TRUE(client);
    auto events = std::make_shared<quictest::LinkEvents>();
    poller->sync([&] { client->setCertFile(cert.cert); });
    ASSERT_TRUE(client->init(events));
    ASSERT_TRUE(client->connect("the-key"));
    ASSERT_TRUE(waitFor([&] { return events->auth == 1; }, 15s));
    EXPECT_TRUE(waitFor([&] { return service->linkCount() == 1; }));
    // "Connection: close" makes nginx end the connection after the body, so the closed flag also
    // means that the whole answer is in. With keep-alive the wait below would run into its limit.
    auto request = std::make_shared<quictest::Request>(
        "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    client->createStream(request);
    ASSERT_TRUE(waitFor([&] { return request->closed.load(); }, 20s));
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(request->answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(quictest::sha256(request->body()), quictest::sha256(file));

    // Both sessions expire (their controllers go); the link carries on.
    ASSERT_TRUE(waitFor([&] { return logs.count("info", "p2p session expired") >= 2; }));
    auto again = std::make_shared<quictest::Request>(
        "GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    client->createStream(again);
    ASSERT_TRUE(waitFor([&] { return again->closed.load(); }, 20s));
    EXPECT_EQ(quictest::sha256(again->body()), quictest::sha256(file));

    client->close();
    waitFor([&] { return client->getStatus() == ZVN::ZVTransportClient::kClosed; });
    // The objects are released on the poller they work on: first the connection, then the logic it
    // came from, then the manager that created the logic.
    poller->sync([&] {
        client.reset();
        app.reset();
        manager.reset();
    });
}
