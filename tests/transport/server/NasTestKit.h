// The NAS end of a P2P link for tests: the transfer service started with a
// stand-in for the P2P logic, a punched pair on loopback, the service's link
// on one end and a transport client on the other.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LinkTestKit.h"
#include "Util/util.h"
#include "transport/client/ZVTransportClient.h"
#include "transport/server/TransferServiceImpl.h"

namespace quictest {

using ZVN::TransferServiceImpl;
using ZVN::ZVTransportServer;
using namespace std::chrono_literals;

class StandInLogic : public ZVN::TransferP2PLogic {
public:
    void report(const ReportData &data) override {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_reports.push_back(data);
    }
    std::vector<ReportData> reports() {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_reports;
    }

private:
    std::mutex m_mtx;
    std::vector<ReportData> m_reports;
};

class StandInManager : public ZVN::TransferP2PLogicManager {
public:
    std::shared_ptr<StandInLogic> logic = std::make_shared<StandInLogic>();
    // Set to false, create still raises its event but returns no logic.
    bool giveLogic = true;
    std::atomic<int> inits{0};
    std::atomic<int> destroys{0};
    p2sp::P2PLogicConfig config;
    void init() override { ++inits; }
    std::shared_ptr<ZVN::TransferP2PLogic> create(const p2sp::P2PLogicConfig &c, EventCB onEvent) override {
        config = c;
        p2sp::P2PLogicEvent event;
        event.type = 1;
        event.message = "punched";
        // The event is raised before create returns, so the receiver gets it at a time when it
        // does not hold the logic yet.
        onEvent(event);
        return giveLogic ? logic : nullptr;
    }
    void destroy() override { ++destroys; }
};

// The links' clock: real time plus a skew the test sets.
class SkewedClock {
public:
    SkewedClock() {
        // The skew is read at each clock call, so a test can move time forward in the middle of a
        // link's life. The hook refers to this object, which is why the destructor has to remove
        // it.
        ZVTransportServer::setClock([this] { return toolkit::getCurrentMillisecond() + skew.load(); });
    }
    ~SkewedClock() { ZVTransportServer::setClock(nullptr); }
    // In milliseconds, added to the real time.
    std::atomic<uint64_t> skew{0};
};

inline p2sp::P2PLogicConfig nasConfig() {
    p2sp::P2PLogicConfig config;
    config.client_type = p2sp::P2P_CLIENT_NAS;
    config.remote_id = "app-peer-1";
    config.sdk_version = "V9.8.7";
    config.build = 987;
    return config;
}

struct NasOptions {
    NasOptions() = default;
    // Explicit, so that a bare port number is not silently taken as a full set of options.
    explicit NasOptions(uint16_t port) : httpPort(port) {}
    uint16_t httpPort = 0;
    uint16_t httpsPort = 0;
    std::function<bool(const std::string &)> keyCheck = TransferServiceImpl::keyCheck("the-key");
    ZVQuic::ZVQuicEngineOptions engine;
};

// The service started with a stand-in logic, a punched pair, the service's
// link on one end and a transport client on the other.
class Nas {
public:
    explicit Nas(NasOptions opt = {}) : m_opt(std::move(opt)) {
        m_ca = std::make_unique<testsupport::TestCA>();
        cert = m_ca->issue("127.0.0.1", {}, {"127.0.0.1"});
        manager = std::make_shared<StandInManager>();
        // The service is shared by all tests in the process, so the key check, engine options and
        // interval are set anew for each kit; otherwise values from an earlier test would remain.
        auto *service = TransferServiceImpl::Instance();
        service->init(nasConfig());
        service->setAuthKeyCB(m_opt.keyCheck);
        service->setEngineOptions(m_opt.engine);
        // The tests run the update themselves.
        service->setUpdateIntervalMs(3600 * 1000);
        // The factory captures its own reference to the manager and not this object, because the
        // service can outlive the kit.
        auto m = manager;
        EXPECT_TRUE(service->start("127.0.0.1", m_opt.httpPort, m_opt.httpsPort, cert.key, cert.cert,
                                   [m](const toolkit::EventPoller::Ptr &) { return m; }));
        serverPoller = startPoller("nas link");
        clientPoller = startPoller("app link");
        punchPair(serverPoller, clientPoller, serverSock, clientSock);
        events = std::make_shared<LinkEvents>();
    }
    ~Nas() {
        if (client) {
            client->close();
            testsupport::waitFor([&] { return client->getStatus() == ZVN::ZVTransportClient::kClosed; });
            clientPoller->sync([this] {
                client.reset();
                clientSock->setOnRead(nullptr);
                clientSock->setOnErr(nullptr);
            });
        }
        if (link) {
            // The peer's close reaches the link: then the drain takes it too.
            testsupport::waitFor([&] { return link->isClosed(); }, 5s);
        }
        // Runs even if this kit accepted no link, as it works on the service and not on the
        // member.
        drainLinks();
        if (link) {
            // Destroyed on its own poller. The wait for a use count of 1 lets other holders drop
            // their references first, so the link is released here, before the sockets below.
            serverPoller->sync([this] { link->destroy(); });
            testsupport::waitFor([&] { return link.use_count() == 1; }, 5s);
            link.reset();
        }
        serverSock.reset();
        clientSock.reset();
    }
    // Every link of the service counts as closed: one update drops them all.
    static void drainLinks() {
        // One hour (3,600,000 ms) ahead of real time, so that a single update finds every link's
        // time limits passed. Clearing the hook afterwards matters, or later links would start
        // with the shifted clock.
        ZVTransportServer::setClock([] { return toolkit::getCurrentMillisecond() + 3600 * 1000; });
        TransferServiceImpl::Instance()->update();
        ZVTransportServer::setClock(nullptr);
    }

    std::shared_ptr<ZVTransportServer> accept(const std::string &sessionId = "session-1",
                                              const std::string &host = "", uint16_t port = 0) {
        // The member holds one link only: a second accept replaces the reference to the first. The
        // result is null if the created connection is of another type.
        link = std::dynamic_pointer_cast<ZVTransportServer>(ZVN::createServerConnection(
            serverSock, toolkit::makeSockIdHex(addrOf(clientSock)), sessionId, host, port));
        return link;
    }
    std::shared_ptr<ZVN::ZVTransportClient> makeClient(const toolkit::Socket::Ptr &sock) {
        std::shared_ptr<ZVN::ZVTransportClient> c;
        // Created and configured on the client's poller while the caller waits, so the shared
        // address buffer behind addrOf is not used from two threads at once.
        clientPoller->sync([&] {
            c = std::dynamic_pointer_cast<ZVN::ZVTransportClient>(
                ZVN::createClientConnection(sock, toolkit::makeSockIdHex(addrOf(serverSock))));
            c->setCertFile(cert.cert);
            c->setEngineOptions(m_opt.engine);
        });
        return c;
    }
    // accept, then the client: init and connect with key.
    void connect(const std::string &key, uint64_t authTimeoutMs = 0) {
        // The server's link comes first so that it is already there when the client's first
        // handshake packet arrives. A failed assertion here leaves only this method, not the
        // calling test.
        ASSERT_TRUE(accept());
        client = makeClient(clientSock);
        // Zero leaves the client's own time-out in place; any other value must be set before init
        // and connect.
        if (authTimeoutMs) {
            client->setAuthTimeoutMs(authTimeoutMs);
        }
        ASSERT_TRUE(client->init(events));
        ASSERT_TRUE(client->connect(key));
    }
    void open(const std::shared_ptr<ZVN::ZVStreamNotify> &stream) { client->createStream(stream); }
    std::vector<ReportData> reports() { return manager->logic->reports(); }

    sockaddr *addrOf(const toolkit::Socket::Ptr &sock) {
        // One buffer serves every call, so the returned pointer shows the latest address asked
        // for; use it before calling again.
        m_addr = loopback(sock->get_local_port());
        return reinterpret_cast<sockaddr *>(&m_addr);
    }

    testsupport::TestCA::Cert cert;
    std::shared_ptr<StandInManager> manager;
    toolkit::EventPoller::Ptr serverPoller, clientPoller;
    toolkit::Socket::Ptr serverSock, clientSock;
    std::shared_ptr<ZVTransportServer> link;
    std::shared_ptr<ZVN::ZVTransportClient> client;
    std::shared_ptr<LinkEvents> events;

private:
    NasOptions m_opt;
    std::unique_ptr<testsupport::TestCA> m_ca;
    sockaddr_in m_addr{};
};

} // namespace quictest
