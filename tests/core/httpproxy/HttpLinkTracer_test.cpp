// The link objects: relay totals read and cleared, the others counting
// nothing, and the fixed link types.
#include <gtest/gtest.h>

#include "httpproxy/HttpLinkTracer.h"
#include "Network/sockutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <cstring>

using namespace ZVN;

// POST bytes go to the send total and both GET and OTHER bytes to the receive total: 100 + 100 =
// 200 sent, 50 + 10 = 60 received.
TEST(LinkObjects, RelayTotalsReadAndClear) {
    ZVLinkInterfaceImpl relay;
    EXPECT_EQ(relay.getLinkType(), ZVLINK_RELAY);
    relay.addStatistics(ZVLinkStatisticsInterface::HTTP_POST, 100);
    relay.addStatistics(ZVLinkStatisticsInterface::HTTP_POST, 100);
    relay.addStatistics(ZVLinkStatisticsInterface::HTTP_GET, 50);
    relay.addStatistics(ZVLinkStatisticsInterface::HTTP_OTHER, 10);
    EXPECT_EQ(relay.getSendTotal(), 200u);
    EXPECT_EQ(relay.getRecvTotal(), 60u);
    // Reading is what clears a total, and each getter clears just its own: the receive total was
    // still 60 after the first read of the send total.
    EXPECT_EQ(relay.getSendTotal(), 0u);
    EXPECT_EQ(relay.getRecvTotal(), 0u);
    EXPECT_EQ(relay.m_reported_node_change_cnt, -1);
}

TEST(LinkObjects, OthersCountNothing) {
    LocalInterfaceImpl local;
    DDNSLinkInterfaceImpl ddns;
    XQuicLinkInterfaceImpl quic;
    EXPECT_EQ(local.getLinkType(), ZVLINK_LOCAL);
    EXPECT_EQ(ddns.getLinkType(), ZVLINK_DDNS);
    EXPECT_EQ(quic.getLinkType(), ZVLINK_P2P);
    EXPECT_EQ(local.addStatistics(ZVLinkStatisticsInterface::HTTP_GET, 5), 0);
    EXPECT_EQ(ddns.addStatistics(ZVLinkStatisticsInterface::HTTP_POST, 5), 0);
    EXPECT_EQ(quic.addStatistics(ZVLinkStatisticsInterface::HTTP_GET, 5), 0);
    // The byte comparison alone would only show that the link's figures match a default object.
    // The sum below shows that the default itself is zero.
    auto s = quic.getConStatus();
    ZVConnectionStats zero;
    EXPECT_EQ(0, memcmp(&s, &zero, sizeof(s)));
    EXPECT_EQ(zero.rtt + zero.local_send_bitrate + zero.local_recv_bitrate + zero.local_send_queue +
                  zero.peer_send_bitrate + zero.peer_recv_bitrate + zero.peer_send_queue,
              0u);
    // The flag and its time are set by separate calls, so a caller that disables a link has to set
    // both.
    EXPECT_FALSE(local.getDisableState());
    local.setDisableState(true);
    local.setDisableTs(42);
    EXPECT_TRUE(local.getDisableState());
    EXPECT_EQ(local.getDisableTs(), 42);
}

// Relay hosts in tests and demo are names under "localhost": answered by the
// resolver itself, never asked of the system.
TEST(LinkObjects, LoopbackNamesResolveLocally) {
    // Covers the bare name, one and two labels in front of it, mixed case, and a trailing dot as
    // in a fully qualified name.
    for (const char *name : {"localhost", "nas1.localhost", "NAS1.LocalHost.", "a.b.localhost"}) {
        sockaddr_storage addr{};
        ASSERT_TRUE(toolkit::SockUtil::getDomainIP(name, 80, addr, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0))
            << name;
        EXPECT_EQ(addr.ss_family, AF_INET) << name;
        // The address is held in network byte order, hence htonl around the host-order constant
        // for 127.0.0.1.
        EXPECT_EQ(reinterpret_cast<sockaddr_in &>(addr).sin_addr.s_addr, htonl(INADDR_LOOPBACK)) << name;
        // The same buffer is used again, so the family check below also shows that the IPv4 result
        // was overwritten.
        ASSERT_TRUE(toolkit::SockUtil::getDomainIP(name, 80, addr, AF_INET6, SOCK_STREAM, IPPROTO_TCP, 0))
            << name;
        EXPECT_EQ(addr.ss_family, AF_INET6) << name;
        EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6 &>(addr).sin6_addr)) << name;
    }
}
