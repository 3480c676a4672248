// Two P2P logics, "app" and "nas", with their real controllers and
// signalling clients: signalling through the relay (tests/peers/
// signal_relay.py), NAT detection against coturn on 127.0.0.1/127.0.0.2,
// and the punch between their sockets on 127.0.0.1.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Poller/EventPollerPool.h"
#include "LoopbackLogic.h"
#include "PollerSync.h"
#include "PythonPeer.h"
#include "StunServer.h"
#include "TestSupport.h"
#include "p2p/logic/P2PLogicManager.h"

using namespace p2sp;
using testsupport::StunServer;

namespace {

// One side: a manager and its logic on one pool poller.
struct Side {
    Side(int side, const std::string &id, const std::string &peer, int relayPort,
         const P2PAccessSettings &access) {
        auto cfg = loopbackLogicConfig(side, id, peer, relayPort, false);
        onPoller(poller, [&] {
            manager = std::make_shared<P2PLogicManager>(poller);
            manager->setAccessConfig(access);
            logic = manager->create(cfg, [this](const P2PLogicEvent &ev) { events->add(ev); });
        });
    }
    ~Side() {
        onPoller(poller, [&] {
            logic.reset();
            manager.reset();
        });
    }
    toolkit::EventPoller::Ptr poller = toolkit::EventPollerPool::Instance().getPoller(false);
    P2PLogicManager::Ptr manager;
    P2PLogic::Ptr logic;
    std::shared_ptr<LogicOutcomes> events = std::make_shared<LogicOutcomes>();
};

P2PAccessSettings accessFor(int stunPort) {
    P2PAccessSettings a;
    a.p2p_stun_url = "127.0.0.1";
    a.p2p_stun_port = stunPort;
    return a;
}

} // namespace

TEST(P2PLogicLoopback, AppPunchesToNasAndReportsOnce) {
    StunServer stun(StunServer::Kind::Coturn, {"127.0.0.1", "127.0.0.2"}, 0);
    testsupport::PythonPeer relay("signal_relay.py", {"--port", "0"}, "python3-websockets");
    auto access = accessFor(stun.port());
    Side nas(P2P_CLIENT_NAS, "nas-1", "app-1", relay.port("relay"), access);
    Side app(P2P_CLIENT_APP, "app-1", "nas-1", relay.port("relay"), access);
    ASSERT_TRUE(app.logic && nas.logic);
    // Both registered before the attempt starts.
    ASSERT_TRUE(testsupport::waitFor([&] {
        return relay.control("count app-1") == "count 1" && relay.control("count nas-1") == "count 1";
    }));

    ASSERT_TRUE(app.logic->connect("nas-1"));
    ASSERT_TRUE(testsupport::waitFor([&] { return app.events->size() > 0; }, std::chrono::seconds(15)));
    auto ev = app.events->at(0);
    EXPECT_EQ(ev.type, 1) << ev.message;
    EXPECT_EQ(ev.message, "Hole punching succeed.");
    EXPECT_EQ(ev.local_id, "app-1");
    EXPECT_EQ(ev.remote_id, "nas-1");
    EXPECT_FALSE(ev.ipv6);
    EXPECT_EQ(ev.local_nat.nat_type, NAT_NONE);
    EXPECT_EQ(ev.remote_nat.nat_type, NAT_NONE);
    EXPECT_GT(ev.hole_time, 0);
    EXPECT_LT(ev.hole_time, 5000);
    EXPECT_EQ(ev.stun_status, "1");
    EXPECT_EQ(ev.ipv4_hole_result, "1");
    EXPECT_EQ(ev.ipv4_nat, "2:2");
    EXPECT_EQ(ev.signal_status, "1");
    // No second event for the attempt (the deadline is 12 s; the result task
    // is gone, so a short wait shows nothing new), and none on the responder.
    EXPECT_FALSE(testsupport::waitFor([&] { return app.events->size() > 1 || nas.events->size() > 0; },
                                      std::chrono::milliseconds(1500)));
}

TEST(P2PLogicLoopback, SignallingDownReportsAtTheDeadline) {
    auto access = accessFor(testsupport::freePort(true));
    access.p2p_hole_punch_total_interval = 1500;
    Side app(P2P_CLIENT_APP, "app-1", "nas-1", testsupport::freePort(), access);
    ASSERT_TRUE(app.logic->connect("nas-1"));
    ASSERT_TRUE(testsupport::waitFor([&] { return app.events->size() > 0; }));
    auto ev = app.events->at(0);
    EXPECT_EQ(ev.type, 4);
    // Whether the connect failure comes before or after the session exists.
    EXPECT_TRUE(ev.message == "signaling disconnect." ||
                ev.message.rfind("Signaling connect failed, reason:", 0) == 0)
        << ev.message;
    EXPECT_EQ(ev.signal_status, "2");
    EXPECT_EQ(app.events->size(), 1u);
}
