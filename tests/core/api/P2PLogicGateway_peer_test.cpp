// Two P2P logics, "app" and "nas", signalling through the gateway double
// (tests/peers/gateway_peer.py): the access configuration arrives through
// the gateway and names coturn on 127.0.0.1, the nas's session key travels
// in the sealed frames, and the app punches to the nas with sealed
// datagrams.
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "GatewayFixture.h"
#include "GatewayPeer.h"
#include "LogCapture.h"
#include "Poller/EventPollerPool.h"
#include "StunServer.h"
#include "TestSupport.h"
#include "api/P2PSignaling.h"
#include "p2p/logic/P2PLogicManager.h"

using namespace gatewaytest;
using testsupport::StunServer;
using testsupport::waitFor;

namespace {

using Outcomes = Results<p2sp::P2PLogicEvent>;

// A logic and its manager on one pool poller, signalling over the double.
struct Side {
    toolkit::EventPoller::Ptr poller = toolkit::EventPollerPool::Instance().getPoller(false);
    p2sp::P2PLogicManager::Ptr manager;
    p2sp::P2PLogic::Ptr logic;
    std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();

    Side(Peer &peer, int side, const std::string &localId) {
        auto config = logicConfig(peer, side, localId);
        config.ipv4_address = "127.0.0.1";
        config.enable_ipv6 = false;
        config.enable_xquic = false;
        auto out = outcomes;
        poller->sync([&] {
            manager = std::make_shared<p2sp::P2PLogicManager>(poller);
            manager->setHooks(p2sp::P2PSignaling::logicHooks());
            logic = manager->create(config, [out](const p2sp::P2PLogicEvent &ev) { out->add(ev); });
        });
    }
    ~Side() {
        poller->sync([&] {
            logic.reset();
            manager.reset();
        });
    }
};

} // namespace

TEST(P2PLogicGateway, AppPunchesToNasWithTheKeyFromTheSealedFrames) {
    StunServer stun(StunServer::Kind::Coturn, {"127.0.0.1", "127.0.0.2"}, 0);
    Peer peer{Gateway::get().tls.get(), true};
    peer.cmd("reset");
    peer.set("config", R"({"code":0,"server_time":)" + std::to_string(time(nullptr)) +
                           R"(,"data":{"p2p_config":{"p2p_sdk_config":{},)"
                           R"("p2p_hole_punch_config":{"p2p_stun_url":"127.0.0.1","p2p_stun_port":)" +
                           std::to_string(stun.port()) + "}}}}");
    testsupport::LogCapture logs;
    Side nas(peer, p2sp::P2P_CLIENT_NAS, "nas-0001");
    ASSERT_TRUE(nas.logic);
    ASSERT_TRUE(waitFor([&] { return peer.of("ws").size() == 1; }, kWait));
    Side app(peer, p2sp::P2P_CLIENT_APP, "ZV-app-1");
    ASSERT_TRUE(app.logic);
    // The access configuration comes from the gateway; the attempt starts
    // once the app has it.
    ASSERT_TRUE(waitFor([&] { return logs.contains("info", "Parse stun url(127.0.0.1)"); }, kWait));
    ASSERT_TRUE(app.logic->connect("nas-0001"));
    ASSERT_TRUE(app.outcomes->wait());
    auto ev = app.outcomes->at(0);
    EXPECT_EQ(ev.type, 1) << ev.message;
    EXPECT_EQ(ev.remote_id, "nas-0001");
    EXPECT_EQ(ev.local_nat.nat_type, p2sp::NAT_NONE);
    EXPECT_EQ(ev.signal_status, "1");
    // Both punchers sealed their datagrams with the nas's key.
    EXPECT_GE(logs.count("info", "set aes key, 32"), 2u);
    EXPECT_FALSE(nas.outcomes->wait(1, std::chrono::milliseconds(0)));
    peer.expectClean();
}
