// The controller's IPv6 context in the NAT matrix, against coturn, with the
// IPv6 switch on: no IPv6 context on a host with IPv4 only; an IPv6 context
// that has no route out ends its detection at its first send and leaves
// IPv4 alone to decide; with IPv6 routed to the STUN host both contexts
// detect. The controller's clock stands still (a fake timeline), so a
// completed detection can never be the total time-out's doing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "CoturnMatrix.h"
#include "FakeTimeline.h"
#include "LogCapture.h"
#include "NatMatrix.h"
#include "PunchDriver.h"
#include "StunServer.h"
#include "TestSupport.h"

using namespace p2sp;
using punchdriver::EventRecorder;
using testsupport::NatMatrix;
using testsupport::StunServer;

namespace {

constexpr int kCoturnPort = kMatrixCoturnPort;
constexpr int kCoturn6Port = 5490;

// One controller of side "app" with IPv6 switched on, on a poller whose
// thread lives in the app's namespace.
struct AppController {
    explicit AppController(NatMatrix &matrix) {
        poller = std::make_shared<toolkit::EventPoller>("ctl ipv6");
        poller->runLoop(false, false);
        poller->sync([&] {
            if (!matrix.enterThread(NatMatrix::Host::App)) {
                return;
            }
            P2PLogicConfig config;
            config.client_type = P2P_CLIENT_APP;
            config.local_id = "app";
            config.enable_ipv6 = true;
            config.enable_xquic = false;
            P2PAccessSettings access;
            access.p2p_stun_url = NatMatrix::kStunIp1;
            access.p2p_stun_port = kCoturnPort;
            ctl = std::make_shared<P2PController>(poller);
            ctl->setTimeSource(timeline);
            ctl->setNetworkAddress(NatMatrix::kAppIp, "");
            ctl->setAccessConfig(access);
            inited = ctl->init(config, events);
        });
    }
    ~AppController() {
        poller->sync([&] { ctl.reset(); });
    }
    void detect(const std::string &stun6) {
        poller->sync([&] {
            ctl->setStunAddress(NatMatrix::kStunIp1, kCoturnPort, stun6, kCoturn6Port);
            ctl->startNatTraversal();
        });
    }
    bool completed() {
        bool done = false;
        poller->sync([&] { done = ctl->isNatTraversalCompleted(); });
        return done;
    }
    P2PController::ContextPtr ipv6() {
        P2PController::ContextPtr ctx;
        poller->sync([&] { ctx = ctl->ipv6Context(); });
        return ctx;
    }
    // Index of the first event of this type, -1 when none.
    int indexOf(P2PControllerEventType type) {
        auto all = events->events();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].first == type) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    toolkit::EventPoller::Ptr poller;
    std::shared_ptr<FakeTimeline> timeline = std::make_shared<FakeTimeline>();
    std::shared_ptr<EventRecorder> events = std::make_shared<EventRecorder>();
    P2PController::Ptr ctl;
    bool inited = false;
};

// natA is a port-restricted cone: its IPv4 verdict waits for the change-IP
// request to time out (400 ms), long after one round trip.
class ControllerIpv6 : public CoturnMatrixTest {};

// IPv4 only: no IPv6 context, and detection is complete as soon as the IPv4
// context is done.
TEST_F(ControllerIpv6, NoIpv6ContextOnAnIpv4OnlyHost) {
    testsupport::LogCapture log;
    AppController app(*m_matrix);
    ASSERT_TRUE(app.inited);
    EXPECT_FALSE(app.ipv6());
    EXPECT_TRUE(log.contains("info", "No ipv6 address beyond the link, no ipv6 context."));
    app.detect(NatMatrix::kStunIp1);
    ASSERT_EQ(app.events->waitAny({P2P_NAT_TRAVERSAL_COMPLETE_IPV4, P2P_NAT_TRAVERSAL_FAILED_IPV4},
                                  std::chrono::seconds(10)),
              P2P_NAT_TRAVERSAL_COMPLETE_IPV4);
    EXPECT_TRUE(app.completed());
    EXPECT_EQ(app.indexOf(P2P_NAT_TRAVERSAL_FAILED_IPV6), -1);
}

// A unique-local address but no IPv6 route out: the IPv6 context is made,
// its first send finds no route and ends its detection at once (before the
// IPv4 verdict, not after the retries' 2.6 s), the context is dropped, and
// IPv4 alone completes the detection.
TEST_F(ControllerIpv6, NoRouteEndsTheIpv6DetectionAtItsFirstSend) {
    ASSERT_TRUE(m_matrix->setIpv6(false));
    testsupport::LogCapture log;
    AppController app(*m_matrix);
    ASSERT_TRUE(app.inited);
    ASSERT_TRUE(app.ipv6());
    app.detect(NatMatrix::kStunIp6);
    ASSERT_EQ(app.events->waitAny({P2P_NAT_TRAVERSAL_COMPLETE_IPV4, P2P_NAT_TRAVERSAL_FAILED_IPV4},
                                  std::chrono::seconds(10)),
              P2P_NAT_TRAVERSAL_COMPLETE_IPV4);
    int failed6 = app.indexOf(P2P_NAT_TRAVERSAL_FAILED_IPV6);
    ASSERT_NE(failed6, -1);
    EXPECT_LT(failed6, app.indexOf(P2P_NAT_TRAVERSAL_COMPLETE_IPV4));
    EXPECT_EQ(app.events->events()[failed6].second, std::string("udp blocking|stun:") + NatMatrix::kStunIp6);
    EXPECT_EQ(log.count("error", "ipv6 no route to stun fd00:198::1"), 1u);
    EXPECT_TRUE(log.contains("error", "IPV6 network unreachable, ipv6 disable."));
    EXPECT_FALSE(app.ipv6());
    EXPECT_TRUE(app.completed());
}

// IPv6 routed to the STUN host: both contexts detect, IPv4 by its NAT, IPv6
// from its first answer (an unchanged address that differs from the
// configured "::" reads as 3), and detection completes with both.
TEST_F(ControllerIpv6, BothContextsDetectWithIpv6Reachable) {
    ASSERT_TRUE(m_matrix->setIpv6(true));
    StunServer coturn6(StunServer::Kind::Coturn, {NatMatrix::kStunIp6}, kCoturn6Port,
                       m_matrix->ns(NatMatrix::Host::Stun));
    AppController app(*m_matrix);
    ASSERT_TRUE(app.inited);
    ASSERT_TRUE(app.ipv6());
    app.detect(NatMatrix::kStunIp6);
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            return app.indexOf(P2P_NAT_TRAVERSAL_COMPLETE_IPV4) != -1 &&
                   app.indexOf(P2P_NAT_TRAVERSAL_COMPLETE_IPV6) != -1;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(app.indexOf(P2P_NAT_TRAVERSAL_FAILED_IPV4), -1);
    EXPECT_EQ(app.indexOf(P2P_NAT_TRAVERSAL_FAILED_IPV6), -1);
    EXPECT_TRUE(app.completed());
    auto v6 = app.ipv6();
    ASSERT_TRUE(v6);
    app.poller->sync([&] {
        EXPECT_EQ(v6->nat_info.nat_type, NAT_FULL_CONE);
        EXPECT_EQ(v6->nat_info.map_ip1, NatMatrix::kAppIp6);
        EXPECT_EQ(v6->nat_info.map_port1, v6->socket->get_local_port());
        EXPECT_EQ(app.ctl->ipv4Context()->nat_info.nat_type, NAT_PORT_RESTRICTED_CONE);
    });
}

} // namespace
