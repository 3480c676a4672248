/*
 * Runs a QUIC server on one punched socket for one peer, from the handshake to the teardown.
 * Datagrams pass from onRecv into the engine, and the QUIC layer calls back with the connection,
 * the key verdict and new streams. Before the key is accepted a new stream is reset; afterwards it
 * gets a bridge to the proxy target. A periodic snapshot copies the statistics under a lock, so
 * other threads can read them without touching the connection. The service polls isClosed and then
 * calls destroy on this link's poller.
 */
#include "transport/server/ZVTransportServer.h"

#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicSocket.h"
#include "transport/ZVQuicStream.h"
#include "transport/ZVPeerReadFilter.h"
#include "transport/server/TransferServiceImpl.h"

namespace ZVN {

namespace {
std::mutex g_clock_mtx;
// Shared by all links in the process; while it is empty, now falls back to the system time.
std::function<uint64_t()> g_clock;
} // namespace

// The notify of every data stream opened before the peer's key is accepted:
// the stream is reset at once, so it neither holds a stream slot nor makes
// the peer wait.
class ZVTransportServer::StreamRefuser : public ZVStreamNotify {
public:
    void onCreate(std::shared_ptr<ZVUDPStream> stream) override {
        auto quicStream = std::dynamic_pointer_cast<ZVQuic::ZVQuicStream>(stream);
        auto connection = m_connection.lock();
        // Without a QUIC stream or a live connection there is nothing to reset, or no socket to
        // post the reset to.
        if (!quicStream || !connection || !connection->getSocket()) {
            return;
        }
        PrintW("ZVTransportServer stream before the key check, reset streamId:%llu",
               static_cast<unsigned long long>(quicStream->getStreamId()));
        // After the stream has been adopted: the reset needs its library
        // stream in place.
        connection->getSocket()->postTask([quicStream]() { quicStream->doClose(true); });
    }
    bool onWrite(std::shared_ptr<ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override { return true; }
    bool onRead(std::shared_ptr<ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override { return false; }
    void onClose(std::shared_ptr<ZVUDPStream>) override {}

    // Filled in by onConnect. It is weak so that the refuser does not prolong the connection's
    // life.
    std::weak_ptr<ZVQuic::ZVQuicConnection> m_connection;
};

void ZVTransportServer::setClock(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> lock(g_clock_mtx);
    g_clock = std::move(clock);
}

uint64_t ZVTransportServer::now() {
    {
        std::lock_guard<std::mutex> lock(g_clock_mtx);
        if (g_clock) {
            // The supplied clock runs with the lock held, so it must not call now or setClock
            // itself; the mutex is not recursive.
            return g_clock();
        }
    }
    return toolkit::getCurrentMillisecond();
}

std::shared_ptr<toolkit::Session> createServerConnection(const std::shared_ptr<toolkit::Socket> &socket,
                                                         std::string socketId, std::string sessionId,
                                                         std::string proxyHost, uint16_t proxyPort) {
    if (!socket) {
        return nullptr;
    }
    auto server = std::make_shared<ZVTransportServer>(socket, std::move(sessionId));
    // The service sets the callback and options and runs init inside this call, so the read filter
    // below is installed only on a link that is already listening.
    if (!TransferServiceImpl::Instance()->acceptHolePunch(server, std::move(proxyHost), proxyPort)) {
        return nullptr;
    }
    setPeerReadFilter(socket, server, std::move(socketId));
    return server;
}

// The authentication deadline counts from m_created, so the time spent on the handshake is part of
// it.
ZVTransportServer::ZVTransportServer(const std::shared_ptr<toolkit::Socket> &socket, std::string sessionId)
    : toolkit::Session(socket), m_quic_poller(socket->getPoller()), m_session_id(std::move(sessionId)),
      m_created(now()), m_refuser(std::make_shared<StreamRefuser>()) {}

ZVTransportServer::~ZVTransportServer() {
    PrintW("~ZVTransportServer()");
    if (m_snapshot_task) {
        m_snapshot_task->cancel();
    }
    // The last reference may be dropped on any thread, so connection and engine are handed to the
    // poller they run on.
    ZVQuic::destroyOnPoller(m_quic_poller, std::move(m_connection), std::move(m_engine));
}

ZVTransportServer::Ptr ZVTransportServer::self() {
    return std::static_pointer_cast<ZVTransportServer>(shared_from_this());
}

void ZVTransportServer::setAuthKeyCB(const std::function<bool(const std::string &)> &callback) {
    m_auth_key_cb = callback;
}

bool ZVTransportServer::init(std::string host, int port, std::string keyFile, std::string certFile) {
    // Checked while still an int: after the cast to 16 bits, 65537 would pass as port 1.
    if (port <= 0 || port > 65535) {
        PrintE("ZVTransportServer::init proxy port out of range:%d", port);
        return false;
    }
    bool ok = false;
    // The engine belongs to the poller's thread. sync waits for the result, which also keeps the
    // captured references valid.
    m_quic_poller->sync([&]() {
        m_proxy_host = std::move(host);
        m_proxy_port = static_cast<uint16_t>(port);
        ok = doInit(keyFile, certFile);
    });
    return ok;
}

bool ZVTransportServer::doInit(const std::string &keyFile, const std::string &certFile) {
    // m_engine is stored only after the engine's own init has succeeded, so a failure there, such
    // as an unusable key file, leaves room for another attempt. After destroy there is none.
    if (m_engine || m_destroyed) {
        PrintE("ZVTransportServer::init called twice");
        return false;
    }
    auto engine = std::make_shared<ZVQuic::ZVQuicEngine>();
    engine->setOptions(m_engine_options);
    if (!engine->init(XQC_ENGINE_SERVER, m_quic_poller, keyFile, certFile)) {
        PrintE("ZVTransportServer::init engine init failed");
        return false;
    }
    // Few streams until the peer's key is accepted.
    auto settings = engine->connSettings(XQC_ENGINE_SERVER);
    settings.max_streams_bidi = kStreamsBeforeAuth;
    // Has to come before listen, so that the very first connection already gets the low stream
    // limit; onAuth raises it later.
    xqc_server_set_conn_settings(engine->getEngine(), &settings);
    xqc_server_set_conn_limits(engine->getEngine(), 1, kMaxHalfOpen);
    m_engine = engine;
    bool ok = m_engine->listen(getSock(), self());
    if (ok) {
        startSnapshots();
    }
    return ok;
}

void ZVTransportServer::startSnapshots() {
    // The link owns this task, so a strong capture would keep the link alive through its own
    // timer. Returning 0 ends the task.
    std::weak_ptr<ZVTransportServer> weak = self();
    m_snapshot_task = m_quic_poller->doDelayTask(kSnapshotMs, [weak]() -> uint64_t {
        auto strong = weak.lock();
        if (!strong || strong->m_destroyed) {
            return 0;
        }
        if (strong->m_connection && !strong->m_conn_closed) {
            ZVQuicConnectionStats stats, peer;
            strong->m_connection->getLocalConnStats(stats);
            strong->m_connection->getPeerConnStats(peer);
            if (stats.duration == 0 && strong->m_connect_time) {
                // The connection fills its duration only once it has closed.
                stats.duration = (ZVQuic::ZVQuicConnection::now() - strong->m_connect_time) / 1000;
            }
            // The figures are collected into locals first, so the lock is held only for the two
            // copies.
            std::lock_guard<std::mutex> lock(strong->m_stats_mtx);
            strong->m_last_stats = stats;
            strong->m_peer_stats = peer;
        }
        return kSnapshotMs;
    });
}

// Takes the final figures while the connection still exists. Without a connection the last
// snapshot stays as it is.
void ZVTransportServer::saveStats() {
    if (!m_connection) {
        return;
    }
    ZVQuicConnectionStats stats, peer;
    m_connection->getLocalConnStats(stats);
    m_connection->getPeerConnStats(peer);
    std::lock_guard<std::mutex> lock(m_stats_mtx);
    m_last_stats = stats;
    m_peer_stats = peer;
    m_has_connection = false;
}

void ZVTransportServer::onRecv(const toolkit::Buffer::Ptr &buffer) {
    if (!buffer) {
        return;
    }
    // Datagrams that arrive before onConnect are not counted here, as there is no connection to
    // count them on.
    if (m_connection) {
        m_connection->updateRecvBytes(buffer->size());
    }
    if (m_engine) {
        m_engine->onRecv(buffer);
    }
}

void ZVTransportServer::onError(const toolkit::SockException &err) {
    PrintW("ZVTransportServer socket error: %s", err.what());
    saveStats();
    // Only marks the link. The service's next update sees it through isClosed and does the
    // teardown.
    m_conn_closed = true;
}

void ZVTransportServer::onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection> connection) {
    PrintI("ZVTransportServer::onConnect 握手完成");
    if (m_connection && connection && connection != m_connection) {
        // The link keeps its first connection; a second handshake that ran
        // beside it gets nothing.
        PrintE("ZVTransportServer::onConnect second connection refused");
        // Passing false queues the task even on this thread, so the connection is not destroyed
        // inside its own callback.
        m_quic_poller->async([connection]() { connection->destroy(); }, false);
        return;
    }
    m_connection = connection;
    m_refuser->m_connection = connection;
    if (connection) {
        // Handed over as soon as the connection is known, so the callback is there when the peer's
        // key is checked.
        connection->setAuthKeyCB(m_auth_key_cb);
    }
    m_connect_time = ZVQuic::ZVQuicConnection::now();
    std::lock_guard<std::mutex> lock(m_stats_mtx);
    m_has_connection = connection != nullptr;
}

void ZVTransportServer::onAuth(ZVQuic::P2PAuthResult result) {
    if (result == ZVQuic::P2P_AUTH_FAILED) {
        PrintE("quic conn auth was failed");
    }
    bool ok = result == ZVQuic::P2P_AUTH_SUCCEED;
    PrintI("%s", ok ? "ZVTransportServer::onAuth 认证成功" : "ZVTransportServer::onAuth 认证失败");
    // Set before the bridges are told, so that streams opened from now on get a bridge instead of
    // the refuser.
    m_auth_completed = ok;
    for (auto &bridge : m_bridges) {
        bridge->onAuth(ok);
    }
    if (!m_connection || !m_engine) {
        return;
    }
    if (ok) {
        xqc_conn_raise_max_streams_bidi(m_engine->getEngine(), m_connection->getCid(), XQC_MAX_STREAMS_BIDI);
    } else {
        // One verdict per connection: a refused peer must not go on guessing.
        closeRefused();
    }
}

void ZVTransportServer::closeRefused() {
    ZVQuicConnectionStats stats;
    m_connection->getLocalConnStats(stats);
    // A slower path gets a longer wait before the close: a round trip of 40 adds 80 to the fixed
    // delay. That leaves time for packets already under way.
    uint64_t delay = kRefusedCloseDelayMs + 2ull * stats.rtt;
    std::weak_ptr<ZVQuic::ZVQuicConnection> weak = m_connection;
    m_quic_poller->doDelayTask(delay, [weak]() -> uint64_t {
        if (auto connection = weak.lock()) {
            PrintW("ZVTransportServer close refused connection");
            connection->close();
        }
        return 0;
    });
}

std::shared_ptr<ZVStreamNotify> ZVTransportServer::serverCreateStreamNotify() {
    // One refuser serves all early streams, so a peer opening many of them costs no new object
    // each time.
    if (!m_auth_completed) {
        return m_refuser;
    }
    auto bridge = std::make_shared<TransportTcpClient>(m_quic_poller, self());
    // Given before init, so the target is the last thing missing and init starts the TCP
    // connection at once.
    bridge->onAuth(true);
    // The list holds the bridge from the start: the stream keeps its notify
    // only weakly.
    m_bridges.push_back(bridge);
    m_bridge_count = m_bridges.size();
    bridge->init(m_proxy_host, m_proxy_port);
    return bridge;
}

void ZVTransportServer::createLink(std::shared_ptr<TransportTcpClient> bridge) {
    PrintI("ZVTransportServer::createLink");
    for (auto &b : m_bridges) {
        // Bridges made by serverCreateStreamNotify are already listed, so their later announcement
        // ends here and no bridge is listed twice.
        if (b == bridge) {
            return;
        }
    }
    if (m_auth_completed) {
        bridge->onAuth(true);
    }
    m_bridges.push_back(bridge);
    m_bridge_count = m_bridges.size();
}

void ZVTransportServer::destroyLink(std::shared_ptr<TransportTcpClient> bridge) {
    // Compares by pointer; a bridge that is not listed, for instance after destroy has emptied the
    // list, changes nothing.
    m_bridges.remove(bridge);
    m_bridge_count = m_bridges.size();
    PrintI("ZVTransportServer::destroyLink");
}

void ZVTransportServer::onClose(std::shared_ptr<ZVQuic::ZVQuicConnection> connection) {
    // Only the connection the link keeps ends the link: any other (a
    // handshake that failed, or one opened by a forged Initial) is dropped
    // alone.
    if (connection && connection == m_connection) {
        saveStats();
        m_conn_closed = true;
    } else if (connection) {
        PrintE("ZVTransportServer::onClose m_connection != conn");
        m_quic_poller->async([connection]() { connection->destroy(); }, false);
    } else {
        // A null connection cannot be matched with the one kept, and is taken as the end of the
        // link.
        m_conn_closed = true;
    }
}

bool ZVTransportServer::isClosed() {
    uint64_t t = now();
    // A clock that steps back gives age 0 instead of a huge unsigned number: created at 1000 and
    // read at 900, the link is still young.
    uint64_t age = t > m_created ? t - m_created : 0;
    bool auth = m_auth_completed;
    bool closed = m_conn_closed;
    // An authenticated link depends on the closed flag alone, however old it is. One without an
    // accepted key also counts as closed once its age reaches the deadline, even if its connection
    // is still up.
    if (auth || age < kAuthDeadlineMs) {
        PrintI("ZVTransportServer::isClosed() m_is_conn_closed=%d m_is_auth_completed=%d %llu",
               closed ? 1 : 0, auth ? 1 : 0, static_cast<unsigned long long>(age));
        return closed;
    }
    PrintW("ZVTransportServer::isClosed 认证时间过期");
    return true;
}

void ZVTransportServer::destroy() {
    if (m_destroyed) {
        return;
    }
    // Set first, so a second call returns at once, a late init is refused and a snapshot already
    // due stops.
    m_destroyed = true;
    if (m_snapshot_task) {
        m_snapshot_task->cancel();
        m_snapshot_task.reset();
    }
    // Must come before the connection is dropped below, or the last figures would be lost.
    saveStats();
    // The bridges' TCP connections end with them.
    auto bridges = std::move(m_bridges);
    // The member list is emptied before any bridge is shut down. A bridge that calls destroyLink
    // meanwhile then changes this list and not the local one being walked.
    m_bridges.clear();
    m_bridge_count = 0;
    for (auto &bridge : bridges) {
        bridge->shutdown(toolkit::SockException(toolkit::Err_shutdown, "link destroyed"));
    }
    bridges.clear();
    if (m_connection) {
        // The connection goes before the engine that runs it.
        m_connection->destroy();
        m_connection.reset();
    }
    if (m_engine) {
        m_engine->destroy();
        m_engine.reset();
    }
    m_conn_closed = true;
}

// The stored figures are filled in even when the result is false. False only says that there is no
// current connection, which is normal for a closed link being reported.
bool ZVTransportServer::getLocalConnStats(std::string &sessionId, ZVQuicConnectionStats &stats) {
    sessionId = m_session_id;
    std::lock_guard<std::mutex> lock(m_stats_mtx);
    stats = m_last_stats;
    return m_has_connection;
}

bool ZVTransportServer::getPeerConnStats(ZVQuicConnectionStats &stats) {
    std::lock_guard<std::mutex> lock(m_stats_mtx);
    stats = m_peer_stats;
    return m_has_connection;
}

} // namespace ZVN
