// Two real P2P logics across the NAT matrix, one NAT pair for each row of
// the punching strategy: each logic runs on a poller whose thread lives in
// its host's namespace, detects its NAT against coturn, and exchanges the
// signalling messages in their JSON form over an in-process wire (the
// signalling service itself is tested elsewhere). The app's one attempt
// ends in one event: punched for every pair but symmetric x symmetric,
// which times out; a restricted cone typed full cone (its filter already
// admits the STUN server's second address) punches too, on either side. As
// in the field, the NAS is up and has typed its NAT before the app asks: a responder answers with what its
// spare controller has detected so far.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoopbackLogic.h"
#include "NatMatrix.h"
#include "StunServer.h"
#include "TestSupport.h"
#include "p2p/logic/P2PLogicManager.h"
#include "p2p/signaling/SignalingMessage.h"

#include <json/reader.h>

using namespace p2sp;
using testsupport::NatMatrix;
using testsupport::StunServer;

namespace {

constexpr int kCoturnPort = 5478;

class WireSignaling;

// Carries each message to the end registered under its remote id, on that
// end's poller.
struct Wire {
    std::mutex m;
    std::map<std::string, std::pair<std::weak_ptr<WireSignaling>, toolkit::EventPoller::Ptr>> ends;
    void deliver(const std::string &to, const std::string &text);
};

class WireSignaling : public P2PLogicSignaling, public std::enable_shared_from_this<WireSignaling> {
public:
    WireSignaling(std::shared_ptr<Wire> wire, toolkit::EventPoller::Ptr poller)
        : m_wire(std::move(wire)), m_poller(std::move(poller)) {}
    bool init(const P2PLogicConfig &config, bool, std::weak_ptr<P2PSignalingNotify> notify) override {
        m_config = config;
        m_notify = std::move(notify);
        std::lock_guard<std::mutex> lk(m_wire->m);
        m_wire->ends[config.local_id] = {weak_from_this(), m_poller};
        return true;
    }
    bool start() override { return true; }
    void sendSignaling(const P2PSignalingInfo &info) override {
        // The gateway carries the key; the wire stands in for it.
        m_wire->deliver(info.remote_id, writeCompact(buildSignalingData(info, m_config.enable_ipv6, true)));
    }
    void report(const ReportData &) override {}
    bool isConnected() override { return true; }
    P2PGatewayTransport::Ptr gatewayTransport() override { return nullptr; }
    void destroy() override {}

    void receive(const std::string &text) {
        Json::Value data;
        Json::Reader reader;
        P2PSignalingInfo info;
        std::string why;
        auto notify = m_notify.lock();
        if (!notify || !reader.parse(text, data) || !parseSignaling(data, info, why)) {
            ADD_FAILURE() << "signalling message not read: " << why << " " << text;
            return;
        }
        P2PSignalingClient::deliver(info, *notify);
    }

private:
    std::shared_ptr<Wire> m_wire;
    toolkit::EventPoller::Ptr m_poller;
    P2PLogicConfig m_config;
    std::weak_ptr<P2PSignalingNotify> m_notify;
};

void Wire::deliver(const std::string &to, const std::string &text) {
    std::lock_guard<std::mutex> lk(m);
    auto it = ends.find(to);
    if (it == ends.end()) {
        return;
    }
    auto weak = it->second.first;
    it->second.second->async([weak, text] {
        if (auto end = weak.lock()) {
            end->receive(text);
        }
    });
}

// One logic on a poller of its own whose thread entered the host's
// namespace.
struct End {
    End(NatMatrix &matrix, NatMatrix::Host host, int side, const std::string &id, const std::string &peer,
        const std::string &ip, const std::shared_ptr<Wire> &wire, const P2PAccessSettings &access) {
        poller = std::make_shared<toolkit::EventPoller>("logic " + id);
        poller->runLoop(false, false);
        poller->sync([&] {
            if (!matrix.enterThread(host)) {
                return;
            }
            auto config = loopbackLogicConfig(side, id, peer, 0, false);
            config.ipv4_address = ip;
            config.signaling_protocol = P2P_SIGNALING_GATEWAY;
            P2PLogicHooks hooks;
            // The real controllers, remembered so that the test can ask
            // whether the spare one has finished its NAT detection.
            auto real = P2PLogicController::controllerFactory();
            auto made = controllers;
            hooks.controllerFactory = [real, made](const toolkit::EventPoller::Ptr &p) {
                auto ctl = real(p);
                made->push_back(ctl);
                return ctl;
            };
            hooks.signalingFactory = [wire](const toolkit::EventPoller::Ptr &p) {
                return std::make_shared<WireSignaling>(wire, p);
            };
            manager = std::make_shared<P2PLogicManager>(poller);
            manager->setHooks(hooks);
            manager->setAccessConfig(access);
            auto out = outcomes;
            logic = manager->create(config, [out](const P2PLogicEvent &ev) { out->add(ev); });
        });
    }
    // Some controller of this end has finished its NAT detection (before any
    // session, that is the spare one).
    bool natDetected() {
        bool done = false;
        poller->sync([&] {
            for (auto &weak : *controllers) {
                auto ctl = weak.lock();
                done = done || (ctl && ctl->isNatTraversalCompleted());
            }
        });
        return done;
    }
    ~End() {
        poller->sync([&] {
            logic.reset();
            manager.reset();
        });
    }
    toolkit::EventPoller::Ptr poller;
    P2PLogicManager::Ptr manager;
    P2PLogic::Ptr logic;
    std::shared_ptr<LogicOutcomes> outcomes = std::make_shared<LogicOutcomes>();
    // Touched on the poller only.
    std::shared_ptr<std::vector<std::weak_ptr<P2PLogicController>>> controllers =
        std::make_shared<std::vector<std::weak_ptr<P2PLogicController>>>();
};

using K = NatMatrix::NatKind;

struct Case {
    const char *name;
    K app, nas;
    int appType, nasType; // as detected
    bool punchable;
    // A restricted cone on that side whose filter admits the STUN server's
    // second address before detection: typed full cone.
    bool appMisread = false, nasMisread = false;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// One pair per strategy row (local = app, remote = nas).
const Case kCases[] = {
    {"full_x_full", K::FullCone, K::FullCone, 3, 3, true},       // both send, high TTL
    {"port_x_full", K::PortRestricted, K::FullCone, 5, 3, true}, // both send, high TTL
    {"misread_x_port", K::Restricted, K::PortRestricted, 3, 5, true, true, false},
    {"port_x_misread", K::PortRestricted, K::Restricted, 5, 3, true, false, true},
    {"restricted_x_port", K::Restricted, K::PortRestricted, 4, 5, true}, // both low TTL
    {"restricted_x_sym", K::Restricted, K::Symmetric, 4, 6, true},       // own low, peer high
    {"sym_x_restricted", K::Symmetric, K::Restricted, 6, 4, true},       // peer low
    {"sym_x_port", K::Symmetric, K::PortRestricted, 6, 5, true},         // own scan, peer sweep
    {"port_x_sym", K::PortRestricted, K::Symmetric, 5, 6, true},         // peer scan
    {"sym_x_sym", K::Symmetric, K::Symmetric, 6, 6, false},              // times out
};

class LogicMatrix : public ::testing::TestWithParam<Case> {};

TEST_P(LogicMatrix, OneAttemptOneEvent) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the NAT matrix is built from network namespaces";
    }
    ASSERT_TRUE(testsupport::haveTool("turnserver", "coturn"));
    const Case c = GetParam();
    NatMatrix matrix;
    ASSERT_TRUE(matrix.ok());
    ASSERT_TRUE(matrix.setDistance(true));
    ASSERT_TRUE(matrix.setNat(NatMatrix::Host::NatA, c.app));
    ASSERT_TRUE(matrix.setNat(NatMatrix::Host::NatB, c.nas));
    if (c.appMisread) {
        ASSERT_TRUE(matrix.admitFrom(NatMatrix::Host::NatA, NatMatrix::kStunIp2));
    }
    if (c.nasMisread) {
        ASSERT_TRUE(matrix.admitFrom(NatMatrix::Host::NatB, NatMatrix::kStunIp2));
    }
    StunServer coturn(StunServer::Kind::Coturn, {NatMatrix::kStunIp1, NatMatrix::kStunIp2}, kCoturnPort,
                      matrix.ns(NatMatrix::Host::Stun));
    P2PAccessSettings access;
    access.p2p_stun_url = NatMatrix::kStunIp1;
    access.p2p_stun_port = kCoturnPort;

    auto wire = std::make_shared<Wire>();
    End nas(matrix, NatMatrix::Host::Nas, P2P_CLIENT_NAS, "nas-1", "app-1", NatMatrix::kNasIp, wire, access);
    End app(matrix, NatMatrix::Host::App, P2P_CLIENT_APP, "app-1", "nas-1", NatMatrix::kAppIp, wire, access);
    ASSERT_TRUE(app.logic && nas.logic);
    // Otherwise the nas answers "connect-peer" before its detection ends
    // (a port-restricted NAT takes longest) with no NAT info, and the
    // app's strategy has nothing to punch.
    ASSERT_TRUE(testsupport::waitFor([&] { return nas.natDetected(); }, std::chrono::seconds(10)));

    ASSERT_TRUE(app.logic->connect("nas-1"));
    ASSERT_TRUE(testsupport::waitFor([&] { return app.outcomes->size() > 0; }, std::chrono::seconds(20)));
    auto ev = app.outcomes->at(0);
    if (c.punchable) {
        EXPECT_EQ(ev.type, 1) << ev.message;
        EXPECT_EQ(ev.message, "Hole punching succeed.");
        EXPECT_EQ(ev.local_nat.nat_type, c.appType);
        EXPECT_EQ(ev.remote_nat.nat_type, c.nasType);
        EXPECT_EQ(ev.ipv4_hole_result, "1");
        EXPECT_GT(ev.hole_time, 0);
        EXPECT_LT(ev.hole_time, 5000);
    } else {
        EXPECT_EQ(ev.type, 2);
        EXPECT_EQ(ev.message, "p2p hole punch timeout.");
        EXPECT_EQ(ev.ipv4_nat, "6:6");
    }
    EXPECT_EQ(nas.outcomes->size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LogicMatrix, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
