// A punched pair for the QUIC tests: two UDP sockets connected to each other,
// each on its own poller (by default on 127.0.0.1 in this namespace), and over
// it a server engine on one and a client engine on the other, with the
// server's certificate pinned by the client. The whole P2P link of QuicLink.h
// runs over the same pair.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "Network/Socket.h"
#include "Poller/EventPoller.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicEngine.h"
#include "transport/ZVQuicStream.h"
#include "link/ZVUDPStream.h"

namespace quictest {

// A running poller; with netns its thread lives in that network namespace,
// and so do the sockets made on it.
inline toolkit::EventPoller::Ptr startPoller(const std::string &name, const std::string &netns = "") {
    auto poller = std::make_shared<toolkit::EventPoller>(name);
    poller->runLoop(false, true);
    if (!netns.empty()) {
        bool entered = false;
        poller->sync([&] { entered = testsupport::enterNetns(netns); });
        if (!entered) {
            throw std::runtime_error("cannot enter network namespace " + netns);
        }
    }
    return poller;
}

// Records a connection's events.
class ConnEvents : public ZVQuic::ZVQuicServerNotify {
public:
    std::atomic<int> connects{0};
    std::atomic<int> closes{0};
    std::atomic<int> auth{0}; // last result, 0 before any
    std::atomic<int> authCount{0};
    std::function<std::shared_ptr<ZVN::ZVStreamNotify>()> makeStream;
    std::mutex mtx;
    std::vector<std::shared_ptr<ZVQuic::ZVQuicConnection>> accepted;

    std::function<void(const std::shared_ptr<ZVQuic::ZVQuicConnection> &)> onConnectHook;

    void onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection> c) override {
        if (onConnectHook) {
            onConnectHook(c);
        }
        {
            std::lock_guard<std::mutex> lock(mtx);
            accepted.push_back(c);
        }
        ++connects;
    }
    // A connection that closes before its handshake is known only here; it
    // is kept so that its owner can destroy it.
    void onClose(std::shared_ptr<ZVQuic::ZVQuicConnection> c) override {
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (std::find(accepted.begin(), accepted.end(), c) == accepted.end()) {
                accepted.push_back(c);
            }
        }
        ++closes;
    }
    void onAuth(ZVQuic::P2PAuthResult r) override {
        auth = static_cast<int>(r);
        ++authCount;
    }
    std::shared_ptr<ZVN::ZVStreamNotify> serverCreateStreamNotify() override {
        return makeStream ? makeStream() : nullptr;
    }
    // On the server's poller: the connections first, as the engine needs.
    void destroyAll() {
        std::vector<std::shared_ptr<ZVQuic::ZVQuicConnection>> all;
        {
            std::lock_guard<std::mutex> lock(mtx);
            all.swap(accepted);
        }
        for (auto &c : all) {
            c->destroy();
        }
    }
    std::shared_ptr<ZVQuic::ZVQuicConnection> first() {
        std::lock_guard<std::mutex> lock(mtx);
        return accepted.empty() ? nullptr : accepted.front();
    }
};

// A stream end that sends `total` seeded bytes (then the end) and hashes
// what it receives.
class Transfer : public ZVN::ZVStreamNotify, public std::enable_shared_from_this<Transfer> {
public:
    Transfer(uint64_t total, uint32_t seed, size_t chunk = 64 * 1024) : m_total(total), m_chunk(chunk) {
        m_gen.seed(seed);
        SHA256_Init(&m_sent_hash);
        SHA256_Init(&m_recv_hash);
    }
    std::atomic<uint64_t> received{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> created{false};
    std::atomic<bool> sentAll{false};
    std::atomic<uint64_t> doneAtMs{0}; // when the last byte arrived
    uint64_t expectRecv = 0;
    // When set, the bytes sent repeat this block (and are not hashed).
    std::string cycle;
    std::shared_ptr<ZVN::ZVUDPStream> stream;
    std::mutex mtx;

    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        stream = s;
        created = s != nullptr;
        if (s) {
            pump(s);
        }
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream> s, std::shared_ptr<toolkit::Buffer>) override {
        pump(s);
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buf) override {
        std::lock_guard<std::mutex> lock(mtx);
        SHA256_Update(&m_recv_hash, buf->data(), buf->size());
        received += buf->size();
        if (expectRecv && received == expectRecv) {
            doneAtMs = ZVQuic::ZVQuicConnection::now();
            maybeClose();
        }
        return true;
    }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { closed = true; }

    std::string sentDigest() {
        std::lock_guard<std::mutex> lock(mtx);
        return digest(m_sent_hash);
    }
    std::string recvDigest() {
        std::lock_guard<std::mutex> lock(mtx);
        return digest(m_recv_hash);
    }
    // The digest of `total` bytes of the generator seeded with seed.
    static std::string expected(uint64_t total, uint32_t seed, size_t chunk = 64 * 1024) {
        Transfer t(total, seed, chunk);
        std::string block;
        while (t.m_offered < total) {
            t.nextBlock(block);
        }
        return t.sentDigest();
    }

    // The hex digest of what ctx has hashed so far (ctx itself goes on).
    static std::string digest(SHA256_CTX ctx) {
        unsigned char md[32];
        SHA256_Final(md, &ctx);
        return testsupport::hex(md, sizeof(md));
    }

private:
    void nextBlock(std::string &block) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(m_chunk, m_total - m_offered));
        if (!cycle.empty()) {
            // The same bytes over and over: the sender costs nothing.
            block.assign(cycle, static_cast<size_t>(m_offered % cycle.size()), std::string::npos);
            while (block.size() < n) {
                block += cycle;
            }
            block.resize(n);
            m_offered += n;
            return;
        }
        block.resize(n);
        for (size_t i = 0; i + 4 <= n; i += 4) {
            uint32_t v = m_gen();
            memcpy(&block[i], &v, 4);
        }
        for (size_t i = n & ~size_t(3); i < n; ++i) {
            block[i] = static_cast<char>(m_gen());
        }
        SHA256_Update(&m_sent_hash, block.data(), n);
        m_offered += n;
    }
    void pump(const std::shared_ptr<ZVN::ZVUDPStream> &s) {
        std::lock_guard<std::mutex> lock(mtx);
        if (m_pending.empty() && m_offered < m_total) {
            nextBlock(m_pending);
        }
        if (!m_pending.empty()) {
            if (s->write(m_pending.data(), static_cast<uint32_t>(m_pending.size())) > 0) {
                m_pending.clear();
            }
            return;
        }
        if (m_offered >= m_total) {
            sentAll = true;
            maybeClose();
        }
    }
    // A received end closes the stream at once (the read side decides), so
    // an end that sends and receives closes when both are done.
    void maybeClose() {
        if (sentAll && (!expectRecv || received >= expectRecv) && stream && !m_closing) {
            m_closing = true;
            stream->close();
        }
    }
    bool m_closing = false;

    uint64_t m_total;
    size_t m_chunk;
    uint64_t m_offered = 0;
    std::string m_pending;
    std::mt19937 m_gen;
    SHA256_CTX m_sent_hash;
    SHA256_CTX m_recv_hash;
};

// A pointer set on a poller thread and read by the test's thread.
template <class T> class Slot {
public:
    void set(std::shared_ptr<T> p) {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_p = std::move(p);
    }
    std::shared_ptr<T> get() {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_p;
    }

private:
    std::mutex m_mtx;
    std::shared_ptr<T> m_p;
};

// ip:port as a socket address.
inline sockaddr_in address(uint16_t port, const std::string &ip = "127.0.0.1") {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    return addr;
}

inline sockaddr_in loopback(uint16_t port) {
    return address(port);
}

inline void connectTo(const toolkit::Socket::Ptr &sock, uint16_t port, const std::string &ip = "127.0.0.1") {
    auto peer = address(port, ip);
    EXPECT_TRUE(sock->bindPeerAddr(reinterpret_cast<sockaddr *>(&peer), sizeof(peer), false));
}

// Two UDP sockets connected to each other, each set up on its own poller's
// thread (so in that poller's namespace) and bound to the address given.
inline void punchPair(const toolkit::EventPoller::Ptr &serverPoller,
                      const toolkit::EventPoller::Ptr &clientPoller, toolkit::Socket::Ptr &serverSock,
                      toolkit::Socket::Ptr &clientSock, const std::string &serverIp = "127.0.0.1",
                      const std::string &clientIp = "127.0.0.1") {
    serverPoller->sync([&] {
        serverSock = toolkit::Socket::createSocket(serverPoller, true);
        EXPECT_TRUE(serverSock->bindUdpSock(0, serverIp));
    });
    clientPoller->sync([&] {
        clientSock = toolkit::Socket::createSocket(clientPoller, true);
        EXPECT_TRUE(clientSock->bindUdpSock(0, clientIp));
        connectTo(clientSock, serverSock->get_local_port(), serverIp);
    });
    serverPoller->sync([&] { connectTo(serverSock, clientSock->get_local_port(), clientIp); });
}

struct PairOptions {
    ZVQuic::ZVQuicEngineOptions engine;
    bool pinServerCert = true; // the client pins the certificate the server presents
    std::string authKey = "the-key";
    std::function<bool(const std::string &)> keyCheck = [](const std::string &k) { return k == "the-key"; };
};

// Both ends, on two pollers; construction starts the handshake.
class Pair {
public:
    explicit Pair(PairOptions opt = {}) : m_opt(std::move(opt)) {
        m_ca = std::make_unique<testsupport::TestCA>();
        m_cert = m_ca->issue("127.0.0.1", {}, {"127.0.0.1"});
        m_other = m_ca->issue("127.0.0.1", {}, {"127.0.0.1"});
        serverPoller = startPoller("quic server");
        clientPoller = startPoller("quic client");
        punchPair(serverPoller, clientPoller, serverSock, clientSock);
        serverEvents = std::make_shared<ConnEvents>();
        clientEvents = std::make_shared<ConnEvents>();
    }
    ~Pair() { stop(); }

    void start() {
        serverPoller->sync([this] {
            server = std::make_shared<ZVQuic::ZVQuicEngine>();
            server->setOptions(m_opt.engine);
            ASSERT_TRUE(server->init(XQC_ENGINE_SERVER, serverPoller, m_cert.key, m_cert.cert));
            ASSERT_TRUE(server->listen(serverSock, serverEvents));
            auto weak = std::weak_ptr<ZVQuic::ZVQuicEngine>(server);
            serverSock->setOnRead([this, weak](toolkit::Buffer::Ptr &buf, sockaddr *, int) {
                if (dropAll) {
                    return;
                }
                ++datagrams;
                if (auto e = weak.lock()) {
                    e->onRecv(buf);
                }
            });
        });
        clientPoller->sync([this] {
            client = std::make_shared<ZVQuic::ZVQuicEngine>();
            client->setOptions(m_opt.engine);
            ASSERT_TRUE(client->init(XQC_ENGINE_CLIENT, clientPoller, "",
                                     m_opt.pinServerCert ? m_cert.cert : m_other.cert));
            conn = client->connect(clientSock, clientEvents);
            ASSERT_TRUE(conn);
            conn->setAuthKey(m_opt.authKey);
            auto weak = std::weak_ptr<ZVQuic::ZVQuicConnection>(conn);
            clientSock->setOnRead([this, weak](toolkit::Buffer::Ptr &buf, sockaddr *, int) {
                if (dropAll) {
                    return;
                }
                ++datagrams;
                if (auto c = weak.lock()) {
                    c->updateRecvBytes(buf->size());
                    c->onRecv(buf);
                }
            });
        });
    }

    // Gives the server's accepted connections the key check when they connect.
    void armKeyCheck() {
        auto check = m_opt.keyCheck;
        serverEvents->onConnectHook = [check](const std::shared_ptr<ZVQuic::ZVQuicConnection> &c) {
            c->setAuthKeyCB(check);
        };
    }

    std::shared_ptr<ZVQuic::ZVQuicConnection> serverConn() { return serverEvents->first(); }

    void stop() {
        if (clientPoller) {
            clientPoller->sync([this] {
                if (conn) {
                    conn->destroy();
                    conn.reset();
                }
                if (client) {
                    client->destroy();
                    client.reset();
                }
                clientSock->setOnRead(nullptr);
            });
        }
        if (serverPoller) {
            serverPoller->sync([this] {
                serverEvents->destroyAll();
                if (server) {
                    server->destroy();
                    server.reset();
                }
                serverSock->setOnRead(nullptr);
            });
        }
        clientSock.reset();
        serverSock.reset();
        clientPoller.reset();
        serverPoller.reset();
    }

    toolkit::EventPoller::Ptr serverPoller, clientPoller;
    toolkit::Socket::Ptr serverSock, clientSock;
    std::shared_ptr<ConnEvents> serverEvents, clientEvents;
    std::shared_ptr<ZVQuic::ZVQuicEngine> server, client;
    std::shared_ptr<ZVQuic::ZVQuicConnection> conn;
    // Every datagram is lost on arrival, both ways (a black hole).
    std::atomic<bool> dropAll{false};
    std::atomic<uint64_t> datagrams{0}; // received, both ends
    uint16_t serverPort() { return serverSock->get_local_port(); }

private:
    PairOptions m_opt;
    std::unique_ptr<testsupport::TestCA> m_ca;
    testsupport::TestCA::Cert m_cert, m_other;
};

} // namespace quictest
