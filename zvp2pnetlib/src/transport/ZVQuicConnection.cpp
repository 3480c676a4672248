/*
 * Runs one QUIC connection, client or server, from handshake to teardown. init hooks the socket
 * and starts the statistics timer; then a client calls connect and a server acceptConnection, and
 * the handshake callback opens the command stream and sends the key. Received datagrams enter
 * through onRecv, and the library answers through the callbacks of ZVQuicCallback.cpp, which come
 * back into the notify methods here. Other streams live in m_streams, are swept by the timer once
 * closed, and wait in a queue when the peer's stream limit is reached. destroy must be called to
 * end it, since the user data holds a strong reference to the connection.
 */
#include "transport/ZVQuicConnection.h"

#include <vector>

#include "Network/Buffer.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "transport/ZVQuicCMDStream.h"
#include "transport/ZVQuicSocket.h"
#include "transport/ZVQuicStream.h"

namespace ZVQuic {

namespace {
// Guards g_clock, which all connections share.
std::mutex g_clock_mtx;
std::function<uint64_t()> g_clock;
} // namespace

void ZVQuicConnection::setClock(std::function<uint64_t()> clock) {
    std::lock_guard<std::mutex> lock(g_clock_mtx);
    g_clock = std::move(clock);
}

// Time in milliseconds. A replaced clock runs with the mutex held, so it must not call now() or
// setClock() itself: the mutex is not recursive.
uint64_t ZVQuicConnection::now() {
    {
        std::lock_guard<std::mutex> lock(g_clock_mtx);
        if (g_clock) {
            return g_clock();
        }
    }
    return toolkit::getCurrentMillisecond();
}

ZVQuicConnection::ZVQuicConnection()
    : m_quic_msg_stream(std::make_shared<ZVQuicCMDStream>()), m_settings(xqc_conn_settings_default()) {}

ZVQuicConnection::~ZVQuicConnection() {
    PrintW("~ZVQuicConnection()");
    if (m_stats_task) {
        m_stats_task->cancel();
    }
    if (m_auth_task) {
        m_auth_task->cancel();
    }
}

// m_poller doubles as the mark of a finished init, so a second call does nothing. The object must
// already be owned by a shared_ptr, because shared_from_this is used.
void ZVQuicConnection::init(xqc_engine_t *engine, xqc_engine_type_t type,
                            std::shared_ptr<ZVQuicSocket> socket,
                            std::shared_ptr<ZVQuicConnectionNotify> notify) {
    if (m_poller) {
        return;
    }
    m_engine = engine;
    m_socket = std::move(socket);
    m_notify = notify;
    m_type = type;
    m_last_sample_time = now();
    // The callbacks and the timer hold only this weak pointer; a strong one would keep the
    // connection alive through its own socket and poller.
    std::weak_ptr<ZVQuicConnection> weak = shared_from_this();
    // Only a client hooks its socket here; a server connection leaves the socket's callbacks as
    // they are.
    if (type == XQC_ENGINE_CLIENT && m_socket && m_socket->getSocket()) {
        m_socket->getSocket()->setOnReadCompleteCB([weak]() {
            if (auto strong = weak.lock()) {
                strong->onRecvComplete();
            }
        });
        // A drained send queue lets the library go on with held datagrams.
        m_socket->getSocket()->setOnFlush([weak]() {
            if (auto strong = weak.lock()) {
                strong->onFlush();
                return true;
            }
            return false;
        });
    }
    m_poller = m_socket ? m_socket->getPoller() : nullptr;
    if (!m_poller) {
        return;
    }
    // First run after 2000 ms, then every 1000 ms: the value returned is the next delay, and 0
    // ends the task. The timer keeps the statistics going and sweeps closed streams when no
    // traffic arrives.
    m_stats_task = m_poller->doDelayTask(2000, [weak]() -> uint64_t {
        auto strong = weak.lock();
        if (!strong || strong->m_closed || !strong->m_stats_task) {
            return 0;
        }
        strong->updateQoS();
        strong->updateStream();
        return 1000;
    });
}

// userData passes to the connection only on success, and destroy() deletes it then. When false is
// returned it still belongs to the caller.
bool ZVQuicConnection::connect(ConnectionUserData *userData) {
    if (!m_engine) {
        return false;
    }
    m_user_data = userData;
    xqc_conn_ssl_config_t ssl{};
    // Asks for verification without ruling out self-signed certificates; xqc_cert_verify_cb
    // compares the certificate with the configured one.
    ssl.cert_verify_flag = XQC_TLS_CERT_FLAG_NEED_VERIFY | XQC_TLS_CERT_FLAG_ALLOW_SELF_SIGNED;
    auto *peer = m_socket ? m_socket->getPeerAddr() : nullptr;
    socklen_t peerLen = m_socket ? static_cast<socklen_t>(m_socket->getPeerAddrLen()) : 0;
    std::string host = m_socket ? m_socket->getLocalHostIp() : std::string();
    const xqc_cid_t *cid = xqc_connect(m_engine, &m_settings, nullptr, 0, host.c_str(), 0, &ssl, peer,
                                       peerLen, m_alpn.c_str(), userData);
    if (!cid) {
        PrintE("ZVQuicConnection::connect::xqc_connect error");
        m_user_data = nullptr;
        return false;
    }
    PrintI("xquic 创建连接");
    // The id is copied because the returned pointer belongs to the library. Closing, flushing and
    // statistics all find the connection by this copy and do nothing without it.
    m_cid = std::make_unique<xqc_cid_t>(*cid);
    return true;
}

int ZVQuicConnection::acceptConnection(xqc_connection_t *conn, const xqc_cid_t *cid,
                                       ConnectionUserData *userData) {
    m_conn = conn;
    m_user_data = userData;
    m_cid = std::make_unique<xqc_cid_t>(*cid);
    // From here on the library's callbacks find this connection. A client needs no such call, as
    // it hands userData to xqc_connect.
    xqc_conn_set_transport_user_data(conn, userData);
    return 0;
}

int ZVQuicConnection::connCreateNotify(xqc_connection_t *conn, const xqc_cid_t *, void *, void *) {
    m_conn = conn;
    return 0;
}

void ZVQuicConnection::connHandshakeFinishedNotify(xqc_connection_t *conn, void *, void *) {
    m_conn = conn;
    auto self = shared_from_this();
    if (auto notify = m_notify.lock()) {
        notify->onConnect(self);
    }
    if (m_type == XQC_ENGINE_CLIENT && hasCmdStream()) {
        // A repeated handshake event must not open a second command stream.
        if (m_quic_msg_stream->isInit()) {
            PrintE("ZVQuicConnection::connHandshakeFinishedNotify error: has m_quic_msg_stream");
        } else {
            // createStream also calls onCreate on the command stream, and returns null if the peer
            // has granted no stream yet.
            auto stream = createStream(m_quic_msg_stream);
            if (stream) {
                // The command stream holds it; the map does not sweep it.
                m_streams.erase(stream->getStreamId());
                m_quic_msg_stream->init(stream, self);
                // Both ends set level 1 for stream 0 themselves (see acceptStream), so the peer is
                // not told.
                stream->doSetLevel(ZV_STREAM_LEVEL_1, false);
            }
        }
        if (!m_auth_key.empty()) {
            std::weak_ptr<ZVQuicConnection> weak = self;
            // The first try comes after 100 ms, and sendAuthKey is repeated until it returns true
            // or the connection is closed or gone.
            startAuthTask(100, [weak]() {
                auto strong = weak.lock();
                return !strong || strong->m_closed ||
                       strong->m_quic_msg_stream->sendAuthKey(strong->m_auth_key);
            });
        }
    }
    // Keeps the time of the first handshake only; getLocalConnStats measures the duration from it.
    if (m_handshake_time == 0) {
        m_handshake_time = now();
    }
}

// step returns true when it is finished; false runs it again 100 ms later. There is a single slot,
// so a new task cancels the one before.
void ZVQuicConnection::startAuthTask(uint64_t firstDelay, std::function<bool()> step) {
    if (!m_poller) {
        return;
    }
    if (m_auth_task) {
        m_auth_task->cancel();
    }
    m_auth_task = m_poller->doDelayTask(firstDelay, [step]() -> uint64_t { return step() ? 0 : 100; });
}

bool ZVQuicConnection::acceptStream(xqc_stream_t *stream, std::shared_ptr<ZVN::ZVStreamNotify> notify) {
    auto s = std::make_shared<ZVQuicStream>(m_socket);
    uint64_t id = xqc_stream_id(stream);
    // The command stream does not enter m_streams: the sweep in updateStream passes it by, and
    // destroy() ends it separately.
    if (id == 0 && m_type == XQC_ENGINE_SERVER && hasCmdStream()) {
        if (m_quic_msg_stream->isInit()) {
            PrintE("ZVQuicConnection::acceptStream::xqc_stream_init 0 stream init error");
        }
        m_quic_msg_stream->init(s, shared_from_this());
        s->init(m_quic_msg_stream, shared_from_this());
        bool ok = s->accept(stream);
        s->doSetLevel(ZV_STREAM_LEVEL_1, false);
        return ok;
    }
    s->init(notify, shared_from_this());
    if (!s->accept(stream)) {
        return false;
    }
    m_streams[id] = s;
    // A level may be set before its stream exists. If setStreamLevel stored one for stream 4, it
    // is applied here when stream 4 arrives and then forgotten, so it acts once.
    auto it = m_pending_levels.find(id);
    if (it != m_pending_levels.end()) {
        s->doSetLevel(it->second, false);
        m_pending_levels.erase(it);
    }
    return true;
}

// Null has more than one meaning. If the request was queued, onCreate follows later; if opening
// failed, onCreate(nullptr) has already been called; if the notify has expired, nobody is told. On
// success onCreate has run before the stream is returned.
std::shared_ptr<ZVQuicStream> ZVQuicConnection::createStream(std::weak_ptr<ZVN::ZVStreamNotify> notify) {
    auto n = notify.lock();
    if (!n) {
        return nullptr;
    }
    if (m_engine && m_cid && !m_closed) {
        // Past the peer's stream limit the request waits for its credit
        // (behind those already waiting) instead of failing.
        if (!m_stream_waiters.empty() || xqc_conn_streams_bidi_left(m_engine, m_cid.get()) == 0) {
            // The queue holds weak pointers, so waiting does not keep a notify alive.
            m_stream_waiters.push_back(notify);
            PrintI("ZVQuicConnection::createStream waits for stream credit, queued:%zu",
                   m_stream_waiters.size());
            return nullptr;
        }
        if (auto s = openStream(n)) {
            return s;
        }
    }
    PrintE("ZVQuicConnection::createStream error");
    n->onCreate(nullptr);
    return nullptr;
}

// Enters the stream in m_streams only after create() succeeds, as the id is its key, and before
// onCreate, so the notify can already use the connection's stream calls. On failure onCreate is
// not called; that is left to the caller.
std::shared_ptr<ZVQuicStream>
ZVQuicConnection::openStream(const std::shared_ptr<ZVN::ZVStreamNotify> &notify) {
    auto s = std::make_shared<ZVQuicStream>(m_socket);
    s->init(notify, shared_from_this());
    if (!s->create()) {
        return nullptr;
    }
    m_streams[s->getStreamId()] = s;
    notify->onCreate(s);
    return s;
}

void ZVQuicConnection::onStreamCredit() {
    // Credit and state are read again in each round, because onCreate may open streams or close
    // the connection. With three waiters and credit for two, two are opened and the third stays
    // queued.
    while (!m_stream_waiters.empty() && m_engine && m_cid && !m_closed &&
           xqc_conn_streams_bidi_left(m_engine, m_cid.get()) > 0) {
        auto n = m_stream_waiters.front().lock();
        // Taken off the queue before opening, so a nested call cannot serve the same waiter twice.
        // An expired waiter is dropped here and uses no credit.
        m_stream_waiters.pop_front();
        if (n && !openStream(n)) {
            PrintE("ZVQuicConnection::createStream error");
            n->onCreate(nullptr);
        }
    }
}

void ZVQuicConnection::failStreamWaiters() {
    // The list is moved out first, since onCreate may call back into this object. Both callers
    // have set m_closed by then, so a new request is not queued again.
    auto waiters = std::move(m_stream_waiters);
    m_stream_waiters.clear();
    for (auto &w : waiters) {
        if (auto n = w.lock()) {
            n->onCreate(nullptr);
        }
    }
}

void ZVQuicConnection::destroyStream(std::shared_ptr<ZVQuicStream> stream) {
    if (!stream) {
        return;
    }
    uint64_t id = stream->getStreamId();
    // A stream without a valid id was never entered in the map, so there is nothing to close or
    // remove.
    if (id != ZVQUIC_ERROR_ID) {
        stream->doClose(false);
        PrintI("ZVQuicConnection::destroyStream %llu", static_cast<unsigned long long>(id));
        m_streams.erase(id);
    }
}

void ZVQuicConnection::setStreamLevel(uint64_t streamId, int level, bool notifyPeer) {
    // A level outside 0..4, or for a stream the peer can never open, is
    // refused: it would reach the library unchecked or pile up for good.
    if (level < ZV_STREAM_LEVEL_0 || level > ZV_STREAM_LEVEL_4) {
        PrintE("ZVQuicConnection::setStreamLevel streamId:%llu error: level %d",
               static_cast<unsigned long long>(streamId), level);
        return;
    }
    auto it = m_streams.find(streamId);
    if (it != m_streams.end()) {
        it->second->doSetLevel(static_cast<ZV_STREAM_LEVEL>(level), notifyPeer);
        return;
    }
    PrintE("ZVQuicConnection::setStreamLevel streamId:%llu error: no stream",
           static_cast<unsigned long long>(streamId));
    if (!m_engine || !m_cid || !xqc_conn_stream_id_allowed(m_engine, m_cid.get(), streamId)) {
        return;
    }
    // The cap bounds what a peer can make us store. A full table still takes a new level for an id
    // it already holds.
    if (m_pending_levels.size() >= kMaxPendingLevels && !m_pending_levels.count(streamId)) {
        return;
    }
    m_pending_levels[streamId] = static_cast<ZV_STREAM_LEVEL>(level);
}

void ZVQuicConnection::checkAuthKey(std::string key) {
    // Without a callback no verdict is given and the single check is not used up.
    if (!m_auth_key_cb) {
        return;
    }
    // One check per connection: a peer must not try key after key.
    if (m_auth_checked) {
        PrintW("checkAuthKey: key already checked, message ignored");
        return;
    }
    m_auth_checked = true;
    bool ok = m_auth_key_cb(key);
    PrintI("checkAuthKey result:%s", ok ? "succeed" : "failed");
    m_auth_state = ok ? P2P_AUTH_SUCCEED : P2P_AUTH_FAILED;
    if (auto notify = m_notify.lock()) {
        notify->onAuth(m_auth_state);
    }
    std::weak_ptr<ZVQuicConnection> weak = shared_from_this();
    std::string verdict = ok ? "succeed" : "failed";
    // The verdict goes out after 1 ms, and again every 100 ms until the command stream takes it.
    // The owner has heard it through onAuth before that.
    startAuthTask(1, [weak, verdict]() {
        auto strong = weak.lock();
        return !strong || strong->m_closed || strong->m_quic_msg_stream->sendAuthResult(verdict);
    });
}

void ZVQuicConnection::checkAuthResult(std::string result) {
    PrintI("checkAuthResult: %s", result.c_str());
    // Exactly "succeed": a text that merely contains it ("unsucceeded") is
    // no success.
    m_auth_state = result == "succeed" ? P2P_AUTH_SUCCEED : P2P_AUTH_FAILED;
    if (auto notify = m_notify.lock()) {
        notify->onAuth(m_auth_state);
    }
}

// Closes a sample and computes the rates. Both the timer and every packet call it, so the time
// test below limits it to about one sample a second.
void ZVQuicConnection::updateQoS() {
    if (!m_engine || !m_cid || m_closed) {
        return;
    }
    uint64_t t = now();
    if (t - m_last_sample_time <= 999) {
        return;
    }
    m_last_sample_time = t;
    if (m_last_recv_time && t - m_last_recv_time > 999) {
        PrintW("conn no recv pkt time: %llu ms", static_cast<unsigned long long>(t - m_last_recv_time));
    }
    ZVQuicConnectionStats copy;
    bool report = false;
    {
        std::lock_guard<std::mutex> lock(m_stats_mtx);
        auto qos = xqc_conn_get_qos_stats(m_engine, m_cid.get());
        // The library reports microseconds: 35000 becomes 35 ms.
        m_local_stats.rtt = static_cast<uint32_t>(qos.srtt / 1000);
        // Kilobits per sample, which reads as kbit/s because a sample lasts about a second: 125000
        // bytes * 8 / 1000 = 1000.
        m_local_stats.send_bitrate = static_cast<uint32_t>(m_sample_send_bytes * 8 / 1000);
        m_local_stats.recv_bitrate = static_cast<uint32_t>(m_sample_recv_bytes * 8 / 1000);
        m_local_stats.send_pkts = static_cast<uint32_t>(m_sample_send_pkts);
        m_local_stats.recv_pkts = static_cast<uint32_t>(m_sample_recv_pkts);
        m_local_stats.sndq_used_max = m_settings.sndq_packets_used_max;
        // A count above the limit is reported as 0, not cut down to the limit.
        m_local_stats.sndq_used = qos.sndq_packets > m_local_stats.sndq_used_max ? 0 : qos.sndq_packets;
        m_local_stats.total_send_bytes += m_sample_send_bytes;
        m_local_stats.total_recv_bytes += m_sample_recv_bytes;
        // Strictly more than 5000 ms: with samples exactly 1000 ms apart, a report at T is
        // followed by one at T + 6000, not at T + 5000.
        if (t - m_last_report_time > 5000) {
            m_last_report_time = t;
            copy = m_local_stats;
            report = true;
        }
    }
    // Sent from a copy after the unlock, so m_stats_mtx is not held while the command stream takes
    // its own lock.
    if (report) {
        m_quic_msg_stream->sendConnectionState(copy);
    }
    m_sample_recv_pkts = m_sample_recv_bytes = m_sample_send_pkts = m_sample_send_bytes = 0;
}

void ZVQuicConnection::updateRecvBytes(uint64_t bytes) {
    m_sample_recv_bytes += bytes;
    m_sample_recv_pkts++;
    // Set before updateQoS, or the first packet after a pause would itself trigger the warning
    // about missing packets.
    m_last_recv_time = now();
    updateQoS();
}

void ZVQuicConnection::updateSendBytes(uint64_t bytes) {
    updateSendBytes(bytes, 1);
}

// datagrams is above 1 for batch sends, so that one block counts as the packets it was cut into.
void ZVQuicConnection::updateSendBytes(uint64_t bytes, uint64_t datagrams) {
    m_sample_send_bytes += bytes;
    m_sample_send_pkts += datagrams;
    updateQoS();
}

void ZVQuicConnection::getLocalConnStats(ZVQuicConnectionStats &out) {
    std::lock_guard<std::mutex> lock(m_stats_mtx);
    // The duration is worked out only after the close, and it ends at the last packet received, so
    // a wait for the idle time-out does not count. Handshake at 10000, last packet at 25500 and
    // close at 55500 give (25500 - 10000) / 1000 = 15 seconds.
    if (m_close_time) {
        // A connection that never completed its handshake lasted no time.
        uint64_t end = m_last_recv_time && m_last_recv_time < m_close_time ? m_last_recv_time : m_close_time;
        m_local_stats.duration =
            m_handshake_time && end > m_handshake_time ? (end - m_handshake_time) / 1000 : 0;
    }
    out = m_local_stats;
}

void ZVQuicConnection::getPeerConnStats(ZVQuicConnectionStats &out) {
    std::lock_guard<std::mutex> lock(m_stats_mtx);
    out = m_peer_stats;
}

void ZVQuicConnection::setPeerConnStats(const ZVQuicConnectionStats &stats) {
    std::lock_guard<std::mutex> lock(m_stats_mtx);
    m_peer_stats = stats;
}

void ZVQuicConnection::updateStream() {
    // Closed streams are first taken out of the map and notified afterwards: a close handler may
    // change m_streams, which would break the iteration. This list keeps them alive until then.
    std::vector<std::shared_ptr<ZVQuicStream>> done;
    for (auto it = m_streams.begin(); it != m_streams.end();) {
        if (it->second->isClosed()) {
            done.push_back(it->second);
            it = m_streams.erase(it);
        } else {
            ++it;
        }
    }
    for (auto &s : done) {
        s->quicCloseNotify();
    }
}

// For a socket with one fixed peer: both addresses come from the socket itself.
void ZVQuicConnection::onRecv(std::shared_ptr<toolkit::Buffer> buffer) {
    if (!m_socket) {
        return;
    }
    onRecv(std::move(buffer), const_cast<sockaddr *>(m_socket->getLocalAddr()), m_socket->getLocalAddrLen(),
           const_cast<sockaddr *>(m_socket->getPeerAddr()), m_socket->getPeerAddrLen());
}

void ZVQuicConnection::onRecv(std::shared_ptr<toolkit::Buffer> buffer, sockaddr *localAddr, int localAddrLen,
                              sockaddr *peerAddr, int peerAddrLen) {
    if (!m_engine || m_closed || !buffer) {
        return;
    }
    // The receive time is the real clock in microseconds, not now(), which setClock may replace.
    // Callbacks into this object can run before the call returns.
    int ret = xqc_engine_packet_process(m_engine, reinterpret_cast<const unsigned char *>(buffer->data()),
                                        buffer->size(), localAddr, static_cast<socklen_t>(localAddrLen),
                                        peerAddr, static_cast<socklen_t>(peerAddrLen),
                                        toolkit::getCurrentMicrosecond(), m_user_data);
    if (ret != 0) {
        PrintI("xqc_engine_packet_process error ret=%d", ret);
    }
}

// Runs once the socket has read all it had, so the engine does its follow-up work once for a group
// of packets instead of after each.
void ZVQuicConnection::onRecvComplete() {
    if (m_engine && !m_closed) {
        xqc_engine_finish_recv(m_engine);
    }
}

void ZVQuicConnection::onFlush() {
    if (m_engine && m_cid && !m_closed) {
        xqc_conn_continue_send(m_engine, m_cid.get());
    }
}

int ZVQuicConnection::connCloseNotify(xqc_connection_t *, const xqc_cid_t *, void *, void *) {
    m_close_time = now();
    {
        // The bytes of the unfinished sample count too: the totals are final.
        std::lock_guard<std::mutex> lock(m_stats_mtx);
        m_local_stats.total_send_bytes += m_sample_send_bytes;
        m_local_stats.total_recv_bytes += m_sample_recv_bytes;
    }
    // Cleared so that the bytes just added to the totals cannot be added again.
    m_sample_send_bytes = m_sample_recv_bytes = 0;
    if (m_engine && m_cid) {
        // Must be read now, while the library still knows the connection.
        m_close_error = xqc_conn_get_close_error(m_engine, m_cid.get());
    }
    // Set before the waiters and the owner are told, so nothing they call from their handlers
    // reaches the library through this connection.
    m_closed = true;
    m_closed_flag = true;
    // The library lets the connection go after this call.
    m_conn = nullptr;
    if (m_stats_task) {
        m_stats_task->cancel();
    }
    if (m_auth_task) {
        m_auth_task->cancel();
    }
    failStreamWaiters();
    // Comes last: totals, close time and error are final when the owner asks for them. m_user_data
    // stays until destroy().
    if (auto notify = m_notify.lock()) {
        notify->onClose(shared_from_this());
    }
    return 0;
}

// Only asks the library to close. The state changes later, in connCloseNotify, and the objects are
// freed by destroy().
void ZVQuicConnection::close() {
    if (m_engine && m_cid && !m_closed) {
        xqc_conn_close(m_engine, m_cid.get());
    }
}

void ZVQuicConnection::destroy() {
    // The exchange lets a single caller through, so the user data is deleted once.
    if (m_destroyed.exchange(true)) {
        PrintI("ZVQuicConnection is already destroyed");
        return;
    }
    // Needed because m_user_data holds a strong reference to this connection; deleting it below
    // may drop the last one while this method still runs.
    auto self = shared_from_this();
    // Read before the flag is set; otherwise the close below would be skipped every time.
    bool wasClosed = m_closed;
    m_closed = true;
    m_closed_flag = true;
    if (m_stats_task) {
        m_stats_task->cancel();
    }
    if (m_auth_task) {
        m_auth_task->cancel();
    }
    // Moved out first, so a handler that removes its stream during doClose does not disturb the
    // loop.
    auto streams = std::move(m_streams);
    m_streams.clear();
    for (auto &kv : streams) {
        kv.second->doClose(true);
    }
    m_quic_msg_stream->destroy();
    failStreamWaiters();
    if (m_cid && m_engine && !wasClosed) {
        // The peer learns of the close now, not at its idle time-out: the
        // close is written while the library still knows the socket. The
        // owner destroying us wants no close event back.
        m_notify.reset();
        PrintI("客户端：ZVQuicConnection::disconnect::xqc_conn_close");
        xqc_conn_close(m_engine, m_cid.get());
    }
    // Tested again because connCloseNotify may have cleared m_conn during the close above.
    // Clearing the library's pointers makes later callbacks find null instead of the user data
    // deleted below.
    if (m_conn) {
        if (m_type == XQC_ENGINE_SERVER) {
            xqc_conn_set_alp_user_data(m_conn, nullptr);
        }
        xqc_conn_set_transport_user_data(m_conn, nullptr);
        m_conn = nullptr;
    }
    // With the engine gone, connect, onRecv, onFlush and close turn into no-ops.
    m_engine = nullptr;
    m_cid.reset();
    // Breaks the reference cycle between the connection and its user data. It must come after the
    // library's pointer to it has been cleared.
    delete m_user_data;
    m_user_data = nullptr;
}

} // namespace ZVQuic
