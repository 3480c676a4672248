// The hole puncher on its poller with a fake clock: answers and path
// selection fed with crafted datagrams, port-scan bounds, the attempt's
// time-out, the key and the refused targets. Sends are recorded, not made,
// except where the sealed datagram itself is checked on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeTimeline.h"
#include "LogCapture.h"
#include "Network/Socket.h"
#include "Network/sockutil.h"
#include "Poller/EventPoller.h"
#include "Util/util.h"
#include "p2p/controller/P2PController.h"
#include "p2p/hole/Candidate.h"
#include "p2p/hole/HolePunchCipher.h"
#include "p2p/hole/P2PHolePuncher.h"
#include "p2p/hole/StunMessage.h"

using namespace p2sp;

namespace {

struct Sent {
    int fd = -1;
    std::string ip;
    uint16_t port = 0;
    unsigned ttl = 0;
    std::string bytes; // plain
    uint16_t type() const { return static_cast<uint16_t>((uint8_t(bytes[0]) << 8) | uint8_t(bytes[1])); }
    uint32_t magic() const {
        uint32_t m;
        std::memcpy(&m, bytes.data() + 4, 4);
        return ntohl(m);
    }
    std::string txid() const { return bytes.substr(8, 12); }
};

class RecordingPuncher : public P2PHolePuncher {
public:
    using P2PHolePuncher::P2PHolePuncher;
    void onSocketSend(const std::shared_ptr<toolkit::Socket> &socket,
                      const std::shared_ptr<toolkit::Buffer> &packet, sockaddr *peer, int peerLength,
                      unsigned int ttl) override {
        Sent s;
        s.fd = socket->rawFD();
        s.ip = toolkit::SockUtil::inet_ntoa(peer);
        s.port = toolkit::SockUtil::inet_port(peer);
        s.ttl = ttl;
        s.bytes.assign(packet->data(), packet->size());
        {
            std::lock_guard<std::mutex> lck(lock);
            sent.push_back(s);
        }
        if (passThrough) {
            P2PHolePuncher::onSocketSend(socket, packet, peer, peerLength, ttl);
        }
    }
    std::vector<Sent> take() {
        std::lock_guard<std::mutex> lck(lock);
        auto out = std::move(sent);
        sent.clear();
        return out;
    }
    std::mutex lock;
    std::vector<Sent> sent;
    bool passThrough = false;
};

std::string datagram(uint16_t type, uint32_t magic, const std::string &txid, const std::string &user) {
    std::string out(20, '\0');
    out[0] = char(type >> 8);
    out[1] = char(type & 0xFF);
    uint16_t len = static_cast<uint16_t>(user.size() + 4);
    out[2] = char(len >> 8);
    out[3] = char(len & 0xFF);
    uint32_t m = htonl(magic);
    std::memcpy(&out[4], &m, 4);
    std::memcpy(&out[8], txid.data(), 12);
    out += char(0);
    out += char(6);
    out += char(user.size() >> 8);
    out += char(user.size() & 0xFF);
    out += user;
    return out;
}

const std::string kSession = "3f1c2a9e-5b7d-4c1e-8a2b-0d9e8f7a6b5c";
const std::string kPeerTx = "PEER-TX-0001";

class PuncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        poller = std::make_shared<toolkit::EventPoller>("punch test");
        poller->runLoop(false, false);
        timeline = std::make_shared<FakeTimeline>();
    }
    void TearDown() override {
        onPoller([&] {
            puncher.reset();
            main.reset();
            lan.reset();
        });
    }
    void onPoller(const std::function<void()> &f) { poller->sync(f); }

    // A puncher of this side on sockets bound to 127.0.0.1.
    void make(P2PClientType side, const std::string &key = std::string()) {
        onPoller([&] {
            main = toolkit::Socket::createSocket(poller, true);
            lan = toolkit::Socket::createSocket(poller, true);
            ASSERT_TRUE(main->bindUdpSock(0, "127.0.0.1", true));
            ASSERT_TRUE(lan->bindUdpSock(0, "127.0.0.1", true));
            puncher = std::make_shared<RecordingPuncher>(7, main, lan, false);
            puncher->setTimeSource(timeline);
            puncher->setAccessConfig(settings);
            puncher->setAESKey(key);
            puncher->init(side, false);
            puncher->setHolePunchCallback([this](uint64_t, P2PControllerEventType type,
                                                 const P2PHolePunchInfo &) { events.push_back(type); });
        });
    }
    P2PHolePunchInfo info(const std::string &peerIp = "127.0.0.1", uint16_t peerPort = 40000) {
        P2PHolePunchInfo i;
        i.local_id = "local";
        i.remote_id = "peer";
        i.local_nat.nat_type = NAT_PORT_RESTRICTED_CONE;
        i.local_nat.local_ip = "127.0.0.1";
        i.local_nat.local_port = main->get_local_port();
        i.remote_nat.nat_type = NAT_PORT_RESTRICTED_CONE;
        i.remote_nat.map_ip1 = peerIp;
        i.remote_nat.map_port1 = peerPort;
        return i;
    }
    // An attempt with one request sent to the peer's mapping.
    std::string startWithRequest(const P2PHolePunchInfo &i) {
        std::string tx;
        onPoller([&] {
            ASSERT_TRUE(puncher->startConnect("peer", kSession, i));
            ASSERT_TRUE(puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 64, false, false));
            auto s = puncher->take();
            ASSERT_EQ(s.size(), 1u);
            tx = s[0].txid();
        });
        return tx;
    }
    void feed(const std::string &bytes, int fd, const std::string &ip, uint16_t port) {
        onPoller([&] {
            std::string copy = bytes;
            puncher->onHolePunchingPacket(reinterpret_cast<unsigned char *>(copy.data()),
                                          static_cast<unsigned>(copy.size()), fd, ip, port);
        });
    }
    // Lets posted results run.
    void drain() {
        onPoller([] {});
        onPoller([] {});
    }
    std::shared_ptr<HolePunchConnection> conn() {
        std::shared_ptr<HolePunchConnection> c;
        onPoller([&] { c = puncher->getConnectionByRemoteId("peer"); });
        return c;
    }

    toolkit::EventPoller::Ptr poller;
    std::shared_ptr<FakeTimeline> timeline;
    P2PAccessSettings settings;
    std::shared_ptr<toolkit::Socket> main, lan;
    std::shared_ptr<RecordingPuncher> puncher;
    std::vector<P2PControllerEventType> events;
};

size_t countMagic(const std::vector<Sent> &s, uint16_t type, uint32_t magic) {
    size_t n = 0;
    for (auto &x : s) {
        n += x.type() == type && x.magic() == magic;
    }
    return n;
}

} // namespace

// The side "app" selects a path once a request and a response arrived on
// the same key, in either order, and confirms it 20 times echoing the
// peer's request id.
TEST_F(PuncherTest, AppSelectsOnRequestAndResponseInEitherOrder) {
    for (bool requestFirst : {true, false}) {
        SCOPED_TRACE(requestFirst ? "request first" : "response first");
        events.clear();
        make(P2P_CLIENT_APP);
        auto tx = startWithRequest(info());
        auto request = datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession);
        auto response = datagram(STUN_BINDING_RESPONSE, kHolePunchMagic, tx, kSession);
        feed(requestFirst ? request : response, main->rawFD(), "127.0.0.1", 40000);
        EXPECT_FALSE(conn()->selected);
        auto first = puncher->take();
        if (requestFirst) {
            // Answered retry-count times, plus one counter-request.
            EXPECT_EQ(countMagic(first, STUN_BINDING_RESPONSE, kHolePunchMagic), 5u);
            EXPECT_EQ(countMagic(first, STUN_BINDING_REQUEST, kHolePunchMagic), 1u);
        }
        feed(requestFirst ? response : request, main->rawFD(), "127.0.0.1", 40000);
        ASSERT_TRUE(conn()->selected);
        auto sent = puncher->take();
        size_t confirms = 0;
        for (auto &s : sent) {
            if (s.type() == STUN_BINDING_RESPONSE && s.magic() == kHolePunchConfirmMagic) {
                ++confirms;
                EXPECT_EQ(s.txid(), kPeerTx);
                EXPECT_EQ(s.ttl, 64u);
                EXPECT_EQ(s.port, 40000);
            }
        }
        EXPECT_EQ(confirms, 20u);
        drain();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0], P2P_HOLE_PUNCH_SUCCEED_IPV4);
        // After the selection nothing is answered any more.
        feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, "OTHER-TX-002", kSession), main->rawFD(),
             "127.0.0.1", 40001);
        EXPECT_TRUE(puncher->take().empty());
        TearDown();
    }
}

// Different keys never select; a second request on one key is answered
// again but gets no second counter-request.
TEST_F(PuncherTest, AppNeedsBothOnOneKey) {
    make(P2P_CLIENT_APP);
    auto tx = startWithRequest(info());
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchMagic, tx, kSession), main->rawFD(), "127.0.0.1", 40000);
    // The same peer, other port: another key.
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession), main->rawFD(), "127.0.0.1",
         40002);
    EXPECT_FALSE(conn()->selected);
    puncher->take();
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession), main->rawFD(), "127.0.0.1",
         40002);
    auto again = puncher->take();
    EXPECT_EQ(countMagic(again, STUN_BINDING_RESPONSE, kHolePunchMagic), 5u);
    EXPECT_EQ(countMagic(again, STUN_BINDING_REQUEST, kHolePunchMagic), 0u);
    EXPECT_FALSE(conn()->selected);
    // Unknown sessions and empty user names are dropped without a word.
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, "other-session"), main->rawFD(),
         "127.0.0.1", 40000);
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, ""), main->rawFD(), "127.0.0.1", 40000);
    EXPECT_TRUE(puncher->take().empty());
}

// The side "nas" selects only on a confirmation that echoes the id of its
// own request on that path.
TEST_F(PuncherTest, NasSelectsOnlyOnConfirmation) {
    make(P2P_CLIENT_NAS);
    auto tx = startWithRequest(info());
    testsupport::LogCapture log;
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchMagic, tx, kSession), main->rawFD(), "127.0.0.1", 40000);
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession), main->rawFD(), "127.0.0.1",
         40000);
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchMagic, tx, kSession), main->rawFD(), "127.0.0.1", 40000);
    EXPECT_FALSE(conn()->selected);
    // A confirmation with an id the nas never sent.
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchConfirmMagic, "NOT-OUR-TXID", kSession), main->rawFD(),
         "127.0.0.1", 40000);
    EXPECT_FALSE(conn()->selected);
    EXPECT_TRUE(log.contains("error", "candidate not found!"));
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchConfirmMagic, tx, kSession), main->rawFD(), "127.0.0.1",
         40000);
    ASSERT_TRUE(conn()->selected);
    EXPECT_EQ(conn()->selected->getRemotePort(), 40000);
    // The nas sends no confirmation of its own.
    EXPECT_EQ(countMagic(puncher->take(), STUN_BINDING_RESPONSE, kHolePunchConfirmMagic), 0u);
    drain();
    EXPECT_EQ(events, std::vector<P2PControllerEventType>{P2P_HOLE_PUNCH_SUCCEED_IPV4});
}

// A request matches a candidate by address and port: one from another
// address with the same port is a path of its own and answered there.
TEST_F(PuncherTest, RequestMatchesAddressAndPort) {
    make(P2P_CLIENT_APP);
    startWithRequest(info("127.0.0.1", 40000));
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession), main->rawFD(), "127.0.0.2",
         40000);
    auto sent = puncher->take();
    ASSERT_FALSE(sent.empty());
    for (auto &s : sent) {
        EXPECT_EQ(s.ip, "127.0.0.2");
        EXPECT_EQ(s.fd, main->rawFD());
    }
    EXPECT_EQ(conn()->candidates.size(), 2u);
    // The first path keeps its own peer and id: nothing echoes 127.0.0.2's.
    unsigned char id[12];
    conn()->candidates.front()->getRemoteTransactionId(id);
    EXPECT_NE(std::string(reinterpret_cast<char *>(id), 12), kPeerTx);
}

// The link's peer is the chosen path's: a later response from another
// path does not move it.
TEST_F(PuncherTest, SocketIdFixedAtSelection) {
    make(P2P_CLIENT_APP);
    auto txA = startWithRequest(info("127.0.0.1", 40000));
    std::string txB;
    onPoller([&] {
        auto c = puncher->getConnectionByRemoteId("peer");
        c->info.remote_nat.map_ip1 = "127.0.0.3";
        c->info.remote_nat.map_port1 = 40003;
        puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 64, false, false);
        txB = puncher->take().at(0).txid();
    });
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession), main->rawFD(), "127.0.0.1",
         40000);
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchMagic, txA, kSession), main->rawFD(), "127.0.0.1", 40000);
    ASSERT_TRUE(conn()->selected);
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchMagic, txB, kSession), main->rawFD(), "127.0.0.3", 40003);
    auto chosen = toolkit::SockUtil::make_sockaddr("127.0.0.1", 40000);
    auto expected = toolkit::makeSockIdHex(reinterpret_cast<const sockaddr *>(&chosen));
    EXPECT_EQ(conn()->socket_id, expected);
}

// One event per attempt: the time-out fires once after the configured
// total, removes the attempt, and nothing is reported after it.
TEST_F(PuncherTest, TimeoutOnceAndNothingAfter) {
    make(P2P_CLIENT_APP);
    auto tx = startWithRequest(info());
    // A second attempt for the same peer replaces the first and its timers.
    onPoller([&] {
        puncher->startConnect("peer", kSession, info());
        timeline->advance(7999);
    });
    EXPECT_TRUE(events.empty());
    onPoller([&] { timeline->advance(1); });
    EXPECT_EQ(events, std::vector<P2PControllerEventType>{P2P_HOLE_PUNCH_TIMEOUT_IPV4});
    EXPECT_FALSE(conn());
    feed(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession), main->rawFD(), "127.0.0.1",
         40000);
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchMagic, tx, kSession), main->rawFD(), "127.0.0.1", 40000);
    onPoller([&] { timeline->advance(60000); });
    drain();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(timeline->pending(), 0u);
}

// Local scans from P + 1 .. P + 381, or the last 381 ports below 65535,
// all with the low TTL; then one second round with the high TTL.
TEST_F(PuncherTest, LocalScanBounds) {
    struct Row {
        uint16_t localPort;
        unsigned start;
    } rows[] = {{20000, 20001}, {65400, 65155}, {65535, 65155}};
    for (auto row : rows) {
        SCOPED_TRACE(row.localPort);
        make(P2P_CLIENT_APP);
        testsupport::LogCapture log;
        onPoller([&] {
            auto i = info("198.51.100.7", 40000);
            i.local_nat.local_port = row.localPort;
            puncher->startConnect("peer", kSession, i);
            EXPECT_TRUE(puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 4, true, true));
        });
        auto sent = puncher->take();
        // Binds of ports in use fail and are counted; none goes elsewhere.
        EXPECT_GE(sent.size(), 300u);
        EXPECT_LE(sent.size(), 382u);
        for (auto &s : sent) {
            EXPECT_EQ(s.ip, "198.51.100.7");
            EXPECT_EQ(s.ttl, 4u);
        }
        EXPECT_TRUE(log.contains("info", "start:" + std::to_string(row.start) + ", total:380"))
            << log.lines();
        // Both flags: the local scan only, so no remote sweep follows.
        // Scan ports send once: only the leading request on the main
        // socket retransmits.
        auto scanPortSends = [&](const std::vector<Sent> &v) {
            size_t n = 0;
            for (auto &x : v) {
                n += x.fd != main->rawFD();
            }
            return n;
        };
        onPoller([&] { timeline->advance(2999); });
        EXPECT_EQ(scanPortSends(puncher->take()), 0u);
        onPoller([&] { timeline->advance(1); });
        auto second = puncher->take();
        EXPECT_EQ(second.size(), conn()->candidates.size());
        for (auto &s : second) {
            EXPECT_EQ(s.ttl, 64u);
        }
        onPoller([&] { timeline->advance(4000); });
        EXPECT_EQ(scanPortSends(puncher->take()), 0u);
        // One scan per attempt.
        onPoller([&] { EXPECT_FALSE(puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 4, true, false)); });
        TearDown();
    }
}

// Twenty sweeps 300 ms apart, each after the four leading requests; the
// first port moves up by 10 per sweep; the 21st run stops.
TEST_F(PuncherTest, RemoteScanSweeps) {
    make(P2P_CLIENT_APP);
    testsupport::LogCapture log;
    onPoller([&] {
        puncher->startConnect("peer", kSession, info("198.51.100.7", 40000));
        EXPECT_TRUE(puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 64, false, true));
        timeline->advance(1);
    });
    auto first = puncher->take();
    ASSERT_EQ(first.size(), 4u + 168u);
    EXPECT_EQ(first[0].port, 40000);
    EXPECT_EQ(first[1].port, 3725);
    EXPECT_EQ(first[4].port, 2000);
    EXPECT_EQ(first.back().port, 65460);
    for (int sweep = 1; sweep < 20; ++sweep) {
        onPoller([&] { timeline->advance(300); });
        auto s = puncher->take();
        // The leading four of the first sweep retransmit; nothing later does.
        size_t fresh = 0;
        for (auto &x : s) {
            fresh += x.port == 2000 + 10 * sweep;
        }
        EXPECT_EQ(fresh, 1u) << sweep;
    }
    onPoller([&] { timeline->advance(300); });
    EXPECT_TRUE(log.contains("error", "Remote port scanning more than 20 count"));
    size_t sweeps = log.count("info", "Remote port scanning, remote_id:peer");
    EXPECT_EQ(sweeps, 20u);
}

// Scans are refused towards what cannot be one peer's mapping; a LAN
// address outside the private ranges is refused for direct connects.
TEST_F(PuncherTest, RefusedTargets) {
    for (const char *ip : {"0.0.0.0", "127.0.0.1", "224.0.0.251", "255.255.255.255", "not an address"}) {
        SCOPED_TRACE(ip);
        make(P2P_CLIENT_APP);
        onPoller([&] {
            puncher->startConnect("peer", kSession, info(ip, 40000));
            EXPECT_FALSE(puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 4, true, false));
            EXPECT_FALSE(puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 64, false, true));
            timeline->advance(1000);
        });
        EXPECT_TRUE(puncher->take().empty());
        TearDown();
    }
    struct Row {
        const char *lan;
        bool sent;
    } rows[] = {{"192.168.1.5", true},  {"10.1.2.3", true},   {"172.20.0.9", true},
                {"203.0.113.9", false}, {"127.0.0.1", false}, {"0.0.0.0", false}};
    for (auto row : rows) {
        SCOPED_TRACE(row.lan);
        make(P2P_CLIENT_APP);
        onPoller([&] {
            auto i = info();
            i.remote_nat.lan_local_ip = row.lan;
            i.remote_nat.lan_local_port = 41000;
            puncher->startConnect("peer", kSession, i);
            EXPECT_EQ(puncher->startDirectConnect("peer"), row.sent);
        });
        auto sent = puncher->take();
        ASSERT_EQ(sent.size(), row.sent ? 1u : 0u);
        if (row.sent) {
            EXPECT_EQ(sent[0].fd, lan->rawFD());
            EXPECT_EQ(sent[0].ttl, 64u);
        }
        TearDown();
    }
}

// With a key, only datagrams that open under it count; a key that is not
// 32 bytes long is refused and the attempt stays plain.
TEST_F(PuncherTest, KeyedDatagrams) {
    const std::string key(32, 'k');
    make(P2P_CLIENT_APP, key);
    auto tx = startWithRequest(info());
    auto plainRequest = datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession);
    feed(plainRequest, main->rawFD(), "127.0.0.1", 40000);
    EXPECT_TRUE(puncher->take().empty());
    // A bare prefix, and a sealed datagram under another key.
    feed(std::string("\x02\x12\x79\xE1", 4) + plainRequest, main->rawFD(), "127.0.0.1", 40000);
    auto wrong = sealHolePunch(std::string(32, 'x'), reinterpret_cast<const uint8_t *>(plainRequest.data()),
                               plainRequest.size());
    feed(wrong, main->rawFD(), "127.0.0.1", 40000);
    EXPECT_TRUE(puncher->take().empty());
    auto sealed =
        sealHolePunch(key, reinterpret_cast<const uint8_t *>(plainRequest.data()), plainRequest.size());
    feed(sealed, main->rawFD(), "127.0.0.1", 40000);
    EXPECT_EQ(countMagic(puncher->take(), STUN_BINDING_RESPONSE, kHolePunchMagic), 5u);
    (void)tx;
    TearDown();

    testsupport::LogCapture log;
    make(P2P_CLIENT_APP, std::string(16, 'k'));
    EXPECT_TRUE(log.contains("error", "refused aes key, 16"));
    startWithRequest(info());
    feed(plainRequest, main->rawFD(), "127.0.0.1", 40000);
    EXPECT_EQ(countMagic(puncher->take(), STUN_BINDING_RESPONSE, kHolePunchMagic), 5u);
}

// On loopback: each datagram leaves sealed (32 bytes longer) and with its
// own TTL, while the socket's own TTL stays as it was.
TEST_F(PuncherTest, SealedDatagramOnTheWire) {
    const std::string key(32, 'k');
    make(P2P_CLIENT_APP, key);
    int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    int on = 1;
    setsockopt(rx, IPPROTO_IP, IP_RECVTTL, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    socklen_t alen = sizeof(a);
    getsockname(rx, reinterpret_cast<sockaddr *>(&a), &alen);
    puncher->passThrough = true;
    onPoller([&] {
        puncher->startConnect("peer", kSession, info("127.0.0.1", ntohs(a.sin_port)));
        puncher->startP2PConnect("peer", IP_ADDRESS_IPV4, 4, false, false);
    });
    auto plain = puncher->take().at(0).bytes;
    char buf[2048];
    char control[256];
    iovec iov{buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    timeval tv{5, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ssize_t n = recvmsg(rx, &msg, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(plain.size() + kHolePunchSealOverhead));
    int ttl = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
            std::memcpy(&ttl, CMSG_DATA(c), sizeof(int));
        }
    }
    EXPECT_EQ(ttl, 4);
    auto opened = openHolePunch(key, reinterpret_cast<uint8_t *>(buf), static_cast<size_t>(n));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
    int sockTtl = 0;
    socklen_t tl = sizeof(sockTtl);
    getsockopt(main->rawFD(), IPPROTO_IP, IP_TTL, &sockTtl, &tl);
    EXPECT_EQ(sockTtl, 64);
    ::close(rx);
}

// A candidate on a shared socket reports that socket's address; without a
// socket its descriptor is -1.
TEST_F(PuncherTest, CandidateSocketAndAddress) {
    make(P2P_CLIENT_APP);
    onPoller([&] {
        auto none = std::make_shared<Candidate>(poller, false, nullptr);
        EXPECT_EQ(none->getSocket(), -1);
        EXPECT_EQ(none->sendHolePunchingRequest(kSession, 0), -1);
        auto shared = std::make_shared<Candidate>(poller, false, main);
        ASSERT_TRUE(shared->init("0.0.0.0", 1, "127.0.0.1", 40000, puncher));
        EXPECT_EQ(shared->getLocalPort(), main->get_local_port());
        EXPECT_EQ(shared->getLocalIp(), "127.0.0.1");
        EXPECT_EQ(shared->getSocket(), main->rawFD());
        // An own socket never shares a port already bound by someone else.
        auto own = std::make_shared<Candidate>(poller, false, nullptr);
        EXPECT_FALSE(own->init("127.0.0.1", main->get_local_port(), "127.0.0.1", 40000, puncher));
    });
}

namespace {
class NullSession : public toolkit::Session {
public:
    using toolkit::Session::Session;
    void onRecv(const toolkit::Buffer::Ptr &) override {}
    void onError(const toolkit::SockException &) override {}
    void onManager() override {}
};

class RecordingSession : public NullSession {
public:
    using NullSession::NullSession;
    void onRecv(const toolkit::Buffer::Ptr &buf) override {
        std::lock_guard<std::mutex> lck(lock);
        got.emplace_back(buf->data(), buf->size());
    }
    std::vector<std::string> received() {
        std::lock_guard<std::mutex> lck(lock);
        return got;
    }
    std::mutex lock;
    std::vector<std::string> got;
};
} // namespace

// Side "nas": the peer's first QUIC datagrams can be read in the burst that
// selected the path, before the posted result makes the session; they are
// kept (for a selected path only, and only a few) and reach the session.
TEST_F(PuncherTest, NasSessionGetsDatagramsReadBeforeIt) {
    make(P2P_CLIENT_NAS);
    onPoller([&] { puncher->init(P2P_CLIENT_NAS, true); });
    std::shared_ptr<RecordingSession> made;
    P2PHolePuncher::setServerConnectionFactory(
        [&](const std::shared_ptr<toolkit::Socket> &sock, const std::string &, const std::string &,
            const std::string &, uint16_t) { return made = std::make_shared<RecordingSession>(sock); });
    const uint16_t peerPort = 40000;
    auto peerAddr = toolkit::SockUtil::make_sockaddr("127.0.0.1", peerPort);
    const auto peerId = toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&peerAddr));
    auto packet = [](const std::string &text) {
        auto b = toolkit::BufferRaw::create();
        b->assign(text.data(), text.size());
        return toolkit::Buffer::Ptr(b);
    };
    auto tx = startWithRequest(info("127.0.0.1", peerPort));
    onPoller([&] {
        EXPECT_FALSE(puncher->holdForSession(peerId, packet("before selection")));
        auto confirm = datagram(STUN_BINDING_RESPONSE, kHolePunchConfirmMagic, tx, kSession);
        puncher->onHolePunchingPacket(reinterpret_cast<unsigned char *>(confirm.data()),
                                      static_cast<unsigned>(confirm.size()), main->rawFD(), "127.0.0.1",
                                      peerPort);
        // The result is posted: no session yet.
        EXPECT_FALSE(made);
        EXPECT_FALSE(puncher->holdForSession("another peer", packet("stranger")));
        for (size_t i = 0; i < P2PHolePuncher::kEarlyDatagrams; ++i) {
            EXPECT_TRUE(puncher->holdForSession(peerId, packet("initial " + std::to_string(i))));
        }
        EXPECT_FALSE(puncher->holdForSession(peerId, packet("one too many")));
    });
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::shared_ptr<RecordingSession> s;
        onPoller([&] { s = made; });
        return s && s->received().size() == P2PHolePuncher::kEarlyDatagrams;
    }));
    onPoller([&] { EXPECT_FALSE(puncher->holdForSession(peerId, packet("after the session"))); });
    P2PHolePuncher::setServerConnectionFactory(nullptr);
    auto got = made->received();
    EXPECT_EQ(got.front(), "initial 0");
    EXPECT_EQ(got.back(), "initial " + std::to_string(P2PHolePuncher::kEarlyDatagrams - 1));
    EXPECT_EQ(events, std::vector<P2PControllerEventType>{P2P_HOLE_PUNCH_SUCCEED_IPV4});
    onPoller([&] { made.reset(); });
}

// Side "nas": what waits on the punched socket when it moves to its new
// poller (the peer's first QUIC packet, late punch datagrams) is read there
// before the server has a reader: the link's datagrams reach the session,
// in order, and so does one that comes later while no reader of its own is
// installed; punch datagrams do not.
TEST_F(PuncherTest, NasSessionGetsWhatTheNewPollerReadsFirst) {
    make(P2P_CLIENT_NAS);
    onPoller([&] {
        puncher->init(P2P_CLIENT_NAS, true);
        // Datagrams stay queued, as they do while this poller is busy.
        main->enableRecv(false);
    });
    std::shared_ptr<RecordingSession> made;
    P2PHolePuncher::setServerConnectionFactory(
        [&](const std::shared_ptr<toolkit::Socket> &sock, const std::string &, const std::string &,
            const std::string &, uint16_t) { return made = std::make_shared<RecordingSession>(sock); });
    auto peer = toolkit::SockUtil::bindUdpSock(0, "127.0.0.1", false);
    ASSERT_GE(peer, 0);
    uint16_t peerPort = toolkit::SockUtil::get_local_port(peer);
    auto dst = toolkit::SockUtil::make_sockaddr("127.0.0.1", main->get_local_port());
    auto sendFromPeer = [&](const std::string &bytes) {
        ASSERT_EQ(::sendto(peer, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&dst),
                           sizeof(sockaddr_in)),
                  static_cast<ssize_t>(bytes.size()));
    };
    auto tx = startWithRequest(info("127.0.0.1", peerPort));
    sendFromPeer("initial one");
    sendFromPeer(datagram(STUN_BINDING_REQUEST, kHolePunchMagic, kPeerTx, kSession));
    sendFromPeer("initial two");
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchConfirmMagic, tx, kSession), main->rawFD(), "127.0.0.1",
         peerPort);
    auto received = [&] {
        std::shared_ptr<RecordingSession> s;
        onPoller([&] { s = made; });
        return s ? s->received() : std::vector<std::string>();
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return received().size() == 2; }));
    EXPECT_EQ(received(), (std::vector<std::string>{"initial one", "initial two"}));
    sendFromPeer("later");
    ASSERT_TRUE(testsupport::waitFor([&] { return received().size() == 3; }));
    EXPECT_EQ(received().back(), "later");
    P2PHolePuncher::setServerConnectionFactory(nullptr);
    EXPECT_EQ(events, std::vector<P2PControllerEventType>{P2P_HOLE_PUNCH_SUCCEED_IPV4});
    onPoller([&] { made.reset(); });
    ::close(peer);
}

// Side "nas": the punched socket moves to another poller, descriptor and
// registration together, and is connected to the selected peer.
TEST_F(PuncherTest, NasSessionMovesTheSocket) {
    make(P2P_CLIENT_NAS);
    onPoller([&] { puncher->init(P2P_CLIENT_NAS, true); });
    std::shared_ptr<toolkit::Socket> handed;
    std::string handedId, handedSession;
    std::atomic<int> readsThere{0};
    std::atomic<bool> handedOver{false};
    P2PHolePuncher::setServerConnectionFactory([&](const std::shared_ptr<toolkit::Socket> &sock,
                                                   const std::string &id, const std::string &session,
                                                   const std::string &, uint16_t) {
        handed = sock;
        handedId = id;
        handedSession = session;
        sock->setOnRead([&](toolkit::Buffer::Ptr &, struct sockaddr *, int) { ++readsThere; });
        sock->enableRecv(true);
        handedOver = true;
        return std::make_shared<NullSession>(sock);
    });
    // The peer: a plain socket on loopback.
    auto peer = toolkit::SockUtil::bindUdpSock(0, "127.0.0.1", false);
    ASSERT_GE(peer, 0);
    uint16_t peerPort = toolkit::SockUtil::get_local_port(peer);
    auto tx = startWithRequest(info("127.0.0.1", peerPort));
    feed(datagram(STUN_BINDING_RESPONSE, kHolePunchConfirmMagic, tx, kSession), main->rawFD(), "127.0.0.1",
         peerPort);
    ASSERT_TRUE(testsupport::waitFor([&] { return handedOver.load(); }));
    drain();
    P2PHolePuncher::setServerConnectionFactory(nullptr);
    EXPECT_EQ(events, std::vector<P2PControllerEventType>{P2P_HOLE_PUNCH_SUCCEED_IPV4});
    EXPECT_NE(handed->getPoller(), poller);
    EXPECT_EQ(handed->rawFD(), main->rawFD());
    EXPECT_EQ(handed->get_peer_port(), peerPort);
    auto peerAddr = toolkit::SockUtil::make_sockaddr("127.0.0.1", peerPort);
    EXPECT_EQ(handedId, toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&peerAddr)));
    EXPECT_EQ(handedSession, kSession);
    auto dst = toolkit::SockUtil::make_sockaddr("127.0.0.1", main->get_local_port());
    ASSERT_EQ(::sendto(peer, "quic", 4, 0, reinterpret_cast<sockaddr *>(&dst), sizeof(sockaddr_in)), 4);
    EXPECT_TRUE(testsupport::waitFor([&] { return readsThere.load() == 1; }));
    onPoller([&] { handed.reset(); });
    ::close(peer);
}
