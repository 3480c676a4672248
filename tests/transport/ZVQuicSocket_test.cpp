// The QUIC socket's send backlog and address handling.
#include <gtest/gtest.h>

#include <stdexcept>

#include "QuicTestPair.h"
#include "transport/ZVQuicSocket.h"

using namespace quictest;

TEST(ZVQuicSocket, BacklogAboveTheLimitAsksTheLibraryToWait) {
    auto poller = startPoller("quic backlog");
    struct Case {
        size_t queued;  // bytes handed to a socket that cannot write
        int64_t expect; // next sendMsg: -2 would block, else accepted
    };
    for (auto c : {Case{40960, 0}, Case{40961, -2}}) {
        poller->sync([&] {
            // Without a descriptor every datagram waits in the queue unsent.
            auto sock = toolkit::Socket::createSocket(poller, true);
            auto quic = ZVQuic::ZVQuicSocket::createConnectionSocket(sock);
            std::string block(1024, 'x');
            size_t left = c.queued;
            while (left > 0) {
                size_t n = std::min(left, block.size());
                EXPECT_NE(quic->sendMsg(reinterpret_cast<const uint8_t *>(block.data()), n), -2);
                left -= n;
            }
            auto r = quic->sendMsg(reinterpret_cast<const uint8_t *>(block.data()), 100);
            if (c.expect == -2) {
                EXPECT_EQ(r, -2) << c.queued;
                // Dropped datagrams leave the backlog: sending resumes.
                sock->closeSock(true);
                EXPECT_NE(quic->sendMsg(reinterpret_cast<const uint8_t *>(block.data()), 100), -2);
            } else {
                EXPECT_NE(r, -2) << c.queued;
            }
        });
    }
}

TEST(ZVQuicSocket, AddressesOfATakenOverSocket) {
    auto poller = startPoller("quic addr");
    poller->sync([&] {
        auto sock = toolkit::Socket::createSocket(poller, true);
        ASSERT_TRUE(sock->bindUdpSock(0, "127.0.0.1"));
        auto quic = ZVQuic::ZVQuicSocket::createConnectionSocket(sock);
        EXPECT_NE(quic->getLocalAddr(), nullptr);
        EXPECT_EQ(quic->getPeerAddr(), nullptr); // never connected
        EXPECT_EQ(quic->getPeerAddrLen(), 0);
        EXPECT_EQ(quic->getLocalHostIp(), "127.0.0.1");
        EXPECT_EQ(quic->getPoller(), poller);
        EXPECT_THROW(
            ZVQuic::ZVQuicSocket::createConnectionSocket(nullptr, poller, "127.0.0.1", 0, "::1", 4433),
            std::runtime_error);
    });
}
