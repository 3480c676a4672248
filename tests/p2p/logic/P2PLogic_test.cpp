// The P2P logic over recorded controllers and signalling on a fake timeline:
// the punching strategy for every pair of NAT types, the peer's handling of
// the strategy's messages, one outcome event per initiator attempt, the
// session-id rule, and the logic manager's life cycle.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "P2PLogicFixture.h"
#include "p2p/UUIDv4.h"

using namespace p2sp;
using namespace logictest;

namespace {

// One sent data message as "type ttl local-multiport remote-multiport".
std::string brief(const P2PSignalingInfo &m) {
    return m.type + " " + std::to_string(m.ipv4_config.ttl) + " " +
           std::to_string(m.ipv4_config.enable_local_multiport) +
           std::to_string(m.ipv4_config.enable_remote_multiport);
}

// The strategy's calls and messages for local type L and remote type R.
std::vector<std::string> strategyFor(int L, int R) {
    Rig rig;
    auto logic = rig.make();
    auto ctl = rig.connectAndSend(logic);
    auto sid = logic->sessionId(rig.config.remote_id);
    ctl->info4.local_nat.nat_type = L;
    ctl->info4.remote_nat.nat_type = R;
    ctl->calls.clear();
    rig.sig().sent.clear();
    logic->onConnectPeerResponse(rig.fromPeer("connect-response", sid));
    rig.run();
    auto out = ctl->strategyCalls();
    for (auto &m : rig.sig().sent) {
        EXPECT_FALSE(m.enable_ipv6);
        EXPECT_EQ(m.session_id, sid);
        out.push_back(brief(m));
    }
    return out;
}

} // namespace

// Rows: local NAT type 0 to 6; columns: remote type 0 to 6.
TEST(P2PLogicStrategy, EveryPairOfNatTypes) {
    const char *grid[7] = {
        "G-AAGGG", // L 0
        "-------", // L 1: UDP blocked, nothing at all
        "A-AAAAA", // L 2
        "A-AAAAA", // L 3
        "G-AACCD", // L 4
        "G-AACCG", // L 5
        "G-AACFG", // L 6
    };
    using V = std::vector<std::string>;
    auto expected = [](char row) -> V {
        switch (row) {
        case 'A':
            // Either side open or full cone: both send at high TTL, so a
            // restricted cone typed as full cone still opens its filter.
            return {"direct4", "req 64 00", "send-data-to-peer 64 00"};
        case 'C':
            return {"direct4", "flag", "send-data-to-peer 4 00"};
        case 'D':
            return {"direct4", "req 4 00", "send-data-to-peer 64 00"};
        case 'F':
            return {"direct4", "req 4 10", "send-data-to-multiple-peer 64 01"};
        case 'G':
            return {"direct4", "flag", "send-data-to-multiple-peer 4 10"};
        default:
            return {};
        }
    };
    for (int L = 0; L <= 6; ++L) {
        for (int R = 0; R <= 6; ++R) {
            EXPECT_EQ(strategyFor(L, R), expected(grid[L][R])) << "L " << L << " R " << R;
        }
    }
}

// IPv6 is tried directly, and only when both IPv6 NAT types are usable.
TEST(P2PLogicStrategy, Ipv6DirectConnectNeedsBothSides) {
    struct Case {
        int local, remote;
        bool direct;
    };
    for (auto c :
         std::vector<Case>{{2, 3, true}, {6, 6, true}, {1, 3, false}, {3, 1, false}, {0, 2, false}}) {
        Rig rig;
        auto logic = rig.make();
        auto ctl = rig.connectAndSend(logic);
        ctl->info4.local_nat.nat_type = NAT_UDP_BLOCKING; // no IPv4 strategy
        ctl->info6.local_nat.nat_type = c.local;
        ctl->info6.remote_nat.nat_type = c.remote;
        ctl->calls.clear();
        auto m = rig.fromPeer("connect-response", logic->sessionId("nas-1"));
        m.enable_ipv6 = true;
        logic->onConnectPeerResponse(m);
        auto calls = ctl->strategyCalls();
        EXPECT_EQ(calls == std::vector<std::string>{"direct6"}, c.direct) << c.local << ":" << c.remote;
        if (!c.direct) {
            EXPECT_TRUE(calls.empty());
        }
    }
}

// The initiator's first tick after detection: one "connect-peer" with the
// proxy address and the local NAT info; a 0.0.0.0 local address becomes a
// real one.
TEST(P2PLogicStrategy, ConnectPeerOnceDetectionCompletes) {
    Rig rig;
    auto logic = rig.make();
    logic->connect(rig.config.remote_id);
    rig.run();
    auto ctl = rig.sessionController();
    ctl->info4.local_nat.local_ip = "0.0.0.0";
    rig.advance(3 * P2PLogicImpl::kTickMs);
    EXPECT_TRUE(rig.sig().ofType("connect-peer").empty()) << "detection not complete yet";
    ctl->nat_completed = true;
    rig.advance(3 * P2PLogicImpl::kTickMs);
    auto sent = rig.sig().ofType("connect-peer");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].session_id, logic->sessionId(rig.config.remote_id));
    EXPECT_EQ(sent[0].local_id, "app-1");
    EXPECT_EQ(sent[0].remote_id, "nas-1");
    EXPECT_EQ(sent[0].proxy_ip, "127.0.0.1");
    EXPECT_EQ(sent[0].proxy_port, 5000);
    EXPECT_TRUE(sent[0].enable_ipv4);
    EXPECT_EQ(sent[0].ipv4_nat.nat_type, NAT_FULL_CONE);
    EXPECT_NE(sent[0].ipv4_nat.local_ip, "0.0.0.0");
    EXPECT_FALSE(sent[0].ipv4_nat.local_ip.empty());
    EXPECT_EQ(std::count(ctl->calls.begin(), ctl->calls.end(),
                         "startHolePunching nas-1 " + logic->sessionId(rig.config.remote_id)),
              1);
    // An initiator session restarts its controller's detection.
    EXPECT_NE(std::find(ctl->calls.begin(), ctl->calls.end(), "reInit"), ctl->calls.end());
}

// The other side of the strategy's messages.
TEST(P2PLogicStrategy, PeerAnswersDataMessages) {
    struct Case {
        const char *type;
        unsigned ttl;
        bool lm, rm;
        bool flag;
        std::vector<std::string> calls;
        std::vector<std::string> replies;
    };
    const std::vector<Case> responder = {
        {"send-data-to-peer", 4, false, false, false, {"req 4 00"}, {"send-data-to-peer-response 0 00"}},
        {"send-data-to-peer", 64, true, true, false, {"req 64 00"}, {"send-data-to-peer-response 0 00"}},
        {"send-data-to-multiple-peer",
         64,
         false,
         true,
         false,
         {"req 64 01"},
         {"send-data-to-multiple-peer-response 0 00"}},
        {"send-data-to-multiple-peer",
         4,
         true,
         false,
         false,
         {"req 4 10"},
         {"send-data-to-multiple-peer-response 0 00"}},
    };
    for (auto &c : responder) {
        Rig rig;
        auto logic = rig.make(P2P_CLIENT_NAS);
        auto peer = rig.fromPeer("connect-peer", "sid-1");
        logic->onConnectPeer(peer);
        rig.run();
        auto ctl = rig.sessionController();
        ctl->calls.clear();
        rig.sig().sent.clear();
        auto m = rig.fromPeer(c.type, "sid-1");
        m.ipv4_config.ttl = static_cast<uint16_t>(c.ttl);
        m.ipv4_config.enable_local_multiport = c.lm;
        m.ipv4_config.enable_remote_multiport = c.rm;
        if (m.type == "send-data-to-peer") {
            logic->onSendDataToPeer(m);
        } else {
            logic->onSendDataToMultiplePeer(m);
        }
        rig.run();
        EXPECT_EQ(ctl->strategyCalls(), c.calls) << c.type << " " << c.ttl;
        std::vector<std::string> replies;
        for (auto &s : rig.sig().sent) {
            replies.push_back(brief(s));
            EXPECT_EQ(s.session_id, "sid-1");
            EXPECT_EQ(s.remote_id, "nas-1");
        }
        EXPECT_EQ(replies, c.replies) << c.type;
    }

    // Back at the initiator: a response punches only when the strategy set
    // the remote flag; TTL 0 means the high TTL.
    const std::vector<Case> initiator = {
        {"send-data-to-peer-response", 0, false, false, true, {"req 64 00"}, {}},
        {"send-data-to-peer-response", 7, false, false, true, {"req 7 00"}, {}},
        {"send-data-to-peer-response", 0, false, false, false, {}, {}},
        {"send-data-to-multiple-peer-response", 0, false, false, true, {"req 64 01"}, {}},
        {"send-data-to-multiple-peer-response", 0, false, false, false, {}, {}},
    };
    for (auto &c : initiator) {
        Rig rig;
        rig.access.p2p_hole_punch_high_ttl = 64;
        auto logic = rig.make();
        auto ctl = rig.connectAndSend(logic);
        ctl->remote_flag = c.flag;
        ctl->calls.clear();
        auto m = rig.fromPeer(c.type, logic->sessionId(rig.config.remote_id));
        m.ipv4_config.ttl = static_cast<uint16_t>(c.ttl);
        if (std::string(c.type) == "send-data-to-peer-response") {
            logic->onSendDataToPeerResponse(m);
        } else {
            logic->onSendDataToMultiplePeerResponse(m);
        }
        rig.run();
        EXPECT_EQ(ctl->strategyCalls(), c.calls) << c.type << " ttl " << c.ttl << " flag " << c.flag;
    }
}

// The responder answers "connect-peer" under the initiator's session id
// with its own key, punches towards the peer and never reports.
TEST(P2PLogicResponder, AnswersConnectPeerAndNeverReports) {
    Rig rig;
    auto logic = rig.make(P2P_CLIENT_NAS);
    ASSERT_EQ(logic->aesKey().size(), 32u);
    auto m = rig.fromPeer("connect-peer", "sid-9");
    m.enable_ipv6 = true;
    logic->onConnectPeer(m);
    auto ctl = rig.sessionController();
    rig.run();
    EXPECT_EQ(logic->sessionId("nas-1"), "sid-9");
    auto answers = rig.sig().ofType("connect-response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].session_id, "sid-9");
    EXPECT_EQ(answers[0].aes_key, logic->aesKey());
    EXPECT_NE(std::find(ctl->calls.begin(), ctl->calls.end(), "onHolePunching nas-1 sid-9"),
              ctl->calls.end());
    EXPECT_NE(std::find(ctl->calls.begin(), ctl->calls.end(), "direct4"), ctl->calls.end());
    ASSERT_FALSE(ctl->notify.expired());
    P2PHolePunchInfo info;
    info.remote_id = "nas-1";
    ctl->notify.lock()->onControllerEvent(P2P_HOLE_PUNCH_SUCCEED_IPV4, info, "Hole punching succeed.");
    rig.advance(60000);
    EXPECT_TRUE(rig.events.empty());
}

TEST(P2PLogicResponder, AppSideRefusesConnectPeer) {
    Rig rig;
    auto logic = rig.make(P2P_CLIENT_APP);
    logic->onConnectPeer(rig.fromPeer("connect-peer", "sid-1"));
    rig.run();
    EXPECT_EQ(logic->sessionCount(), 0u);
    EXPECT_TRUE(rig.sig().sent.empty());
}

// The outcome of one initiator attempt: exactly one event, at the first
// success or at the deadline, never after it.
TEST(P2PLogicEvents, OneEventPerAttempt) {
    struct Case {
        const char *name;
        bool answered;
        bool natDone;
        bool connectedAtDeadline;
        bool accessKnown;
        int signalingProtocol;
        int expectType;
        std::string expectText;
    };
    const std::vector<Case> cases = {
        {"punch timed out", true, true, true, true, 0, 2, "p2p hole punch timeout."},
        {"no answer", false, true, true, true, 0, 4, "wait signaling response timeout."},
        {"signalling down", true, true, false, true, 0, 4, "signaling disconnect."},
        {"no access config", false, false, true, false, 2, 4, "fetch p2p config timeout."},
        {"nat not detected", false, false, true, true, 0, 3, "nat traversal timeout."},
    };
    for (auto &c : cases) {
        Rig rig;
        rig.access.p2p_hole_punch_total_interval = 12000;
        rig.config.signaling_protocol = c.signalingProtocol;
        auto logic = rig.make(P2P_CLIENT_APP, c.accessKnown);
        logic->connect(rig.config.remote_id);
        rig.run();
        auto ctl = rig.sessionController();
        ctl->nat_completed = c.natDone;
        rig.advance(P2PLogicImpl::kTickMs);
        if (c.answered) {
            logic->onConnectPeerResponse(rig.fromPeer("connect-response", logic->sessionId("nas-1")));
        }
        rig.sig().connected = c.connectedAtDeadline;
        rig.advance(11000);
        EXPECT_TRUE(rig.events.empty()) << c.name;
        rig.advance(1000);
        ASSERT_EQ(rig.events.size(), 1u) << c.name;
        EXPECT_EQ(rig.events[0].type, c.expectType) << c.name;
        EXPECT_EQ(rig.events[0].message, c.expectText) << c.name;
        EXPECT_EQ(rig.events[0].local_id, "app-1");
        EXPECT_EQ(rig.events[0].remote_id, "nas-1");
        EXPECT_EQ(rig.events[0].signal_status, c.connectedAtDeadline ? "1" : "2");
        // No punch result: the NAT infos keep their "UDP blocked" default.
        EXPECT_EQ(rig.events[0].local_nat.nat_type, NAT_UDP_BLOCKING);
        EXPECT_EQ(rig.events[0].remote_nat.nat_type, NAT_UDP_BLOCKING);
        // A success after the deadline reports nothing more.
        P2PHolePunchInfo info;
        info.remote_id = "nas-1";
        logic->onControllerEvent(P2P_HOLE_PUNCH_SUCCEED_IPV4, info, "Hole punching succeed.");
        rig.advance(60000);
        EXPECT_EQ(rig.events.size(), 1u) << c.name;
    }
}

TEST(P2PLogicEvents, SuccessReportsOnceWithHoleTimeAndStatus) {
    Rig rig;
    auto logic = rig.make();
    auto ctl = rig.connectAndSend(logic);
    ctl->status.stun_status = "1";
    ctl->status.ipv4_nat = "5:6";
    ctl->status.ipv4_hole_result = "1";
    ctl->status.ip_pair = "0123456789abcdef0123456789abcdef";
    logic->onConnectPeerResponse(rig.fromPeer("connect-response", logic->sessionId("nas-1")));
    rig.advance(1234);
    P2PHolePunchInfo info;
    info.remote_id = "nas-1";
    info.local_nat.nat_type = 5;
    info.remote_nat.nat_type = 6;
    ctl->notify.lock()->onControllerEvent(P2P_HOLE_PUNCH_SUCCEED_IPV4, info, "Hole punching succeed.");
    ASSERT_EQ(rig.events.size(), 1u);
    auto &ev = rig.events[0];
    EXPECT_EQ(ev.type, 1);
    EXPECT_EQ(ev.message, "Hole punching succeed.");
    // From the tick that sent "connect-peer" (within the last 500 ms).
    EXPECT_GE(ev.hole_time, 1234);
    EXPECT_LT(ev.hole_time, 1234 + 500);
    EXPECT_FALSE(ev.ipv6);
    EXPECT_EQ(ev.local_nat.nat_type, 5);
    EXPECT_EQ(ev.remote_nat.nat_type, 6);
    EXPECT_EQ(ev.stun_status, "1");
    EXPECT_EQ(ev.ipv4_nat, "5:6");
    EXPECT_EQ(ev.ipv4_hole_result, "1");
    EXPECT_EQ(ev.ip_pair, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(ev.signal_status, "1");
    EXPECT_EQ(ev.nas_status, "1");
    // A second success (IPv6) and the deadline add nothing.
    ctl->notify.lock()->onControllerEvent(P2P_HOLE_PUNCH_SUCCEED_IPV6, info, "Hole punching succeed.");
    rig.advance(20000);
    EXPECT_EQ(rig.events.size(), 1u);
    // The session stays until its expiry; a new connect is a new attempt.
    logic->connect("nas-1");
    rig.run();
    rig.advance(12000);
    EXPECT_EQ(rig.events.size(), 2u);
}

// The punching timeout, NAT failure and signalling events shape the outcome
// reported at the deadline.
TEST(P2PLogicEvents, EarlierFailuresShapeTheOutcome) {
    struct Case {
        const char *name;
        int controllerEvent; // -1: none
        int signalingEvent;  // 0: none
        int expectType;
        std::string expectText;
    };
    const std::vector<Case> cases = {
        {"ipv4 punch timeout", P2P_HOLE_PUNCH_TIMEOUT_IPV4, 0, 2, "p2p hole punch timeout."},
        {"ipv6 punch timeout is only logged", P2P_HOLE_PUNCH_TIMEOUT_IPV6, 0, 2, "p2p hole punch timeout."},
        {"ipv4 nat failed", P2P_NAT_TRAVERSAL_FAILED_IPV4, 0, 3, "udp blocked"},
        {"refused", -1, 5, 5, "refused"},
        {"request error", -1, 4, 4, "refused"},
    };
    for (auto &c : cases) {
        Rig rig;
        auto logic = rig.make();
        auto ctl = rig.connectAndSend(logic);
        logic->onConnectPeerResponse(rig.fromPeer("connect-response", logic->sessionId("nas-1")));
        P2PHolePunchInfo info;
        info.remote_id = "nas-1";
        if (c.controllerEvent >= 0) {
            const char *text = c.controllerEvent == P2P_NAT_TRAVERSAL_FAILED_IPV4 ? "udp blocked" : "t";
            logic->onControllerEvent(static_cast<P2PControllerEventType>(c.controllerEvent), info, text);
        }
        if (c.signalingEvent) {
            logic->onSignalingEvent(static_cast<P2PEventType>(c.signalingEvent), "refused");
        }
        rig.advance(20000);
        ASSERT_EQ(rig.events.size(), 1u) << c.name;
        EXPECT_EQ(rig.events[0].type, c.expectType) << c.name;
        EXPECT_EQ(rig.events[0].message, c.expectText) << c.name;
        EXPECT_EQ(rig.events[0].nas_status, c.expectType == 5 ? "2" : "1") << c.name;
    }
}

// Messages of an earlier attempt (another session id) change nothing: no
// key, no strategy, no punch, no reply.
TEST(P2PLogicSessionId, MessagesOfAnotherSessionAreIgnored) {
    Rig rig;
    auto logic = rig.make();
    auto ctl = rig.connectAndSend(logic);
    const auto sid = logic->sessionId("nas-1");
    ctl->remote_flag = true;
    ctl->calls.clear();
    rig.sig().sent.clear();
    auto stale = rig.fromPeer("connect-response", "old-session");
    stale.aes_key = std::string(32, 'k');
    logic->onConnectPeerResponse(stale);
    logic->onSendDataToPeer(rig.fromPeer("send-data-to-peer", "old-session"));
    logic->onSendDataToMultiplePeer(rig.fromPeer("send-data-to-multiple-peer", "old-session"));
    logic->onSendDataToPeerResponse(rig.fromPeer("send-data-to-peer-response", "old-session"));
    logic->onSendDataToMultiplePeerResponse(
        rig.fromPeer("send-data-to-multiple-peer-response", "old-session"));
    rig.run();
    EXPECT_TRUE(ctl->calls.empty());
    EXPECT_TRUE(rig.sig().sent.empty());
    EXPECT_NE(ctl->aes_key, stale.aes_key);
    rig.advance(20000);
    ASSERT_EQ(rig.events.size(), 1u);
    EXPECT_EQ(rig.events[0].message, "wait signaling response timeout.");

    // The same messages under the attempt's own id are taken.
    logic->connect("nas-1");
    rig.run();
    ctl = rig.sessionController();
    ctl->nat_completed = true;
    rig.advance(P2PLogicImpl::kTickMs);
    auto good = rig.fromPeer("connect-response", logic->sessionId("nas-1"));
    good.aes_key = std::string(32, 'k');
    ASSERT_NE(logic->sessionId("nas-1"), sid);
    logic->onConnectPeerResponse(good);
    EXPECT_EQ(ctl->aes_key, good.aes_key);
    EXPECT_FALSE(ctl->strategyCalls().empty());
}

// Only the gateway carries session keys: under any other protocol a key in
// "connect-response" (a relay's addition) is refused and the punch goes on
// unsealed, as the peer sends it.
TEST(P2PLogicKeys, ConnectResponseKeyOnlyWhereTheProtocolCarriesOne) {
    struct Row {
        int protocol;
        bool taken;
    } rows[] = {{P2P_SIGNALING_GATEWAY, true}, {P2P_SIGNALING_WEBSOCKET, false}, {1, false}, {7, false}};
    for (auto row : rows) {
        SCOPED_TRACE("protocol " + std::to_string(row.protocol));
        testsupport::LogCapture log;
        Rig rig;
        rig.config.signaling_protocol = row.protocol;
        auto logic = rig.make();
        auto ctl = rig.connectAndSend(logic);
        ASSERT_EQ(rig.sig().ofType("connect-peer").size(), 1u);
        ctl->calls.clear();
        auto answer = rig.fromPeer("connect-response", logic->sessionId("nas-1"));
        answer.aes_key = std::string(32, 'k');
        logic->onConnectPeerResponse(answer);
        EXPECT_EQ(ctl->aes_key == answer.aes_key, row.taken);
        EXPECT_EQ(std::count(ctl->calls.begin(), ctl->calls.end(), "setAESKey"), row.taken ? 1 : 0);
        EXPECT_FALSE(ctl->strategyCalls().empty());
        EXPECT_EQ(log.contains("warning", "Ignore aes_key of connect-response"), !row.taken);
    }
}

TEST(P2PLogicLifecycle, ConnectDisconnectAndExpiry) {
    Rig rig;
    rig.access.p2p_session_expiry_time = 60000;
    auto logic = rig.make();
    EXPECT_FALSE(logic->connect("app-1"));
    rig.run();
    EXPECT_EQ(logic->sessionCount(), 0u);
    EXPECT_TRUE(logic->connect("nas-1"));
    EXPECT_EQ(logic->sessionCount(), 0u) << "connect only posts";
    rig.run();
    EXPECT_EQ(logic->sessionCount(), 1u);
    rig.advance(59999);
    EXPECT_EQ(logic->sessionCount(), 1u);
    rig.advance(1);
    EXPECT_EQ(logic->sessionCount(), 0u);

    logic->connect("nas-1");
    rig.run();
    logic->disconnect("nas-1");
    rig.run();
    EXPECT_EQ(logic->sessionCount(), 0u);

    Rig keep;
    keep.access.p2p_session_expiry_time = 0;
    auto kept = keep.make();
    kept->connect("nas-1");
    keep.run();
    keep.advance(10 * 60000);
    EXPECT_EQ(kept->sessionCount(), 1u);
    EXPECT_EQ(keep.events.size(), 1u);
}

// STUN resolution: at the first tick that finds signalling up (and the
// access configuration known on protocol 0), then at most every 120 s.
TEST(P2PLogicLifecycle, StunResolution) {
    Rig rig;
    rig.signaling_connected = false;
    auto logic = rig.make(P2P_CLIENT_APP, false);
    rig.advance(2000);
    EXPECT_TRUE(logic->resolutions.empty());
    rig.sig().connected = true;
    rig.advance(2000);
    EXPECT_TRUE(logic->resolutions.empty()) << "protocol 0 waits for the access configuration";
    logic->onAccessConfig(rig.access);
    rig.advance(P2PLogicImpl::kTickMs);
    ASSERT_EQ(logic->resolutions.size(), 1u);
    EXPECT_EQ(logic->resolutions[0], "stun.test:3478");
    rig.advance(119000);
    EXPECT_EQ(logic->resolutions.size(), 1u);
    rig.advance(1500);
    EXPECT_EQ(logic->resolutions.size(), 2u);
    // New sessions use the resolved address.
    logic->connect("nas-1");
    rig.run();
    auto &calls = rig.sessionController()->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setStunAddress 192.0.2.7:3478 :0"), calls.end());
}

// The access configuration arriving through signalling restarts detection
// on every controller with the new record.
TEST(P2PLogicLifecycle, AccessConfigArrives) {
    Rig rig;
    auto logic = rig.make(P2P_CLIENT_APP, false);
    logic->connect("nas-1");
    rig.run();
    auto fresh = rig.access;
    fresh.p2p_hole_punch_high_ttl = 77;
    for (auto &c : rig.controllers) {
        c->calls.clear();
    }
    logic->onAccessConfig(fresh);
    for (auto &c : rig.controllers) {
        EXPECT_EQ(c->access.p2p_hole_punch_high_ttl, 77) << c->id;
        std::vector<std::string> want = {"setAccessConfig", "setStunAddress :0 :0", "startNatTraversal"};
        EXPECT_EQ(c->calls, want) << c->id;
    }
}

// A new network address restarts the logic at its next tick; an empty IPv4
// address is ignored together with its IPv6 address.
TEST(P2PLogicLifecycle, NetworkChangeRestarts) {
    Rig rig;
    auto logic = rig.make();
    rig.run();
    logic->setNetworkAddress("", "fd00::1");
    rig.advance(P2PLogicImpl::kTickMs);
    EXPECT_EQ(rig.signalings.size(), 1u);
    logic->setNetworkAddress("10.0.0.2", "");
    rig.advance(P2PLogicImpl::kTickMs);
    ASSERT_EQ(rig.signalings.size(), 2u);
    EXPECT_EQ(rig.signalings[0]->destroys, 1);
    EXPECT_EQ(rig.signalings[1]->starts, 1);
    auto &calls = rig.controllers.back()->calls;
    EXPECT_NE(std::find(calls.begin(), calls.end(), "setNetworkAddress 10.0.0.2 ::"), calls.end());
    rig.advance(5 * P2PLogicImpl::kTickMs);
    EXPECT_EQ(rig.signalings.size(), 2u) << "one restart per change";
}

TEST(P2PLogicLifecycle, NasConfigAnswerAndReport) {
    Rig rig;
    rig.config.sdk_version = "V9.9.9";
    rig.config.build = 99;
    auto logic = rig.make(P2P_CLIENT_NAS);
    auto ask = rig.fromPeer("get-nas-config", "");
    logic->onGetNasConfig(ask);
    rig.run();
    auto answers = rig.sig().ofType("get-nas-config-response");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].remote_id, "nas-1");
    EXPECT_EQ(answers[0].local_id, "app-1");
    EXPECT_EQ(answers[0].sdk_version, "V9.9.9");
    EXPECT_EQ(answers[0].build, 99);
    EXPECT_EQ(logic->sessionCount(), 0u);
    // A report goes to the signalling client while it is connected.
    ReportData report;
    report.deviceType = "nas";
    EXPECT_TRUE(logic->report(report));
    rig.run();
    ASSERT_EQ(rig.sig().reports.size(), 1u);
    EXPECT_EQ(rig.sig().reports[0].deviceType, "nas");
    rig.sig().connected = false;
    EXPECT_FALSE(logic->report(report));
    rig.run();
    EXPECT_EQ(rig.sig().reports.size(), 1u);
    EXPECT_EQ(logic->getConnection("nas-1"), nullptr);
}

TEST(P2PLogicManager, LifeCycle) {
    Rig rig;
    auto mgr = std::make_shared<P2PLogicManager>(toolkit::EventPollerPool::Instance().getPoller());
    mgr->setHooks(rig.hooks);
    EXPECT_TRUE(mgr->init());
    EXPECT_FALSE(mgr->accessConfigKnown());
    auto access = rig.access;
    access.p2p_hole_punch_high_ttl = 50;
    mgr->setAccessConfig(access);

    auto first = mgr->create(rig.config, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mgr->create(rig.config, nullptr), nullptr) << "live object with that local id";

    // A later access configuration reaches only objects created afterwards.
    access.p2p_hole_punch_high_ttl = 60;
    mgr->setAccessConfig(access);
    auto other = rig.config;
    other.local_id = "app-2";
    auto second = mgr->create(other, nullptr);
    ASSERT_NE(second, nullptr);
    first->connect("nas-1");
    second->connect("nas-1");
    rig.run();
    // Each object made its spare controller at init; the sessions took them.
    ASSERT_EQ(rig.controllers.size(), 4u);
    EXPECT_EQ(rig.controllers[0]->access.p2p_hole_punch_high_ttl, 50);
    EXPECT_EQ(rig.controllers[1]->access.p2p_hole_punch_high_ttl, 60);

    // Once the first object is gone its id is free again.
    first.reset();
    auto again = mgr->create(rig.config, nullptr);
    EXPECT_NE(again, nullptr);

    // destroy forgets the objects and counts the access configuration unknown.
    mgr->destroy();
    EXPECT_FALSE(mgr->accessConfigKnown());
    EXPECT_NE(mgr->create(other, nullptr), nullptr);
}

TEST(P2PLogicUuid, Layout) {
    for (int i = 0; i < 200; ++i) {
        auto u = generateUUIDv4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        EXPECT_EQ(u[8], '-');
        EXPECT_EQ(u[13], '-');
        EXPECT_EQ(u[18], '-');
        EXPECT_EQ(u[23], '-');
    }
}
