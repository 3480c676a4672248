// The P2P controller on loopback: contexts and their sockets, the side that
// may answer a punch, detection timing on a fake clock, and a whole punch
// between two controllers (NAT results given, not detected) after which the
// controller rests.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include "FakeTimeline.h"
#include "LogCapture.h"
#include "PunchDriver.h"
#include "Util/MD5.h"
#include "p2p/controller/P2PController.h"

using namespace p2sp;
using punchdriver::makeEnd;
using punchdriver::PunchEnd;

namespace {

P2PNatInfo loopbackNat(const P2PController::ContextPtr &ctx, int type) {
    P2PNatInfo info;
    info.nat_type = type;
    info.map_ip1 = "127.0.0.1";
    info.map_port1 = ctx->socket->get_local_port();
    info.local_ip = "127.0.0.1";
    info.local_port = ctx->socket->get_local_port();
    return info;
}

bool haveIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// A controller with the IPv6 switch on whose detection has started against
// a STUN port that never answers (no verdict comes by itself); ipv6 is what
// the machine's IPv6 probe says.
P2PController::Ptr detectingController(const toolkit::EventPoller::Ptr &poller,
                                       const std::shared_ptr<FakeTimeline> &timeline, bool ipv6) {
    auto ctl = std::make_shared<P2PController>(poller);
    ctl->setTimeSource(timeline);
    auto asked = std::make_shared<int>(0);
    ctl->setIpv6Probe([asked, ipv6] { return ++*asked, ipv6; });
    ctl->setNetworkAddress("127.0.0.1", "::1");
    P2PLogicConfig config;
    config.enable_ipv6 = true;
    EXPECT_TRUE(ctl->init(config, {}));
    EXPECT_EQ(*asked, 1);
    EXPECT_FALSE(ctl->isNatTraversalCompleted());
    ctl->setStunAddress("127.0.0.1", 9, "::1", 9);
    ctl->startNatTraversal();
    return ctl;
}

} // namespace

// Context ids are unique across threads.
TEST(P2PController, ContextIdsUniqueAcrossThreads) {
    std::vector<std::vector<uint64_t>> got(8);
    std::vector<std::thread> threads;
    for (auto &v : got) {
        threads.emplace_back([&v] {
            for (int i = 0; i < 2000; ++i) {
                v.push_back(nextP2PContextId());
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    std::set<uint64_t> all;
    for (auto &v : got) {
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), 16000u);
}

// A bind failure fails the context of either family; an IPv6 context
// carries IPv6 only.
TEST(P2PController, ContextsAndTheirSockets) {
    struct Row {
        const char *v4;
        const char *v6;
        bool ipv6;
        bool ok;
        bool haveV4;
    } rows[] = {
        {"127.0.0.1", "", false, true, true},
        {"203.0.113.9", "", false, false, false}, // not an address of this machine
        {"127.0.0.1", "not an address", true, false, true},
        {"127.0.0.1", "::1", true, true, true},
    };
    bool v6 = haveIpv6Loopback();
    for (auto row : rows) {
        SCOPED_TRACE(std::string(row.v4) + " / " + row.v6);
        if (row.ipv6 && row.ok && !v6) {
            continue;
        }
        P2PAccessSettings s;
        auto end = makeEnd("local", P2P_CLIENT_NAS, row.v4, s, nullptr);
        // makeEnd turns IPv6 off; do it by hand for the IPv6 rows.
        if (row.ipv6) {
            ASSERT_TRUE(end);
            end->run([&] {
                P2PLogicConfig config;
                config.client_type = P2P_CLIENT_NAS;
                config.local_id = "local";
                config.enable_ipv6 = true;
                end->ctl->destroy();
                end->ctl->setIpv6Probe([] { return true; });
                end->ctl->setNetworkAddress(row.v4, row.v6);
                EXPECT_EQ(end->ctl->init(config, end->events), row.ok);
                EXPECT_EQ(static_cast<bool>(end->ctl->ipv4Context()), row.haveV4);
                if (auto ctx = end->ctl->ipv6Context()) {
                    int only = 0;
                    socklen_t len = sizeof(only);
                    getsockopt(ctx->socket->rawFD(), IPPROTO_IPV6, IPV6_V6ONLY, &only, &len);
                    EXPECT_EQ(only, 1);
                }
            });
        } else {
            EXPECT_EQ(static_cast<bool>(end), row.ok);
        }
    }
}

// Only the side "nas" answers a peer's request to connect.
TEST(P2PController, OnlyTheNasAnswersConnectPeer) {
    P2PAccessSettings s;
    for (auto side : {P2P_CLIENT_APP, P2P_CLIENT_NAS}) {
        auto end = makeEnd("local", side, "127.0.0.1", s);
        ASSERT_TRUE(end);
        P2PSignalingInfo peer;
        peer.enable_ipv4 = true;
        peer.ipv4_nat.nat_type = NAT_FULL_CONE;
        peer.ipv4_nat.map_ip1 = "127.0.0.1";
        peer.ipv4_nat.map_port1 = 40000;
        end->run([&] {
            EXPECT_EQ(end->ctl->onHolePunching("peer", "session", peer), side == P2P_CLIENT_NAS);
            P2PHolePunchInfo v4, v6;
            end->ctl->getLocalHolePunchInfo("peer", v4, v6);
            EXPECT_EQ(v4.remote_id == "peer", side == P2P_CLIENT_NAS);
        });
    }
}

// With IPv4 done and IPv6 not, detection counts as completed only after
// p2p_nat_detect_total_timeout.
TEST(P2PController, DetectionCompletesAfterTheTotalTimeout) {
    auto timeline = std::make_shared<FakeTimeline>();
    auto poller = std::make_shared<toolkit::EventPoller>("ctl test");
    poller->runLoop(false, false);
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    P2PController::Ptr ctl;
    poller->sync([&] {
        ctl = detectingController(poller, timeline, true);
        ASSERT_TRUE(ctl->ipv6Context());
    });
    poller->sync([&] {
        ctl->onNatTraversalResult(ctl->ipv4Context()->id,
                                  loopbackNat(ctl->ipv4Context(), NAT_PORT_RESTRICTED_CONE), "");
        EXPECT_FALSE(ctl->isNatTraversalCompleted());
        timeline->advance(4000);
        EXPECT_FALSE(ctl->isNatTraversalCompleted());
        timeline->advance(1);
        EXPECT_TRUE(ctl->isNatTraversalCompleted());
        ctl.reset();
    });
}

// Only an address that reaches past the machine's link counts as IPv6.
TEST(P2PController, ReachableIpv6Addresses) {
    struct Row {
        const char *address;
        bool reachable;
    } rows[] = {
        {"2001:db8::1", true}, {"2a00:1450::5", true}, {"fd00::2", true},           {"fc00::1", true},
        {"fe80::1", false},    {"fe80::1%2", false},   {"fec0::1", false},          {"::1", false},
        {"::", false},         {"ff02::1", false},     {"::ffff:192.0.2.1", false}, {"192.0.2.1", false},
        {"", false},           {"fd00::zz", false},
    };
    for (auto row : rows) {
        EXPECT_EQ(isReachableIpv6(row.address), row.reachable) << row.address;
    }
}

// Without IPv6 beyond the link no IPv6 context is made, init succeeds, and
// detection completes as soon as the IPv4 context is done.
TEST(P2PController, NoIpv6ContextWithoutAnAddressBeyondTheLink) {
    auto timeline = std::make_shared<FakeTimeline>();
    auto poller = std::make_shared<toolkit::EventPoller>("ctl test");
    poller->runLoop(false, false);
    testsupport::LogCapture log;
    P2PController::Ptr ctl;
    poller->sync([&] {
        ctl = detectingController(poller, timeline, false);
        EXPECT_TRUE(ctl->ipv4Context());
        EXPECT_FALSE(ctl->ipv6Context());
    });
    poller->sync([&] {
        ctl->onNatTraversalResult(ctl->ipv4Context()->id,
                                  loopbackNat(ctl->ipv4Context(), NAT_PORT_RESTRICTED_CONE), "");
        EXPECT_TRUE(ctl->isNatTraversalCompleted());
        ctl.reset();
    });
    EXPECT_TRUE(log.contains("info", "No ipv6 address beyond the link, no ipv6 context."));
}

// Two controllers punch on loopback with a sealed exchange; afterwards the
// app's controller does nothing on update (no keepalive, no
// re-initialisation), and its status tells the pair and the result.
TEST(P2PController, PunchThenRest) {
    auto timeline = std::make_shared<FakeTimeline>();
    P2PAccessSettings s;
    auto app = makeEnd("app", P2P_CLIENT_APP, "127.0.0.1", s);
    auto nas = makeEnd("nas", P2P_CLIENT_NAS, "127.0.0.1", s);
    ASSERT_TRUE(app && nas);
    // The app's clock is the test's from here on (contexts made anew).
    app->run([&] {
        app->ctl->setTimeSource(timeline);
        ASSERT_TRUE(app->ctl->reInit());
    });
    for (auto *end : {app.get(), nas.get()}) {
        end->run([&] {
            auto ctx = end->ctl->ipv4Context();
            end->ctl->onNatTraversalResult(ctx->id, loopbackNat(ctx, NAT_FULL_CONE), "");
        });
        EXPECT_EQ(end->events->count(P2P_NAT_TRAVERSAL_COMPLETE_IPV4), 1u);
    }
    auto r = punchdriver::runAttempt(*app, *nas, "loopback-session", std::string(32, 'K'), s);
    ASSERT_TRUE(r.appPunched);
    ASSERT_TRUE(r.nasPunched);
    EXPECT_EQ(app->events->count(P2P_HOLE_PUNCH_SUCCEED_IPV4), 1u);
    auto ctxId = [&] {
        uint64_t id = 0;
        app->run([&] { id = app->ctl->ipv4Context()->id; });
        return id;
    };
    uint64_t before = ctxId();
    app->run([&] {
        EXPECT_TRUE(app->ctl->selectedContext());
        for (int i = 0; i < 10; ++i) {
            timeline->advance(1000000);
            app->ctl->update();
        }
    });
    EXPECT_EQ(ctxId(), before);
    P2PControllerStatus st;
    app->run([&] { app->ctl->getStatus(st); });
    EXPECT_EQ(st.stun_status, "1");
    EXPECT_EQ(st.ipv4_hole_result, "1");
    EXPECT_EQ(st.ipv4_nat, "3:3");
    EXPECT_EQ(st.ip_pair, toolkit::MD5("127.0.0.1/127.0.0.1").hexdigest());
    EXPECT_EQ(st.ipv6_nat, "0");
    app->run([&] { timeline->advance(60000); });
    EXPECT_EQ(app->events->count(P2P_HOLE_PUNCH_TIMEOUT_IPV4), 0u);
}

// Without a selection, update re-initialises once the detection failed for
// p2p_nat_detect_total_interval, and 30 minutes after it started.
TEST(P2PController, UpdateReinitialisesWhenDetectionFails) {
    auto timeline = std::make_shared<FakeTimeline>();
    P2PAccessSettings s;
    auto end = makeEnd("app", P2P_CLIENT_APP, "127.0.0.1", s);
    ASSERT_TRUE(end);
    uint64_t first = 0, second = 0, third = 0;
    end->run([&] {
        end->ctl->setTimeSource(timeline);
        ASSERT_TRUE(end->ctl->reInit());
        end->ctl->setStunAddress("127.0.0.1", 9, "", 0);
        end->ctl->startNatTraversal();
    });
    end->run([&] {
        first = end->ctl->ipv4Context()->id;
        timeline->advance(14999);
        end->ctl->update();
        EXPECT_EQ(end->ctl->ipv4Context()->id, first);
        timeline->advance(1);
        end->ctl->update();
        second = end->ctl->ipv4Context()->id;
        EXPECT_NE(second, first);
    });
    end->run([&] {
        // Now detected: only the 30-minute renewal remains.
        auto ctx = end->ctl->ipv4Context();
        end->ctl->onNatTraversalResult(ctx->id, loopbackNat(ctx, NAT_FULL_CONE), "");
        timeline->advance(1799999);
        end->ctl->update();
        EXPECT_EQ(end->ctl->ipv4Context()->id, second);
        timeline->advance(1);
        end->ctl->update();
        third = end->ctl->ipv4Context()->id;
        EXPECT_NE(third, second);
    });
}

// The IPv6 context punches on its own (each datagram with its hop limit)
// and reports event 1 on both ends.
TEST(P2PController, Ipv6PunchOnLoopback) {
    if (!haveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    P2PAccessSettings s;
    auto app = makeEnd("app6", P2P_CLIENT_APP, "127.0.0.1", s);
    auto nas = makeEnd("nas6", P2P_CLIENT_NAS, "127.0.0.1", s);
    ASSERT_TRUE(app && nas);
    for (auto *end : {app.get(), nas.get()}) {
        end->run([&] {
            P2PLogicConfig config;
            config.client_type = end->side;
            config.local_id = end->id;
            config.enable_ipv6 = true;
            config.enable_xquic = false;
            end->ctl->destroy();
            end->ctl->setIpv6Probe([] { return true; });
            end->ctl->setNetworkAddress("127.0.0.1", "::1");
            ASSERT_TRUE(end->ctl->init(config, end->events));
            auto ctx = end->ctl->ipv6Context();
            P2PNatInfo info;
            info.nat_type = NAT_NONE;
            info.map_ip1 = info.local_ip = "::1";
            info.map_port1 = info.local_port = ctx->socket->get_local_port();
            end->ctl->onNatTraversalResult(ctx->id, info, "");
        });
    }
    P2PHolePunchInfo appV4, appV6, nasV4, nasV6;
    app->run([&] {
        app->ctl->startHolePunching("nas6", "v6-session");
        app->ctl->getLocalHolePunchInfo("nas6", appV4, appV6);
    });
    nas->run([&] {
        P2PSignalingInfo peer;
        peer.enable_ipv6 = true;
        peer.ipv6_nat = appV6.local_nat;
        ASSERT_TRUE(nas->ctl->onHolePunching("app6", "v6-session", peer));
        nas->ctl->getLocalHolePunchInfo("app6", nasV4, nasV6);
        nas->ctl->startDirectConnect("app6", true);
    });
    app->run([&] {
        app->ctl->onRemoteHolePunchInfo("nas6", nasV4.local_nat, nasV6.local_nat);
        app->ctl->startDirectConnect("nas6", true);
    });
    for (auto *end : {app.get(), nas.get()}) {
        EXPECT_EQ(end->events->waitAny({P2P_HOLE_PUNCH_SUCCEED_IPV6, P2P_HOLE_PUNCH_TIMEOUT_IPV6},
                                       std::chrono::seconds(10)),
                  P2P_HOLE_PUNCH_SUCCEED_IPV6)
            << end->id;
    }
    app->run([&] {
        ASSERT_TRUE(app->ctl->selectedContext());
        EXPECT_TRUE(app->ctl->selectedContext()->ipv6);
        P2PControllerStatus st;
        app->ctl->getStatus(st);
        EXPECT_EQ(st.ipv6_hole_result, "1");
        EXPECT_EQ(st.ipv4_hole_result, "0");
    });
    // A later IPv4 success takes the selection over from IPv6.
    for (auto *end : {app.get(), nas.get()}) {
        end->run([&] {
            auto ctx = end->ctl->ipv4Context();
            end->ctl->onNatTraversalResult(ctx->id, loopbackNat(ctx, NAT_FULL_CONE), "");
        });
    }
    testsupport::LogCapture log;
    auto r = punchdriver::runAttempt(*app, *nas, "v4-session", std::string(), s);
    ASSERT_TRUE(r.appPunched);
    app->run([&] { EXPECT_FALSE(app->ctl->selectedContext()->ipv6); });
    EXPECT_TRUE(log.contains("info", "changed select context to ipv4"));
}
