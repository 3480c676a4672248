// A whole P2P link on loopback for tests and benchmarks: the punched pair of
// QuicTestPair.h, the NAS end bridging every peer stream to 127.0.0.1:port,
// the app end a transport client that proves the key "the-key". The NAS end
// is the transport server (Transport), or a bare server engine whose bridges
// a test can look into (Taps: the streams' levels as the NAS end sees them).
// By default both ends live on 127.0.0.1 in this namespace; Where puts each
// end's poller (so its sockets, the bridges' TCP connections included) into a
// network namespace with its own address.
// Header only: the user links zvp2pnetlib.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Network/Socket.h"
#include "Network/sockutil.h"
#include "Util/util.h"
#include "Poller/EventPoller.h"
#include "QuicTestPair.h"
#include "TestCA.h"
#include "TestSupport.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicEngine.h"
#include "transport/ZVQuicStream.h"
#include "transport/ZVPeerReadFilter.h"
#include "transport/client/ZVTransportClient.h"
#include "transport/server/TransferServiceImpl.h"
#include "transport/server/ZVTransportServer.h"
#include "transport/server/TransportTcpClient.h"

namespace testsupport {

class QuicLink {
public:
    // The server end's events: accepted connections (destroyed before the
    // engine) and the bridges it made.
    // Stands between a peer stream and its bridge, keeping the stream so a
    // test can read its level as the NAS end sees it.
    class StreamTap : public ZVN::ZVStreamNotify {
    public:
        explicit StreamTap(ZVN::TransportTcpClient::Ptr b) : bridge(std::move(b)) {}
        void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
            {
                std::lock_guard<std::mutex> lock(mtx);
                stream = s;
            }
            bridge->onCreate(s);
        }
        bool onWrite(std::shared_ptr<ZVN::ZVUDPStream> s, std::shared_ptr<toolkit::Buffer> b) override {
            return bridge->onWrite(s, b);
        }
        bool onRead(std::shared_ptr<ZVN::ZVUDPStream> s, std::shared_ptr<toolkit::Buffer> b) override {
            return bridge->onRead(s, b);
        }
        void onClose(std::shared_ptr<ZVN::ZVUDPStream> s) override { bridge->onClose(s); }
        // The level the NAS end gave the stream (-1 before it arrived).
        int level() {
            std::lock_guard<std::mutex> lock(mtx);
            auto quic = std::dynamic_pointer_cast<ZVQuic::ZVQuicStream>(stream);
            return quic ? static_cast<int>(quic->getLevel()) : -1;
        }
        ZVN::TransportTcpClient::Ptr bridge;
        std::mutex mtx;
        std::shared_ptr<ZVN::ZVUDPStream> stream;
    };

    class ServerEnd : public ZVQuic::ZVQuicServerNotify, public ZVN::TcpQuicLinkEvent {
    public:
        std::mutex mtx;
        std::vector<std::shared_ptr<ZVQuic::ZVQuicConnection>> conns;
        std::vector<std::shared_ptr<StreamTap>> taps;
        // The NAS-side level of each peer stream, in their order (-1 unknown).
        std::vector<int> levels() {
            std::vector<std::shared_ptr<StreamTap>> all;
            {
                std::lock_guard<std::mutex> lock(mtx);
                all = taps;
            }
            std::vector<int> out;
            // The level is the NAS poller's.
            poller->sync([&] {
                for (auto &t : all) {
                    out.push_back(t->level());
                }
            });
            return out;
        }
        std::atomic<int> streams{0};
        std::atomic<int> bridgesLive{0};
        toolkit::EventPoller::Ptr poller;
        uint32_t port = 0;

        void onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection> c) override {
            c->setAuthKeyCB([](const std::string &key) { return key == "the-key"; });
            keep(c);
        }
        void onClose(std::shared_ptr<ZVQuic::ZVQuicConnection> c) override { keep(c); }
        void onAuth(ZVQuic::P2PAuthResult) override {}
        std::shared_ptr<ZVN::ZVStreamNotify> serverCreateStreamNotify() override {
            auto bridge = std::make_shared<ZVN::TransportTcpClient>(
                poller, std::static_pointer_cast<ZVN::TcpQuicLinkEvent>(self.lock()));
            bridge->onAuth(true);
            bridge->init("127.0.0.1", port);
            ++streams;
            // Held from here on: the stream holds its notify weakly.
            auto tap = std::make_shared<StreamTap>(bridge);
            std::lock_guard<std::mutex> lock(mtx);
            taps.push_back(tap);
            return tap;
        }
        void createLink(ZVN::TransportTcpClient::Ptr) override { ++bridgesLive; }
        void destroyLink(ZVN::TransportTcpClient::Ptr) override { --bridgesLive; }
        void keep(const std::shared_ptr<ZVQuic::ZVQuicConnection> &c) {
            std::lock_guard<std::mutex> lock(mtx);
            if (std::find(conns.begin(), conns.end(), c) == conns.end()) {
                conns.push_back(c);
            }
        }
        std::weak_ptr<ServerEnd> self;
    };

    class Events : public ZVN::ZVUDPConnectionNotify {
    public:
        std::atomic<int> connects{0}, closes{0}, auth{0};
        void onConnect() override { ++connects; }
        void onClose() override { ++closes; }
        void onAuth(ZVN::P2PAuthResult r) override { auth = static_cast<int>(r); }
    };

    enum Kind { Transport, Taps };

    struct Where {
        std::string nasNetns, appNetns; // empty: this namespace
        std::string nasIp = "127.0.0.1", appIp = "127.0.0.1";
    };

    // port: where the NAS end's bridges connect (127.0.0.1 of the NAS end).
    explicit QuicLink(uint32_t port, Kind kind = Transport) : QuicLink(port, kind, Where()) {}
    QuicLink(uint32_t port, Kind kind, Where where) : m_where(std::move(where)) {
        m_ca = std::make_unique<TestCA>();
        m_cert = m_ca->issue("127.0.0.1", {}, {"127.0.0.1"});
        serverPoller = quictest::startPoller("link nas", m_where.nasNetns);
        clientPoller = quictest::startPoller("link app", m_where.appNetns);
        serverEnd = std::make_shared<ServerEnd>();
        serverEnd->self = serverEnd;
        serverEnd->poller = serverPoller;
        serverEnd->port = port;
        quictest::punchPair(serverPoller, clientPoller, serverSock, clientSock, m_where.nasIp, m_where.appIp);
        if (kind == Transport) {
            nas = std::make_shared<ZVN::ZVTransportServer>(serverSock, "session-1");
            nas->setAuthKeyCB(ZVN::TransferServiceImpl::keyCheck("the-key"));
            nas->init("127.0.0.1", static_cast<int>(port), m_cert.key, m_cert.cert);
            auto peer = quictest::address(clientSock->get_local_port(), m_where.appIp);
            ZVN::setPeerReadFilter(serverSock, nas,
                                   toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&peer)));
        }
        serverPoller->sync([&] {
            if (kind != Taps) {
                return;
            }
            server = std::make_shared<ZVQuic::ZVQuicEngine>();
            server->init(XQC_ENGINE_SERVER, serverPoller, m_cert.key, m_cert.cert);
            server->listen(serverSock, serverEnd);
            std::weak_ptr<ZVQuic::ZVQuicEngine> weak = server;
            serverSock->setOnRead([weak](toolkit::Buffer::Ptr &buf, sockaddr *, int) {
                if (auto e = weak.lock()) {
                    e->onRecv(buf);
                }
            });
        });
        events = std::make_shared<Events>();
        clientPoller->sync([&] {
            auto peer = quictest::address(serverSock->get_local_port(), m_where.nasIp);
            client = std::dynamic_pointer_cast<ZVN::ZVTransportClient>(ZVN::createClientConnection(
                clientSock, toolkit::makeSockIdHex(reinterpret_cast<sockaddr *>(&peer))));
            client->setCertFile(m_cert.cert);
        });
    }
    ~QuicLink() { stop(); }

    // init and connect with the right key; true once it was accepted.
    bool connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!client->init(events) || !client->connect("the-key")) {
            return false;
        }
        return waitFor([&] { return events->auth == 1; }, timeout);
    }

    void stop() {
        if (!serverPoller) {
            return;
        }
        if (client) {
            client->close();
            waitFor([&] { return client->getStatus() == ZVN::ZVTransportClient::kClosed; });
            clientPoller->sync([&] {
                client.reset();
                clientSock->setOnRead(nullptr);
                clientSock->setOnErr(nullptr);
            });
        }
        if (nas) {
            // The peer's close reaches it first, when it can.
            waitFor([&] { return nas->isClosed(); }, std::chrono::seconds(5));
            serverPoller->sync([&] {
                nas->destroy();
                serverSock->setOnRead(nullptr);
                serverSock->setOnErr(nullptr);
            });
            nas.reset();
        }
        serverPoller->sync([&] {
            std::vector<std::shared_ptr<ZVQuic::ZVQuicConnection>> all;
            {
                std::lock_guard<std::mutex> lock(serverEnd->mtx);
                all.swap(serverEnd->conns);
                serverEnd->taps.clear();
            }
            for (auto &c : all) {
                c->destroy();
            }
            if (server) {
                server->destroy();
                server.reset();
                serverSock->setOnRead(nullptr);
            }
        });
        clientSock.reset();
        serverSock.reset();
        serverPoller.reset();
        clientPoller.reset();
    }

    // The link as the SDK holds it.
    std::weak_ptr<ZVN::ZVUDPConnection> link() const { return client; }

    toolkit::EventPoller::Ptr serverPoller, clientPoller;
    toolkit::Socket::Ptr serverSock, clientSock;
    std::shared_ptr<ServerEnd> serverEnd;
    std::shared_ptr<ZVQuic::ZVQuicEngine> server; // Taps
    std::shared_ptr<ZVN::ZVTransportServer> nas;  // Transport
    std::shared_ptr<ZVN::ZVTransportClient> client;
    std::shared_ptr<Events> events;

private:
    Where m_where;
    std::unique_ptr<TestCA> m_ca;
    TestCA::Cert m_cert;
};

} // namespace testsupport
