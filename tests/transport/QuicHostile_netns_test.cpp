// A P2P link between two network namespaces (a veth pair: the NAS side with
// nginx, the app side) under what a hostile sender or a busy client does:
// Initials forged with the app's own address and port, a flood of them, an
// unknown QUIC version, and a thousand requests at once over one link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>

#include "NginxServer.h"
#include "QuicInitialForge.h"
#include "QuicLink.h"
#include "RawUdpSender.h"
#include "TestSupport.h"
#include "Util/SpdLogStream.h"
#include "VethPair.h"

using namespace std::chrono_literals;

namespace {

// One GET on its own stream: the response is checked against the expected
// body on the fly (no copy kept), and the stream's end is waited for.
class Get : public ZVN::ZVStreamNotify {
public:
    // The body is borrowed, not copied, and must outlive this object; the tests keep it in a local
    // string or vector.
    Get(std::string path, const std::string *body) : m_path(std::move(path)), m_body(body) {}
    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        // A null stream means none could be opened. failed is set before done, because the tests
        // wait on done and then look at the rest.
        if (!s) {
            failed = true;
            done = true;
            return;
        }
        // "Connection: close" asks the server to end the connection after the response, and the
        // end of the stream is what onClose() turns into done.
        std::string req = "GET /" + m_path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        s->write(req.data(), static_cast<uint32_t>(req.size()));
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buf) override {
        const char *p = buf->data();
        size_t n = buf->size();
        if (!m_in_body) {
            // The head is collected until its blank line is found, because the four bytes that end
            // it may be split over two reads.
            m_head.append(p, n);
            auto end = m_head.find("\r\n\r\n");
            if (end == std::string::npos) {
                return true;
            }
            status200 = m_head.rfind("HTTP/1.1 200", 0) == 0;
            m_in_body = true;
            // The read that completes the head may already carry the first body bytes, and they
            // have to be checked too. The rest may also be empty, which check() takes as zero
            // bytes.
            std::string rest = m_head.substr(end + 4);
            check(rest.data(), rest.size());
            return true;
        }
        check(p, n);
        return true;
    }
    // The end of the stream says nothing about success. A download cut short also sets done, and
    // complete() finds it by its byte count.
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { done = true; }

    bool complete() const { return done && !failed && status200 && !mismatch && bodyBytes == m_body->size(); }

    std::atomic<bool> done{false}, failed{false};
    std::atomic<uint64_t> bodyBytes{0};
    bool status200 = false;
    std::atomic<bool> mismatch{false};

private:
    void check(const char *p, size_t n) {
        uint64_t at = bodyBytes;
        // The length is tested first, so memcmp never reads past the expected body. With a body of
        // 100 bytes and 98 received, a piece of 5 is a mismatch without any comparison.
        if (at + n > m_body->size() || memcmp(m_body->data() + at, p, n) != 0) {
            mismatch = true;
        }
        // Counting goes on after a mismatch, so the failure message can show how much arrived.
        bodyBytes = at + n;
    }
    std::string m_path;
    const std::string *m_body;
    std::string m_head;
    bool m_in_body = false;
};

class QuicHostileNetns : public ::testing::Test {
protected:
    void SetUp() override {
        ZV_NEEDS_ROOT();
        // The bridges log every stream's end at error level.
        toolkit::getDefaultLogger()->set_level(spdlog::level::critical);
        net = std::make_unique<testsupport::VethPair>();
        ASSERT_TRUE(net->ok());
        testsupport::NginxServer::Options opt;
        opt.netns = net->nas.name();
        opt.workers = 2;
        nginx = std::make_unique<testsupport::NginxServer>(opt);
    }
    // Tears down in the reverse order of set-up: the link runs between the namespaces and forwards
    // to nginx, and nginx runs inside the NAS side's namespace.
    void TearDown() override {
        link.reset();
        nginx.reset();
        net.reset();
    }
    // The link between the two sides, its key accepted.
    void connect() {
        testsupport::QuicLink::Where where;
        where.nasNetns = net->nas.name();
        where.appNetns = net->app.name();
        where.nasIp = net->nasIp;
        where.appIp = net->appIp;
        link =
            std::make_unique<testsupport::QuicLink>(nginx->port(), testsupport::QuicLink::Transport, where);
        ASSERT_TRUE(link->connect());
    }
    // Connections the NAS side's engine keeps, and of them the half-open.
    size_t nasConnections(size_t *halfOpen) {
        size_t all = 0;
        // The engine is read on its poller's thread, and sync() returns only when that is done, so
        // the captured locals stay valid. Without an engine the result is 0 and *halfOpen keeps
        // the caller's value, which is why callers start it at 0.
        link->serverPoller->sync([&] {
            auto engine = link->nas->getEngine();
            all = engine ? xqc_engine_conn_count(engine->getEngine(), halfOpen) : 0;
        });
        return all;
    }
    std::shared_ptr<Get> download(const std::string &name, const std::string *body) {
        // The caller and the stream layer share the object. The call returns at once, and the test
        // follows progress through the atomic members.
        auto get = std::make_shared<Get>(name, body);
        link->client->createStream(get);
        return get;
    }
    // Runs f on a thread of the app side's namespace.
    void onAppSide(const std::function<void()> &f) {
        // Entering a namespace changes the calling thread, so it is done on a thread that ends
        // afterwards and the test's own thread stays where it was. The join keeps everything f
        // captured by reference alive while it runs.
        std::thread t([&] {
            ASSERT_TRUE(testsupport::enterNetns(net->app.name()));
            f();
        });
        t.join();
    }
    uint16_t port(const toolkit::Socket::Ptr &sock) {
        uint16_t p = 0;
        sock->getPoller()->sync([&] { p = sock->get_local_port(); });
        return p;
    }

    std::unique_ptr<testsupport::VethPair> net;
    std::unique_ptr<testsupport::NginxServer> nginx;
    std::unique_ptr<testsupport::QuicLink> link;
};

TEST_F(QuicHostileNetns, ForgedInitialFromThePeersAddressLeavesTheDownloadWhole) {
    const std::string body = testsupport::randomBytes(64u << 20, 36);
    nginx->addFile("big.bin", body);
    connect();
    auto get = download("big.bin", &body);
    // 4 of the 64 MiB must have arrived, so that the forged packet meets a transfer in full swing.
    // done is watched as well, to end the wait early if the download breaks off.
    ASSERT_TRUE(testsupport::waitFor([&] { return get->bodyBytes >= (4u << 20) || get->done; }, 20s));
    ASSERT_FALSE(get->done) << "the download ended before the forged Initial";
    testsupport::QuicInitialForge forge;
    onAppSide([&] {
        // The source is the app's own address and port, so by its addresses the NAS side can't
        // tell the datagram from one of its peer's.
        testsupport::RawUdpSender spoof(net->appIp, port(link->clientSock), net->nasIp,
                                        port(link->serverSock));
        ASSERT_TRUE(spoof.ok());
        EXPECT_TRUE(spoof.send(forge.make()));
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return get->done.load(); }, 60s));
    EXPECT_TRUE(get->complete()) << get->bodyBytes << " of " << body.size() << " bytes, mismatch "
                                 << get->mismatch;
    // A connection the forged Initial opened would fail its handshake within
    // the handshake time-out; that must not mark the link closed.
    size_t halfOpen = 0;
    // One connection with none half-open means that only the link's own is left, whether the
    // forged Initial never opened one or the one it opened has gone again.
    EXPECT_TRUE(testsupport::waitFor([&] { return nasConnections(&halfOpen) == 1 && halfOpen == 0; }, 15s));
    EXPECT_FALSE(link->nas->isClosed());
    EXPECT_EQ(link->events->closes, 0);
}

TEST_F(QuicHostileNetns, FloodOfInitialsFromThePeersAddressKeepsNoStateAndTheLinkServes) {
    const std::string body = testsupport::randomBytes(32u << 20, 37);
    nginx->addFile("big.bin", body);
    connect();
    auto get = download("big.bin", &body);
    ASSERT_TRUE(testsupport::waitFor([&] { return get->bodyBytes >= (2u << 20) || get->done; }, 20s));
    testsupport::QuicInitialForge forge;
    // Taken while the download is already running, so its buffers are largely part of the starting
    // value.
    uint64_t before = testsupport::residentBytes();
    size_t maxHalfOpen = 0;
    int sent = 0;
    onAppSide([&] {
        testsupport::RawUdpSender spoof(net->appIp, port(link->clientSock), net->nasIp,
                                        port(link->serverSock));
        ASSERT_TRUE(spoof.ok());
        for (int i = 0; i < 100000; ++i) {
            sent += spoof.send(forge.make()) ? 1 : 0;
            // Samples after every 10,000 packets (i = 9999, 19999 and so on), ten times in all.
            // Asking after each packet would make the flood wait for the NAS side's poller every
            // time.
            if (i % 10000 == 9999) {
                size_t half = 0;
                nasConnections(&half);
                maxHalfOpen = std::max(maxHalfOpen, half);
            }
        }
    });
    // One more sample once the sending thread has ended, taken into the same maximum.
    size_t half = 0;
    nasConnections(&half);
    maxHalfOpen = std::max(maxHalfOpen, half);
    uint64_t after = testsupport::residentBytes();
    EXPECT_EQ(sent, 100000);
    EXPECT_LE(maxHalfOpen, ZVN::ZVTransportServer::kMaxHalfOpen);
    // Both values are unsigned, so a process that shrank would give a huge difference; that case
    // counts as no growth. The limit is 64 MiB for 100,000 packets.
    EXPECT_LT(after > before ? after - before : 0, 64ull << 20)
        << "growth " << (after - before) / 1024 << " kB";
    ASSERT_TRUE(testsupport::waitFor([&] { return get->done.load(); }, 60s));
    EXPECT_TRUE(get->complete()) << get->bodyBytes << " of " << body.size() << " bytes";
    EXPECT_FALSE(link->nas->isClosed());
    EXPECT_EQ(link->events->closes, 0);
    // The link still takes new requests.
    auto again = download("big.bin", &body);
    ASSERT_TRUE(testsupport::waitFor([&] { return again->done.load(); }, 60s));
    EXPECT_TRUE(again->complete());
    // Each value is made signed before the subtraction, so a decrease prints as a negative number.
    printf("flood: %d Initials, resident memory %+lld kB, half-open at most %zu\n", sent,
           static_cast<long long>(after) / 1024 - static_cast<long long>(before) / 1024, maxHalfOpen);
}

TEST_F(QuicHostileNetns, ThousandConcurrentGetsOverOneLinkAllComplete) {
    constexpr int kFiles = 8;
    constexpr int kGets = 1000;
    std::vector<std::string> bodies;
    for (int i = 0; i < kFiles; ++i) {
        // Each file has its own seed, so a response delivered to the wrong stream shows up as a
        // mismatch when the files differ.
        bodies.push_back(testsupport::randomBytes(16 * 1024, 100 + i));
        nginx->addFile("f" + std::to_string(i), bodies.back());
    }
    connect();
    std::vector<std::shared_ptr<Get>> gets;
    for (int i = 0; i < kGets; ++i) {
        // 1000 requests over 8 files make 125 for each. The pointers into bodies stay valid
        // because the vector is complete by now; another push_back could move the strings.
        gets.push_back(download("f" + std::to_string(i % kFiles), &bodies[i % kFiles]));
    }
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            for (auto &g : gets) {
                // A request that got no stream is done as well, so the wait can end and the counts
                // below tell the two apart.
                if (!g->done) {
                    return false;
                }
            }
            return true;
        },
        60s));
    int complete = 0, failed = 0;
    for (auto &g : gets) {
        complete += g->complete() ? 1 : 0;
        failed += g->failed ? 1 : 0;
    }
    EXPECT_EQ(complete, kGets) << failed << " got no stream";
    EXPECT_EQ(link->events->closes, 0);
}

TEST_F(QuicHostileNetns, UnknownVersionGetsVersionNegotiation) {
    connect();
    testsupport::QuicInitialForge forge;
    auto probe = forge.makeWithVersion(0x1a2a3a4a);
    std::string dcid, scid;
    ASSERT_TRUE(testsupport::QuicInitialForge::ids(probe, dcid, scid));
    // The answer goes to the peer's address: the app side's socket is read
    // here instead of by its link.
    std::mutex mtx;
    std::vector<std::string> got;
    // The handler is installed and the probe sent in one task on the client's poller, so the
    // answer can't arrive before the handler is there.
    link->clientPoller->sync([&] {
        link->clientSock->setOnRead([&](toolkit::Buffer::Ptr &buf, sockaddr *, int) {
            // The poller's thread appends while the test's thread searches in vn().
            std::lock_guard<std::mutex> lock(mtx);
            got.emplace_back(buf->data(), buf->size());
        });
        link->clientSock->send(probe.data(), probe.size());
    });
    auto vn = [&]() -> std::string {
        std::lock_guard<std::mutex> lock(mtx);
        for (auto &d : got) {
            // A Version Negotiation packet has the long-header bit set and a version field of
            // zero. Seven bytes is the least it can have: one for flags, four for the version and
            // two for the lengths of the connection ids. Other datagrams of the link may arrive
            // too and are passed over.
            if (d.size() >= 7 && (static_cast<uint8_t>(d[0]) & 0x80) &&
                d.compare(1, 4, std::string(4, '\0')) == 0) {
                return d;
            }
        }
        return {};
    };
    ASSERT_TRUE(testsupport::waitFor([&] { return !vn().empty(); }, 5s)) << "no Version Negotiation";
    auto answer = vn();
    std::string aDcid, aScid;
    ASSERT_TRUE(testsupport::QuicInitialForge::ids(answer, aDcid, aScid));
    // The answer swaps the ids: what the probe gave as its source is now the destination, and the
    // other way round.
    EXPECT_EQ(aDcid, scid);
    EXPECT_EQ(aScid, dcid);
    // The version list follows the seven fixed bytes and both ids. With two ids of 8 bytes it
    // starts at 23, and the rest of the packet is read in steps of four bytes.
    size_t listAt = 7 + aDcid.size() + aScid.size();
    ASSERT_EQ((answer.size() - listAt) % 4, 0u);
    bool v1 = false;
    for (size_t i = listAt; i + 4 <= answer.size(); i += 4) {
        // The length is given explicitly, because the leading zero bytes would otherwise end the
        // literal.
        v1 = v1 || answer.compare(i, 4, std::string("\x00\x00\x00\x01", 4)) == 0;
    }
    EXPECT_TRUE(v1) << "QUIC version 1 not offered";
    // It kept no state for the probe.
    size_t halfOpen = 0;
    EXPECT_EQ(nasConnections(&halfOpen), 1u);
    // The handler refers to mtx and got on this stack, so it is removed on its own thread before
    // they go out of scope.
    link->clientPoller->sync([&] { link->clientSock->setOnRead(nullptr); });
}

} // namespace
