// Recorded stand-ins for the P2P logic's controllers and signalling client,
// and a fixture that runs one logic on a fake timeline: posted tasks, the
// tick, the result deadline and the session expiry all move only when the
// test advances the clock, on the test's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "FakeTimeline.h"
#include "Poller/EventPollerPool.h"
#include "p2p/logic/P2PLogicImpl.h"
#include "p2p/logic/P2PLogicManager.h"

namespace logictest {

using namespace p2sp;

// Every call of the logic on one controller, as short texts.
class MockController : public P2PLogicController {
public:
    explicit MockController(int id) : id(id) {}

    void setAESKey(const std::string &key) override {
        aes_key = key;
        add("setAESKey");
    }
    void setNetworkAddress(const std::string &ipv4, const std::string &ipv6) override {
        add("setNetworkAddress " + ipv4 + " " + ipv6);
    }
    void setAccessConfig(const P2PAccessSettings &config) override {
        access = config;
        add("setAccessConfig");
    }
    bool init(const P2PLogicConfig &, std::weak_ptr<P2PControllerNotify> n) override {
        notify = n;
        add("init");
        return true;
    }
    bool reInit() override {
        add("reInit");
        return true;
    }
    void destroy() override { add("destroy"); }
    void setStunAddress(const std::string &h4, uint16_t p4, const std::string &h6, uint16_t p6) override {
        add("setStunAddress " + h4 + ":" + std::to_string(p4) + " " + h6 + ":" + std::to_string(p6));
    }
    bool startNatTraversal() override {
        add("startNatTraversal");
        return true;
    }
    // Answers with the flag the test set. The logic holds back "connect-peer" until this turns
    // true.
    bool isNatTraversalCompleted() override { return nat_completed; }
    // Counted apart from calls, because tests compare calls with exact lists and an entry here
    // would upset them.
    void update() override { ++updates; }
    bool startHolePunching(const std::string &remoteId, const std::string &sessionId) override {
        add("startHolePunching " + remoteId + " " + sessionId);
        return true;
    }
    bool onHolePunching(const std::string &remoteId, const std::string &sessionId,
                        const P2PSignalingInfo &) override {
        add("onHolePunching " + remoteId + " " + sessionId);
        return true;
    }
    bool onRemoteHolePunchInfo(const std::string &remoteId, const P2PNatInfo &v4,
                               const P2PNatInfo &) override {
        add("onRemoteHolePunchInfo " + remoteId + " " + std::to_string(v4.nat_type));
        return true;
    }
    // Reports failure, yet the expected strategies still show a request or the flag after
    // "direct4".
    bool startDirectConnect(const std::string &, bool ipv6) override {
        add(ipv6 ? "direct6" : "direct4");
        return false;
    }
    void sendHolePunchRequest(const std::string &, unsigned ttl, bool lm, bool rm) override {
        // The two bools print as digits, local multiport first: TTL 4 with only local multiport
        // gives "req 4 10".
        add("req " + std::to_string(ttl) + " " + std::to_string(lm) + std::to_string(rm));
    }
    void setRemoteHolePunchingFlag(const std::string &) override {
        // One flag for the whole controller, whatever the remote id. Once set, a later data
        // response from the peer is answered with a punch; a test may also set the field directly
        // to skip the strategy.
        remote_flag = true;
        add("flag");
    }
    bool getRemoteHolePunchingFlag(const std::string &) override { return remote_flag; }
    bool getLocalHolePunchInfo(const std::string &remoteId, P2PHolePunchInfo &v4,
                               P2PHolePunchInfo &v6) override {
        v4 = info4;
        v6 = info6;
        // Must follow the two copies, which would otherwise overwrite the id with the one in info4
        // and info6. Tests therefore need to fill in only the NAT details.
        v4.remote_id = v6.remote_id = remoteId;
        return true;
    }
    std::shared_ptr<toolkit::Session> getSession(const std::string &) override { return session; }
    void getStatus(P2PControllerStatus &out) override { out = status; }

    void add(const std::string &call) { calls.push_back(call); }
    // The calls of the punching strategy since the last clear.
    std::vector<std::string> strategyCalls() const {
        std::vector<std::string> out;
        for (auto &c : calls) {
            // rfind with position 0 matches only at the start of the text, so "direct4" and "req
            // 64 00" pass, while "reInit" and "setAESKey" stay out.
            if (c.rfind("direct", 0) == 0 || c.rfind("req", 0) == 0 || c == "flag") {
                out.push_back(c);
            }
        }
        return out;
    }

    // Index in Rig::controllers, since the factory passes the list's size before appending.
    int id;
    std::vector<std::string> calls;
    std::weak_ptr<P2PControllerNotify> notify;
    std::string aes_key;
    P2PAccessSettings access;
    bool nat_completed = false;
    bool remote_flag = false;
    int updates = 0;
    P2PHolePunchInfo info4, info6;
    std::shared_ptr<toolkit::Session> session;
    P2PControllerStatus status;
};

// Keeps what the logic sends and reports. Nothing comes back through it: tests call the logic's
// message handlers themselves, usually with a message from Rig::fromPeer.
class MockSignaling : public P2PLogicSignaling {
public:
    bool init(const P2PLogicConfig &, bool, std::weak_ptr<P2PSignalingNotify> n) override {
        notify = n;
        return true;
    }
    bool start() override {
        ++starts;
        return true;
    }
    void sendSignaling(const P2PSignalingInfo &info) override { sent.push_back(info); }
    void report(const ReportData &data) override { reports.push_back(data); }
    // Tests flip this in mid-run; false at the result deadline turns the outcome into "signaling
    // disconnect."
    bool isConnected() override { return connected; }
    P2PGatewayTransport::Ptr gatewayTransport() override { return nullptr; }
    void destroy() override { ++destroys; }

    // Sent messages of one type.
    std::vector<P2PSignalingInfo> ofType(const std::string &type) const {
        std::vector<P2PSignalingInfo> out;
        for (auto &m : sent) {
            if (m.type == type) {
                out.push_back(m);
            }
        }
        return out;
    }

    std::weak_ptr<P2PSignalingNotify> notify;
    std::vector<P2PSignalingInfo> sent;
    std::vector<ReportData> reports;
    bool connected = true;
    int starts = 0;
    int destroys = 0;
};

// A logic whose STUN resolution is counted rather than run.
class CountingLogic : public P2PLogicImpl {
public:
    using P2PLogicImpl::P2PLogicImpl;
    // Stores a fixed IPv4 result at once, so no name lookup runs. Host "stun.test" with port 3478
    // is recorded as "stun.test:3478", and later sessions receive the stored address with that
    // same port and an empty IPv6 host with port 0.
    void resolveStun(const std::string &host, uint16_t port) override {
        resolutions.push_back(host + ":" + std::to_string(port));
        storeStunAddress("192.0.2.7", port, "", 0);
    }
    std::vector<std::string> resolutions;
};

// Owns the timeline and every stand-in the logic makes.
struct Rig {
    // The factories capture this, so a Rig must stay where it was built and outlive its logic;
    // declare it first in a test.
    Rig() {
        auto tl = timeline;
        hooks.timeSource = timeline;
        hooks.controllerFactory = [this](const toolkit::EventPoller::Ptr &) {
            auto c = std::make_shared<MockController>(static_cast<int>(controllers.size()));
            // Read once, at creation. Changing the Rig's flag later affects only controllers made
            // afterwards; an existing one needs its own field set.
            c->nat_completed = nat_completed;
            c->info4.local_nat.nat_type = NAT_FULL_CONE;
            c->info4.remote_nat.nat_type = NAT_FULL_CONE;
            // With the local IPv6 side blocked, no IPv6 punch is tried unless a test changes the
            // type.
            c->info6.local_nat.nat_type = NAT_UDP_BLOCKING;
            controllers.push_back(c);
            return c;
        };
        hooks.signalingFactory = [this](const toolkit::EventPoller::Ptr &) {
            auto s = std::make_shared<MockSignaling>();
            s->connected = signaling_connected;
            signalings.push_back(s);
            return s;
        };
        config.local_id = "app-1";
        config.remote_id = "nas-1";
        config.proxy_host = "127.0.0.1";
        config.proxy_port = 5000;
        config.enable_ipv6 = false;
        access.p2p_stun_url = "stun.test";
        access.p2p_stun_port = 3478;
    }

    // A logic of the given side, with the access configuration known or not.
    std::shared_ptr<CountingLogic> make(int side = P2P_CLIENT_APP, bool accessKnown = true) {
        auto logic = std::make_shared<CountingLogic>(toolkit::EventPollerPool::Instance().getPoller());
        // Has to come before init, which already asks the factories for the spare controller.
        logic->setHooks(hooks);
        if (accessKnown) {
            logic->setAccessConfig(access);
        }
        // Only the side changes: a NAS logic made here still has the local id "app-1" and the peer
        // "nas-1".
        config.client_type = side;
        logic->init(config, [this](const P2PLogicEvent &ev) { events.push_back(ev); });
        return logic;
    }

    // Moving the clock by nothing is enough for posted tasks, such as the one connect leaves.
    void run() { timeline->advance(0); }
    void advance(uint64_t ms) { timeline->advance(ms); }
    // Needs a logic made first. After a network change this is the replacement client, and the old
    // one stays in signalings.
    MockSignaling &sig() { return *signalings.back(); }
    // The controller that the newest session took (the spare made before it).
    std::shared_ptr<MockController> sessionController() { return controllers[controllers.size() - 2]; }

    // connect, then the first tick that sends "connect-peer"; returns the
    // session's controller.
    std::shared_ptr<MockController> connectAndSend(const std::shared_ptr<CountingLogic> &logic) {
        logic->connect(config.remote_id);
        // connect only posts, so the session and its controller do not exist before this.
        run();
        auto c = sessionController();
        c->nat_completed = true;
        advance(P2PLogicImpl::kTickMs);
        return c;
    }

    // A message from the peer as the signalling client delivers it.
    P2PSignalingInfo fromPeer(const std::string &type, const std::string &sessionId) const {
        P2PSignalingInfo m;
        m.type = type;
        // Both ids are from the receiver's view, so the peer is remote_id even though it sent the
        // message.
        m.local_id = config.local_id;
        m.remote_id = config.remote_id;
        m.session_id = sessionId;
        m.enable_ipv4 = true;
        return m;
    }

    std::shared_ptr<FakeTimeline> timeline = std::make_shared<FakeTimeline>();
    P2PLogicHooks hooks;
    P2PLogicConfig config;
    // Adjust this and config before make, which hands them to the logic.
    P2PAccessSettings access;
    bool nat_completed = false;
    bool signaling_connected = true;
    // Shared ownership keeps every controller open to inspection after the logic has dropped it.
    std::vector<std::shared_ptr<MockController>> controllers;
    std::vector<std::shared_ptr<MockSignaling>> signalings;
    std::vector<P2PLogicEvent> events;
};

} // namespace logictest
