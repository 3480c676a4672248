// The read filter of a punched socket: only the punched peer's datagrams,
// told apart by address in both families, reach the link.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <string>

#include "Network/Session.h"
#include "QuicTestPair.h"
#include "transport/ZVPeerReadFilter.h"

using namespace quictest;
using namespace std::chrono_literals;

namespace {

// Stands in for the link behind the filter. Datagrams are joined into one string, so a test sees
// both whose data got through and in what order. The mutex is needed because the poller delivers
// data while the test thread polls text().
class Recorder : public toolkit::Session {
public:
    using toolkit::Session::Session;
    void onRecv(const toolkit::Buffer::Ptr &buf) override {
        std::lock_guard<std::mutex> lock(mtx);
        got.append(buf->data(), buf->size());
    }
    void onError(const toolkit::SockException &) override {}
    void onManager() override {}
    std::string text() {
        std::lock_guard<std::mutex> lock(mtx);
        return got;
    }

private:
    std::mutex mtx;
    std::string got;
};

sockaddr_storage addressOf(const std::string &ip, uint16_t port) {
    sockaddr_storage ss{};
    if (ip.find(':') != std::string::npos) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr);
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &in->sin_addr);
    }
    return ss;
}

} // namespace

TEST(ZVPeerReadFilter, OnlyThePunchedPeerGetsThroughInBothFamilies) {
    auto poller = startPoller("filter");
    for (std::string ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        // Each family runs once with the peer's real socket id and once with text that is no id,
        // using new sockets and a new recorder each time so no bytes carry over.
        for (bool goodKey : {true, false}) {
            toolkit::Socket::Ptr receiver, peer, stranger;
            std::shared_ptr<Recorder> recorder;
            poller->sync([&] {
                receiver = toolkit::Socket::createSocket(poller, true);
                peer = toolkit::Socket::createSocket(poller, true);
                stranger = toolkit::Socket::createSocket(poller, true);
                ASSERT_TRUE(receiver->bindUdpSock(0, ip));
                ASSERT_TRUE(peer->bindUdpSock(0, ip));
                ASSERT_TRUE(stranger->bindUdpSock(0, ip));
                // Port 0 in the binds lets the system choose, so the peer's address, and the key
                // made from it, can be built only after its bind.
                auto peerAddr = addressOf(ip, peer->get_local_port());
                std::string key = goodKey ? toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&peerAddr))
                                          : std::string("not a socket id");
                recorder = std::make_shared<Recorder>(receiver);
                // Installed before the senders are used, so no datagram can arrive while the
                // receiver is still unfiltered.
                ZVN::setPeerReadFilter(receiver, recorder, key);
            });
            auto to = addressOf(ip, receiver->get_local_port());
            // The length must match the address family; the size of sockaddr_storage would be
            // larger than either real address.
            auto len = static_cast<socklen_t>(ip == "::1" ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            poller->sync([&] {
                // All three sockets share one IP address, so the port is what tells the stranger
                // from the peer. The stranger sends first: if it were let through, its text would
                // stand before "peer!" and the comparison would not match.
                stranger->send("stranger", 8, reinterpret_cast<sockaddr *>(&to), len);
                peer->send("peer", 4, reinterpret_cast<sockaddr *>(&to), len);
                // A mark behind both: once it is seen, the others have been read.
                stranger->send("!", 1, reinterpret_cast<sockaddr *>(&to), len);
                peer->send("!", 1, reinterpret_cast<sockaddr *>(&to), len);
            });
            if (goodKey) {
                EXPECT_TRUE(testsupport::waitFor([&] { return recorder->text() == "peer!"; }, 2s))
                    << recorder->text();
            } else {
                // A socket id that names no address lets nothing through.
                EXPECT_FALSE(testsupport::waitFor([&] { return !recorder->text().empty(); }, 200ms));
            }
            // Teardown runs on the poller's thread, where the reads are handled, and replaces the
            // callbacks before the references are dropped, so no read can run halfway through it.
            poller->sync([&] {
                receiver->setOnRead(nullptr);
                receiver->setOnErr(nullptr);
                recorder.reset();
                receiver.reset();
                peer.reset();
                stranger.reset();
            });
        }
    }
}
