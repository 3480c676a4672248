// The QUIC socket's send backlog and address handling.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "QuicTestPair.h"
#include "transport/ZVQuicSocket.h"

using namespace quictest;

TEST(ZVQuicSocket, BacklogAboveTheLimitAsksTheLibraryToWait) {
    auto poller = startPoller("quic backlog");
    // The two rows sit on either side of the limit. The test is made on what is already queued,
    // not on what the new datagram would add: with 40960 bytes waiting another datagram is still
    // taken, with 40961 it is not.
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
            // Fills the queue in blocks of 1024. 40960 is exactly 40 blocks; 40961 needs one more
            // datagram of a single byte, which is still accepted because the queue stands at the
            // limit and not above it when it comes.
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
                // Closing the socket throws its queue away. If those bytes stayed in the count,
                // this call would return -2 again and the library would wait for a drain that
                // cannot come.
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
        // The socket is bound but has no peer, so the peer address is null and its length 0, while
        // the local side is already known.
        EXPECT_EQ(quic->getPeerAddr(), nullptr); // never connected
        EXPECT_EQ(quic->getPeerAddrLen(), 0);
        EXPECT_EQ(quic->getLocalHostIp(), "127.0.0.1");
        EXPECT_EQ(quic->getPoller(), poller);
        // An IPv4 local address cannot be paired with an IPv6 peer. The constructor path reports
        // this by throwing, not by returning null.
        EXPECT_THROW(
            ZVQuic::ZVQuicSocket::createConnectionSocket(nullptr, poller, "127.0.0.1", 0, "::1", 4433),
            std::runtime_error);
    });
}

namespace {

// A plain UDP reader on 127.0.0.1 with a 2 s receive time-out.
struct Reader {
    // The port is left at zero, so the system picks a free one on bind. getsockname then writes it
    // back into addr, from where the test takes the address to send to.
    Reader() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
        timeval tv{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Reader() { ::close(fd); }
    // Each recv returns one datagram, so an entry of the result is one datagram with its own
    // length. When the time-out ends the wait the list is shorter than count, and the caller has
    // to check its size before indexing.
    std::vector<std::string> read(size_t count) {
        std::vector<std::string> out;
        char buf[2048];
        while (out.size() < count) {
            auto n = ::recv(fd, buf, sizeof(buf), 0);
            if (n < 0) {
                break;
            }
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
    int fd;
    sockaddr_in addr{};
};

// The period of 23 makes misplaced pieces visible. 300 leaves a remainder of 1, so the pieces at
// 0, 300, 600 and 900 start with a, b, c and d, and a swapped or repeated datagram differs from
// the expected one.
std::string pattern(size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) {
        s[i] = static_cast<char>('a' + i % 23);
    }
    return s;
}

} // namespace

TEST(ZVQuicSocket, BatchArrivesAsItsDatagramsInOrder) {
    auto poller = startPoller("quic batch");
    Reader reader;
    // 1020 bytes with a datagram size of 300 make three full datagrams and a last one of 120, so
    // the short tail is tested too.
    auto data = pattern(3 * 300 + 120);
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.data());
    // To an address (the server's form) and to the connected peer (the
    // client's form, no address).
    for (bool connected : {false, true}) {
        // Declared outside the poller task so that the socket outlives the send while the reader
        // collects. It is released on the poller at the end of the round, the thread it was
        // created on.
        ZVQuic::ZVQuicSocket::Ptr quic;
        poller->sync([&] {
            if (connected) {
                quic = ZVQuic::ZVQuicSocket::createConnectionSocket(nullptr, poller, "127.0.0.1", 0,
                                                                    "127.0.0.1", ntohs(reader.addr.sin_port));
            } else {
                auto sock = toolkit::Socket::createSocket(poller, true);
                ASSERT_TRUE(sock->bindUdpSock(0, "127.0.0.1"));
                quic = ZVQuic::ZVQuicSocket::createListenSocket(nullptr, poller, sock);
            }
            ASSERT_TRUE(quic);
            auto r = connected ? quic->sendBatch(bytes, data.size(), 300, nullptr, 0)
                               : quic->sendBatch(bytes, data.size(), 300,
                                                 reinterpret_cast<const sockaddr *>(&reader.addr),
                                                 sizeof(reader.addr));
            // The return value counts bytes of the batch and not datagrams: 1020, not 4.
            EXPECT_EQ(r, static_cast<int64_t>(data.size()));
        });
        auto got = reader.read(4);
        ASSERT_EQ(got.size(), 4u) << connected;
        EXPECT_EQ(got[0], data.substr(0, 300));
        EXPECT_EQ(got[1], data.substr(300, 300));
        EXPECT_EQ(got[2], data.substr(600, 300));
        EXPECT_EQ(got[3], data.substr(900));
        poller->sync([&] { quic.reset(); });
    }
}

TEST(ZVQuicSocket, BatchBehindTheBacklogTakesWholeDatagramsUpToTheLimit) {
    auto poller = startPoller("quic batch backlog");
    poller->sync([&] {
        // Without a descriptor everything waits in the toolkit queue.
        auto sock = toolkit::Socket::createSocket(poller, true);
        auto quic = ZVQuic::ZVQuicSocket::createConnectionSocket(sock);
        std::string block(1024, 'x');
        const auto *b = reinterpret_cast<const uint8_t *>(block.data());
        // Leaves room for exactly one datagram of 300 below the limit. The fill is 39 blocks of
        // 1024 and one of 724, 40660 bytes in all.
        size_t left = ZVQuic::ZVQuicSocket::kMaxBacklog - 300;
        while (left > 0) {
            size_t n = std::min(left, block.size());
            ASSERT_NE(quic->sendMsg(b, n), -2);
            left -= n;
        }
        // 40660 queued: the first two of three go (the second reaches the
        // limit), the third would pass it.
        EXPECT_EQ(quic->sendBatch(b, 900, 300, nullptr, 0), 600);
        // With 41260 bytes queued not even the first datagram fits, and the answer is -2, would
        // block, instead of 0.
        EXPECT_EQ(quic->sendBatch(b, 900, 300, nullptr, 0), -2);
    });
}
