/*
 * Drives the client end of a QUIC link from made through initialised, connecting and connected to
 * closed. init builds the engine, connect posts doConnect and starts the timer for the key
 * verdict, and the connection's callbacks move the state on and inform the owner through m_notify.
 * Operations open to other threads copy the shared pointers under m_mtx and post the QUIC work to
 * m_poller. close, onClose and onError all lead to doClose, which empties those pointers, so later
 * packets and stream requests are turned away.
 */
#include "transport/client/ZVTransportClient.h"

#include <cstring>

#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicStream.h"

namespace ZVN {

namespace {

// (use + 1) x 100 / max; a zero maximum leaves the caller's value.
void queuePercent(uint32_t &out, uint64_t used, uint64_t max) {
    // Rounded down: 49 used of 200 gives 25. A full queue can pass 100, as 10 of 10 gives 110.
    if (max != 0) {
        out = static_cast<uint32_t>((used + 1) * 100 / max);
    }
}

} // namespace

std::shared_ptr<toolkit::Session> createClientConnection(const std::shared_ptr<toolkit::Socket> &socket,
                                                         std::string peerKey) {
    auto client = std::make_shared<ZVTransportClient>(socket);
    setPeerReadFilter(socket, client, std::move(peerKey));
    return client;
}

// socket must not be null. Its poller is kept here so that later posts and the destructor need not
// ask the socket for it.
ZVTransportClient::ZVTransportClient(const std::shared_ptr<toolkit::Socket> &socket)
    : ZVUDPConnection(socket), m_poller(socket->getPoller()) {}

ZVTransportClient::~ZVTransportClient() {
    // The last owner may let go on any thread, so engine and connection are handed over together
    // with the poller instead of simply being released here.
    ZVQuic::destroyOnPoller(m_poller, std::move(m_connection), std::move(m_engine));
    if (m_auth_timer) {
        m_auth_timer->cancel();
    }
}

std::shared_ptr<ZVTransportClient> ZVTransportClient::self() {
    return std::static_pointer_cast<ZVTransportClient>(shared_from_this());
}

std::shared_ptr<ZVQuic::ZVQuicConnection> ZVTransportClient::connection() {
    std::lock_guard<std::mutex> lock(m_mtx);
    return m_connection;
}

void ZVTransportClient::onRecv(const toolkit::Buffer::Ptr &buffer) {
    std::shared_ptr<ZVQuic::ZVQuicConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // No engine means init has not succeeded yet or doClose has run; the packet is dropped.
        if (!m_engine) {
            return;
        }
        // The copy keeps the connection alive through the calls below, which run without the lock.
        connection = m_connection;
    }
    if (connection) {
        connection->updateRecvBytes(buffer->size());
        connection->onRecv(buffer);
    }
}

bool ZVTransportClient::init(std::weak_ptr<ZVUDPConnectionNotify> notify) {
    if (m_status != kMade) {
        PrintE("ZVTransportClient::init false");
        return false;
    }
    auto engine = std::make_shared<ZVQuic::ZVQuicEngine>();
    engine->setOptions(m_engine_options);
    // A failure here leaves the status at kMade, so init may be tried again. The engine is stored
    // in the member only once it works.
    if (!engine->init(XQC_ENGINE_CLIENT, m_poller, "", m_cert_file)) {
        PrintE("ZVTransportClient::init false");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        m_engine = std::move(engine);
        m_notify = std::move(notify);
    }
    m_status = kInitialised;
    return true;
}

bool ZVTransportClient::connect(std::string authKey) {
    uint32_t expected = kInitialised;
    // The exchange lets just one caller through; a second connect, or one after a close, returns
    // false.
    if (!m_status.compare_exchange_strong(expected, kConnecting)) {
        PrintE("ZVTransportClient::connect false m_status != 1");
        return false;
    }
    std::weak_ptr<ZVTransportClient> weak = self();
    std::lock_guard<std::mutex> lock(m_mtx);
    m_auth_key = std::move(authKey);
    // Must be posted and not run in place: doConnect locks m_mtx, which is held here and is not
    // recursive.
    m_poller->async(
        [weak]() {
            if (auto strong = weak.lock()) {
                strong->doConnect();
            }
        },
        false);
    if (m_auth_timer) {
        m_auth_timer->cancel();
    }
    // Assigned under the lock, so even with a very short timeout the task cannot reset
    // m_auth_timer before it is set. Expiry only reports the timeout: status and connection stay
    // as they are.
    m_auth_timer = m_poller->doDelayTaskAsync(m_auth_timeout_ms, [weak]() -> uint64_t {
        auto strong = weak.lock();
        if (!strong) {
            return 0;
        }
        std::shared_ptr<ZVUDPConnectionNotify> notify;
        {
            std::lock_guard<std::mutex> lock(strong->m_mtx);
            strong->m_auth_timer.reset();
            notify = strong->m_notify.lock();
        }
        if (notify) {
            notify->onAuth(P2P_AUTH_TIMEOUT);
        }
        return 0;
    });
    return true;
}

void ZVTransportClient::doConnect() {
    std::shared_ptr<ZVQuic::ZVQuicEngine> engine;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        engine = m_engine;
    }
    std::shared_ptr<ZVQuic::ZVQuicConnection> connection;
    // A link closed before this ran stays closed.
    if (engine && m_status != kClosed) {
        // Called without m_mtx, because onConnect and onAuth lock it and would deadlock if they
        // ran inside this call.
        connection = engine->connect(getSock(), self());
    }
    if (!connection) {
        PrintE("ZVTransportClient::doConnect false");
        if (auto notify = m_notify.lock()) {
            notify->onClose();
        }
        return;
    }
    std::lock_guard<std::mutex> lock(m_mtx);
    m_connection = std::move(connection);
}

void ZVTransportClient::onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection> connection) {
    if (auto notify = m_notify.lock()) {
        notify->onConnect();
    }
    std::string key;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        key = m_auth_key;
    }
    if (connection) {
        connection->setAuthKey(key);
    }
    uint32_t expected = kConnecting;
    // Moves on from kConnecting only, so a close that came first is not overwritten and isLive
    // stays false.
    m_status.compare_exchange_strong(expected, kConnected);
}

void ZVTransportClient::onAuth(ZVQuic::P2PAuthResult result) {
    std::shared_ptr<ZVUDPConnectionNotify> notify;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_auth_timer) {
            m_auth_timer->cancel();
            m_auth_timer.reset();
        }
        notify = m_notify.lock();
    }
    // Outside the lock, since the owner may call createStream from this hook, which takes m_mtx.
    // The cast needs both enums to keep equal values.
    if (notify) {
        notify->onAuth(static_cast<P2PAuthResult>(result));
    }
}

void ZVTransportClient::onClose(std::shared_ptr<ZVQuic::ZVQuicConnection>) {
    if (auto notify = m_notify.lock()) {
        notify->onClose();
    }
    // Posted rather than run here, so the connection is not destroyed within its own callback.
    // kClosed is set without waiting for that task, so createStream already refuses in the
    // meantime.
    postClose();
    m_status = kClosed;
}

void ZVTransportClient::onError(const toolkit::SockException &err) {
    PrintW("ZVTransportClient socket error: %s", err.what());
    if (auto notify = m_notify.lock()) {
        notify->onClose();
    }
    m_status = kClosed;
    // The link is over: engine, connection and timer go too.
    postClose();
}

bool ZVTransportClient::close() {
    uint32_t status = m_status;
    if (status == kMade) {
        PrintE("ZVTransportClient::close false");
        return false;
    }
    // Also while initialised or connecting, and again after a close: the
    // engine, the connection and the timer are freed in every state.
    auto strong = self();
    m_poller->async([strong]() { strong->doClose(); }, false);
    return true;
}

void ZVTransportClient::postClose() {
    std::weak_ptr<ZVTransportClient> weak = self();
    m_poller->async(
        [weak]() {
            if (auto strong = weak.lock()) {
                strong->doClose();
            }
        },
        false);
}

void ZVTransportClient::doClose() {
    std::shared_ptr<ZVQuic::ZVQuicConnection> connection;
    std::shared_ptr<ZVQuic::ZVQuicEngine> engine;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        // Moving the pointers out lets both destroy calls run without the lock, and a second
        // doClose finds them empty and has nothing left to destroy.
        connection = std::move(m_connection);
        engine = std::move(m_engine);
        if (m_auth_timer) {
            m_auth_timer->cancel();
            m_auth_timer.reset();
        }
    }
    m_status = kClosed;
    if (connection) {
        connection->destroy();
    }
    if (engine) {
        engine->destroy();
    }
}

bool ZVTransportClient::isLive() {
    // True from onConnect until the link is closed; the key verdict in onAuth does not change it.
    return m_status == kConnected;
}

void ZVTransportClient::createStream(std::weak_ptr<ZVStreamNotify> notify) {
    std::shared_ptr<ZVQuic::ZVQuicConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_engine) {
            connection = m_connection;
        }
    }
    // This refusal is reported on the calling thread, while the task posted below answers on the
    // poller.
    if (!connection || m_status != kConnected) {
        if (auto n = notify.lock()) {
            n->onCreate(nullptr);
        }
        PrintE("ZVTransportClient::createStream false ");
        return;
    }
    // Weak, because doClose may drop the connection before the task runs; notify then hears
    // nullptr.
    std::weak_ptr<ZVQuic::ZVQuicConnection> weakConnection = connection;
    m_poller->async(
        [weakConnection, notify]() {
            if (auto c = weakConnection.lock()) {
                c->createStream(notify);
            } else if (auto n = notify.lock()) {
                n->onCreate(nullptr);
            }
        },
        false);
}

void ZVTransportClient::destroyStream(std::shared_ptr<ZVUDPStream> stream) {
    auto connection = this->connection();
    // A stream of another kind gives null and is ignored. The posted task holds the stream
    // strongly, so it lives at least until the task has run.
    auto quicStream = std::dynamic_pointer_cast<ZVQuic::ZVQuicStream>(stream);
    if (!connection || !quicStream) {
        return;
    }
    std::weak_ptr<ZVQuic::ZVQuicConnection> weakConnection = connection;
    m_poller->async(
        [weakConnection, quicStream]() {
            if (auto c = weakConnection.lock()) {
                c->destroyStream(quicStream);
            }
        },
        false);
}

bool ZVTransportClient::getConnStats(ZVConnectionStats &stats) {
    // A copy: doClose may drop the member meanwhile; the connection's
    // getters take its statistics lock.
    auto connection = this->connection();
    if (!connection) {
        return false;
    }
    ZVQuicConnectionStats local, peer;
    connection->getLocalConnStats(local);
    connection->getPeerConnStats(peer);
    stats.rtt = local.rtt;
    stats.local_send_bitrate = local.send_bitrate;
    stats.local_recv_bitrate = local.recv_bitrate;
    queuePercent(stats.local_send_queue, local.sndq_used, local.sndq_used_max);
    stats.peer_send_bitrate = peer.send_bitrate;
    stats.peer_recv_bitrate = peer.recv_bitrate;
    queuePercent(stats.peer_send_queue, peer.sndq_used, peer.sndq_used_max);
    return true;
}

void ZVTransportClient::onFlush() {
    std::shared_ptr<ZVQuic::ZVQuicConnection> connection;
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_engine) {
            connection = m_connection;
        }
    }
    if (connection) {
        connection->onFlush();
    }
}

} // namespace ZVN
