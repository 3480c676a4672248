// NAT-type detection against real STUN servers on loopback: coturn (RFC
// 5780) and stund (RFC 3489), each on 127.0.0.1 and 127.0.0.2. Without a NAT
// in between, the configured network address decides between "open" and
// "full cone"; a server of one address cannot tell the kinds apart.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "NatProbe.h"
#include "StunServer.h"
#include "TestSupport.h"

using testsupport::StunServer;

namespace {

// Runs NAT-type detection through a NatProbe against local STUN servers and checks the verdict
// number, the mapped address, the error text and the log lines. The parameterised cases run once
// for each server kind and share two servers, started once for the suite and held in a table
// indexed by kind; the later tests start a one-address server of their own, or none. Each probe is
// configured before it detects, and calls that make its detector act go through sync. Each log
// capture opens before its probe, so it sees the whole detection.
class NatLoopback : public ::testing::TestWithParam<StunServer::Kind> {
protected:
    static void SetUpTestSuite() {
        // A failed ASSERT returns from this function, so no server starts unless all three tools
        // are found.
        ASSERT_TRUE(testsupport::haveTool("turnserver", "coturn"));
        ASSERT_TRUE(testsupport::haveTool("stund", "stun-server"));
        ASSERT_TRUE(testsupport::haveTool("ss", "iproute2"));
        for (auto kind : {StunServer::Kind::Coturn, StunServer::Kind::Stund}) {
            // The kind's numeric value is the index, so the two kinds must have the values 0 and 1
            // to fit the table.
            servers()[static_cast<int>(kind)] =
                std::make_unique<StunServer>(kind, std::vector<std::string>{"127.0.0.1", "127.0.0.2"}, 0);
        }
    }
    static void TearDownTestSuite() {
        for (auto &s : servers()) {
            // The table is static and would otherwise keep both servers until the process exits.
            s.reset();
        }
    }
    // Returns a reference to an array of two pointers, built on the first call. It is static
    // because suite set-up and tear-down run without a fixture object.
    static std::unique_ptr<StunServer> (&servers())[2] {
        static std::unique_ptr<StunServer> s[2];
        return s;
    }
    StunServer &server() { return *servers()[static_cast<int>(GetParam())]; }
};

TEST_P(NatLoopback, OpenWithTheLoopbackAddressFullConeWithAnyAddress) {
    struct Row {
        const char *network;
        int type;
    } rows[] = {{"127.0.0.1", 2}, {"0.0.0.0", 3}};
    for (auto &row : rows) {
        testsupport::LogCapture logs;
        auto probe = NatProbe::create();
        ASSERT_TRUE(probe);
        probe->configure(stunSettings("127.0.0.1", server().port()), row.network);
        auto out = probe->detect();
        ASSERT_TRUE(out.reported) << row.network << "\n" << logs.lines();
        EXPECT_EQ(out.type, row.type) << row.network << "\n" << logs.lines();
        EXPECT_EQ(out.error, "");
        EXPECT_EQ(out.info.map_ip1, "127.0.0.1");
        // Nothing on loopback rewrites ports, so the server must see the very port the probe is
        // bound to.
        EXPECT_EQ(out.info.map_port1, probe->localPort());
        EXPECT_EQ(out.info.local_port, probe->localPort());
        // Waits a further 300 ms, so a report that comes late is counted too.
        EXPECT_EQ(probe->reportsAfter(std::chrono::milliseconds(300)), 1) << "a second report";
        EXPECT_FALSE(probe->detector()->isStarted());
        if (row.type == 3) {
            EXPECT_TRUE(logs.contains("warning", "NAT:全锥形, ipv4"));
            EXPECT_TRUE(logs.contains("info", "NAT_FULL_CONE, ipv4 mapped:127.0.0.1:"));
        } else {
            EXPECT_TRUE(logs.contains("info", "NAT_NONE, ipv4 mapped:127.0.0.1:"));
        }
    }
}

TEST_P(NatLoopback, StartTwiceRunsOneDetectionAndKeepaliveFollowsTheVerdict) {
    testsupport::LogCapture logs;
    auto probe = NatProbe::create();
    probe->configure(stunSettings("127.0.0.1", server().port()), "0.0.0.0");
    auto out = probe->detect(std::chrono::seconds(10), 2);
    ASSERT_TRUE(out.reported);
    // Detection was asked for with a start count of 2; a single connect line shows that the second
    // start opened nothing new.
    EXPECT_EQ(logs.count("info", "stun connect, local:"), 1u);
    EXPECT_EQ(probe->reportsAfter(std::chrono::milliseconds(300)), 1);

    // Without this check a blocked verdict would cost three waits of 3 s below and then fail with
    // a less clear message.
    ASSERT_NE(out.type, 1) << "the verdict was UDP blocking: no keepalive follows it\n" << logs.lines();

    // The keepalive's answer is read: the round trip is logged once. A
    // keepalive is one datagram, sent again each period in use; here it is
    // sent again if a loaded machine lost the answer.
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        probe->sync([&] { probe->detector()->keepAlive(); });
        answered = logs.waitFor("info", "Recv stun heartbeat, rtt:", std::chrono::seconds(3));
    }
    EXPECT_TRUE(answered) << logs.lines();
    EXPECT_FALSE(logs.contains("error", "map address changed"));
}

TEST_P(NatLoopback, NullUrlFallsBackToTheBuiltInHost) {
    testsupport::LogCapture logs;
    auto probe = NatProbe::create();
    // The last argument is the host to fall back to. The log lines below prove that it replaced
    // "null" and went through name resolution.
    probe->configure(stunSettings("null", server().port(), 100, 5, "localhost"), "0.0.0.0");
    auto out = probe->detect();
    ASSERT_TRUE(out.reported) << logs.lines();
    EXPECT_EQ(out.type, 3);
    EXPECT_TRUE(logs.contains("info", "Parse stun url:localhost"));
    EXPECT_TRUE(logs.contains("info", "DNS resolution succeeded"));
}

// GoogleTest builds each case's name from this function's result, so the names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, NatLoopback,
                         ::testing::Values(StunServer::Kind::Coturn, StunServer::Kind::Stund),
                         [](const auto &info) { return std::string(StunServer::name(info.param)); });

TEST(NatLoopbackOneAddress, CoturnWithoutOtherAddressGivesSymmetricWithItsOwnLog) {
    ASSERT_TRUE(testsupport::haveTool("turnserver", "coturn"));
    StunServer coturn(StunServer::Kind::Coturn, {"127.0.0.1"}, 0);
    testsupport::LogCapture logs;
    auto probe = NatProbe::create();
    probe->configure(stunSettings("127.0.0.1", coturn.port()), "0.0.0.0");
    auto out = probe->detect();
    ASSERT_TRUE(out.reported) << logs.lines();
    EXPECT_EQ(out.type, 6);
    // The error text is a reason, a bar, then the STUN host that was asked.
    EXPECT_EQ(out.error, "stun changed-address missing|stun:127.0.0.1");
    EXPECT_TRUE(logs.contains("error", "NAT_STUN_NO_CHANGED_ADDR, ipv4 mapped:127.0.0.1:"));
    // A missing second address must not be logged as a wrong one.
    EXPECT_FALSE(logs.contains("error", "NAT_STUN_CHANGED_ADDR_ERROR"));
    // Such a verdict arms no keepalive.
    probe->sync([&] { probe->detector()->keepAlive(); });
    EXPECT_EQ(logs.count("info", "Recv stun heartbeat"), 0u);
}

TEST(NatLoopbackOneAddress, Ipv6StopsAfterTheFirstAnswer) {
    ASSERT_TRUE(testsupport::haveTool("turnserver", "coturn"));
    StunServer coturn(StunServer::Kind::Coturn, {"::1"}, 0);
    struct Row {
        const char *network;
        int type;
    } rows[] = {{"::1", 2}, {"::", 3}};
    // Both rows use the same server but a fresh probe and log, so no count carries over. As with
    // IPv4, a mapped address equal to the configured one gives 2, and "::" gives 3.
    for (auto &row : rows) {
        testsupport::LogCapture logs;
        auto probe = NatProbe::create("::");
        ASSERT_TRUE(probe);
        probe->configure(stunSettings("::1", coturn.port()), row.network);
        auto out = probe->detect();
        ASSERT_TRUE(out.reported) << logs.lines();
        EXPECT_EQ(out.type, row.type) << row.network << "\n" << logs.lines();
        EXPECT_EQ(out.info.map_ip1, "::1");
        // No change request and no second address: one probe only.
        EXPECT_EQ(logs.count("warning", "NAT:全锥形"), 0u);
        // Over IPv4 the same one-address set-up ends in this error; here the first answer already
        // settles the verdict.
        EXPECT_FALSE(logs.contains("error", "NAT_STUN_NO_CHANGED_ADDR"));
    }
}

TEST(NatLoopbackSilent, NoAnswerIsUdpBlockedAndAHostNameAsAddressSendsNothing) {
    // No server is started on this port, so requests to it get no STUN answer.
    int silent = testsupport::freePort(true);
    {
        testsupport::LogCapture logs;
        auto probe = NatProbe::create();
        // Short retransmissions: 20, 40, 80, 160, 320 ms, time-out at 960.
        probe->configure(stunSettings("127.0.0.1", silent, 20, 5), "0.0.0.0");
        auto out = probe->detect();
        ASSERT_TRUE(out.reported);
        EXPECT_EQ(out.type, 1);
        EXPECT_EQ(out.error, "udp blocking|stun:127.0.0.1");
        // With no answer there is no mapped address, so the log line gives the local one.
        EXPECT_TRUE(logs.contains("error", "NAT_UDP_BLOCKING, ipv4 local:0.0.0.0:"));
        probe->sync([&] { probe->detector()->keepAlive(); });
        EXPECT_EQ(logs.count("info", "Recv stun heartbeat"), 0u);
    }
    {
        testsupport::LogCapture logs;
        auto probe = NatProbe::create();
        probe->configure(stunSettings("", 0, 20, 2), "0.0.0.0");
        // Must come after configure, which sets an empty host and port 0, and before detect. A
        // host name given this way is not resolved, unlike the URL in the fallback test.
        probe->sync([&] { probe->detector()->setStunAddress("stun.example", 3478); });
        auto out = probe->detect();
        ASSERT_TRUE(out.reported);
        // The verdict is the same as for a silent server; only the log line tells the two causes
        // apart.
        EXPECT_EQ(out.type, 1);
        EXPECT_TRUE(logs.contains("error", "stun.example Invalid ipv4 address, Address not supported"));
    }
}

} // namespace
