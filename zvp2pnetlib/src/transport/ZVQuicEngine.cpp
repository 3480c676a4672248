/*
 * Wraps one xquic engine. init builds the library engine and its callback tables. After that,
 * connect opens client connections, while listen prepares a socket whose new peers arrive through
 * acceptConnection. Datagrams go in through onRecv, and onRecvComplete lets the library act on the
 * whole batch. Between datagrams, a repeating poller task armed by startEventTimer runs the
 * library's main logic. The library receives m_engine_user_data, a heap-held shared_ptr to this
 * object, so a successful init must be matched by destroy, which drops that reference.
 */
#include "transport/ZVQuicEngine.h"

#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "transport/ZVQuicCallback.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicSocket.h"

namespace ZVQuic {

// After a successful init the object owns a reference to itself through m_engine_user_data, so
// this can run only once destroy has dropped it, or when init never succeeded.
ZVQuicEngine::~ZVQuicEngine() {
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
    delete m_engine_user_data;
    m_engine_user_data = nullptr;
    if (m_engine) {
        xqc_engine_destroy(m_engine);
        m_engine = nullptr;
    }
    PrintW("~ZVQuicEngine()");
}

// Used for both sides: a client connection gets the result in openConnection, a server hands it to
// the library in init and to each accepted connection. keepAliveMs has to stay below idleTimeoutMs
// for a quiet connection to survive; with the defaults a ping goes out at 15000 ms, ahead of the
// 30000 ms limit.
xqc_conn_settings_t ZVQuicEngine::connSettings(xqc_engine_type_t type) const {
    xqc_conn_settings_t s = xqc_conn_settings_default();
    s.pacing_on = m_options.pacing ? 1 : 0;
    s.ping_on = 1;
    s.keep_alive_ms = m_options.keepAliveMs;
    s.cong_ctrl = XQC_CC_BBR2;
    s.sndq_packets_used_max = type == XQC_ENGINE_SERVER ? 225 : 2250;
    s.proto_version = 0;
    // Before the handshake is done this shorter limit applies, so by default a peer that never
    // answers is given up after 5000 ms instead of 30000.
    s.init_idle_time_out = m_options.handshakeTimeoutMs;
    s.idle_time_out = m_options.idleTimeoutMs;
    s.max_datagram_frame_size = 1300;
    return s;
}

// The object must already be owned by a shared_ptr, because shared_from_this is used below.
// Returns false when an engine exists or the library refuses to make one; destroy clears m_engine,
// after which init can run again.
bool ZVQuicEngine::init(xqc_engine_type_t type, std::shared_ptr<toolkit::EventPoller> poller,
                        std::string privateKeyFile, std::string certFile) {
    m_private_key_file = std::move(privateKeyFile);
    m_cert_file = std::move(certFile);
    if (m_engine) {
        PrintE("[error] ZVQuicEngine has init\n");
        return false;
    }
    xqc_config_t config;
    if (xqc_engine_get_default_config(&config, type) != 0) {
        return false;
    }
    xqc_engine_ssl_config_t ssl{};
    bool server = type == XQC_ENGINE_SERVER;
    // Only a server presents a key and certificate. An empty path is passed as null, not as an
    // empty string, and a client passes null for both.
    ssl.private_key_file = server && !m_private_key_file.empty() ? m_private_key_file.c_str() : nullptr;
    ssl.cert_file = server && !m_cert_file.empty() ? m_cert_file.c_str() : nullptr;
    ssl.ciphers = kCiphers;
    ssl.groups = kGroups;
    ssl.session_timeout = 0;
    // The client's certificate file does not go into the TLS settings; its DER form is kept for
    // comparison and read through getCertDer.
    if (!server && !m_cert_file.empty()) {
        m_cert_der = xqc_read_pem_cert_der(m_cert_file);
    }

    xqc_engine_callback_t engineCbs{};
    engineCbs.set_event_timer = xqc_set_event_timer;
    engineCbs.log_write_err = xqc_log_write_err;
    engineCbs.log_write_stat = xqc_log_write_stat;
    xqc_transport_callbacks_t transportCbs{};
    transportCbs.server_accept = xqc_accept;
    // The two sides send through different functions, and only a server can answer packets that
    // belong to no connection, so a client leaves the stateless writer null.
    transportCbs.write_socket = server ? xqc_server_socket_write : xqc_client_socket_write;
    transportCbs.write_socket_batch = server ? xqc_server_socket_write_batch : xqc_client_socket_write_batch;
    transportCbs.conn_update_cid_notify = xqc_conn_update_cid_notify;
    transportCbs.save_token = xqc_save_token;
    transportCbs.save_session_cb = xqc_save_session_cb;
    transportCbs.save_tp_cb = xqc_save_tp_cb;
    transportCbs.cert_verify_cb = xqc_cert_verify_cb;
    transportCbs.server_refuse = xqc_server_refuse;
    transportCbs.write_socket_stateless = server ? xqc_server_socket_write_stateless : nullptr;

    // This strong reference keeps the engine alive for as long as the library may call back with
    // the pointer. It has to exist before the create call, which already takes it, and is deleted
    // at once if creation fails.
    m_engine_user_data = new std::shared_ptr<ZVQuicEngine>(shared_from_this());
    m_engine = xqc_engine_create(type, &config, &ssl, &engineCbs, &transportCbs, m_engine_user_data);
    if (!m_engine) {
        PrintE("[error] xqc_engine_create error\n");
        delete m_engine_user_data;
        m_engine_user_data = nullptr;
        return false;
    }
    xqc_engine_set_log_level(m_engine, XQC_LOG_FATAL);
    // Set only on success: after a failed server init the type is still the default client, so
    // listen refuses by type. m_poller is null up to here, and startEventTimer arms nothing
    // without it.
    m_type = type;
    m_poller = std::move(poller);

    xqc_app_proto_callbacks_t app{};
    app.conn_cbs.conn_create_notify = xqc_conn_create_notify;
    app.conn_cbs.conn_close_notify = xqc_conn_close_notify;
    app.conn_cbs.conn_handshake_finished = xqc_handshake_finished;
    app.conn_cbs.conn_ping_acked = xqc_conn_ping_ack_notify;
    app.conn_cbs.conn_streams_credit = xqc_conn_streams_credit_notify;
    app.stream_cbs.stream_read_notify = xqc_stream_read_notify;
    app.stream_cbs.stream_write_notify = xqc_stream_write_notify;
    // Only a server takes streams the peer opens; a client registers no callback for them.
    app.stream_cbs.stream_create_notify = server ? xqc_server_stream_create_notify : nullptr;
    app.stream_cbs.stream_close_notify = xqc_stream_close_notify;
    app.dgram_cbs.datagram_mss_updated_notify = xqc_datagram_mss_updated_notify;
    xqc_engine_register_alpn(m_engine, m_options.alpn.data(), m_options.alpn.size(), &app,
                             m_engine_user_data);
    // The library creates a server's connections itself when a peer arrives, so their settings are
    // stored in the engine beforehand. A client passes its settings with each connection instead.
    if (server) {
        auto settings = connSettings(XQC_ENGINE_SERVER);
        xqc_server_set_conn_settings(m_engine, &settings);
    }
    return true;
}

// For a socket the caller already owns. The wrapper is given no connection to deliver to, so the
// caller has to pass received datagrams to the returned connection.
std::shared_ptr<ZVQuicConnection> ZVQuicEngine::connect(std::shared_ptr<toolkit::Socket> socket,
                                                        std::shared_ptr<ZVQuicConnectionNotify> notify) {
    if (m_type != XQC_ENGINE_CLIENT) {
        return nullptr;
    }
    if (!m_engine) {
        PrintE("ZVQuicEngine::connect error 未初始化m_engine\n");
        return nullptr;
    }
    PrintI("ZVQuicEngine::connecting。。。");
    auto connection = std::make_shared<ZVQuicConnection>();
    auto wrapped = ZVQuicSocket::createConnectionSocket(std::move(socket));
    return openConnection(connection, wrapped, notify);
}

std::shared_ptr<ZVQuicConnection> ZVQuicEngine::connect(std::string localIp, uint16_t localPort,
                                                        std::string peerIp, uint16_t peerPort) {
    if (m_type != XQC_ENGINE_CLIENT) {
        return nullptr;
    }
    if (!m_engine) {
        PrintE("ZVQuicEngine::connect error 未初始化m_engine\n");
        return nullptr;
    }
    PrintI("ZVQuicEngine::connecting ...");
    // Created before the socket because the socket takes it as the receiver of its datagrams. If
    // the socket fails, the connection is simply released, as the library does not know it yet.
    auto connection = std::make_shared<ZVQuicConnection>();
    auto wrapped =
        ZVQuicSocket::createConnectionSocket(connection, m_poller, localIp, localPort, peerIp, peerPort);
    if (!wrapped) {
        PrintE("ZVQuicEngine::createConnectionSocket error 创建socket 错误\n");
        return nullptr;
    }
    // No notify is passed on this path, so the connection reports its events to nobody.
    return openConnection(connection, wrapped, nullptr);
}

std::shared_ptr<ZVQuicConnection>
ZVQuicEngine::openConnection(std::shared_ptr<ZVQuicConnection> connection,
                             std::shared_ptr<ZVQuicSocket> wrapped,
                             std::shared_ptr<ZVQuicConnectionNotify> notify) {
    connection->init(m_engine, m_type, wrapped, notify);
    connection->setConnSettings(connSettings(XQC_ENGINE_CLIENT));
    connection->setAlpn(m_options.alpn);
    // Holds strong references to socket and connection, which keeps both alive while the library
    // uses them. It is deleted here only when connect fails; after success it must not be freed
    // here, since the library connection works with it.
    auto *ud = new ConnectionUserData{wrapped, connection};
    if (!connection->connect(ud)) {
        PrintE("ZVQuicEngine::connect error");
        delete ud;
        return nullptr;
    }
    PrintI("ZVQuicEngine::connect success");
    return connection;
}

// The engine keeps only a weak reference to notify, so the caller must keep it alive for as long
// as streams and connections are to be reported.
bool ZVQuicEngine::listen(std::shared_ptr<toolkit::Socket> socket,
                          std::shared_ptr<ZVQuicServerNotify> notify) {
    if (m_type != XQC_ENGINE_SERVER) {
        return false;
    }
    if (!m_engine || !socket) {
        PrintE("ZVQuicEngine::listen error 可能未初始化m_engine 或socket 创建失败\n");
        return false;
    }
    m_listen_socket = ZVQuicSocket::createListenSocket(shared_from_this(), m_poller, socket);
    m_server_notify = notify;
    // The engine owns the listen socket and the socket owns these callbacks; a strong capture
    // would close a loop and neither would be released.
    std::weak_ptr<ZVQuicEngine> weak = shared_from_this();
    socket->setOnReadCompleteCB([weak]() {
        if (auto strong = weak.lock()) {
            strong->onRecvComplete();
        }
    });
    socket->setOnFlush([weak]() {
        if (auto strong = weak.lock()) {
            strong->onFlush();
            return true;
        }
        // Returning false ends the flush callback once the engine is gone; true keeps it
        // registered for the next drain.
        return false;
    });
    return true;
}

// Same as the other overload, but opens its own socket on ip and port. Members are assigned only
// once the socket exists, so a failed call leaves an earlier listen socket in place.
bool ZVQuicEngine::listen(const std::string &ip, uint16_t port, std::shared_ptr<ZVQuicServerNotify> notify) {
    if (m_type != XQC_ENGINE_SERVER) {
        return false;
    }
    if (!m_engine) {
        PrintE("ZVQuicEngine::listen error 可能未初始化m_engine 或socket 创建失败\n");
        return false;
    }
    auto sock = ZVQuicSocket::createListenSocket(shared_from_this(), m_poller, ip, port);
    if (!sock) {
        PrintE("ZVQuicEngine::listen error 可能未初始化m_engine 或socket 创建失败\n");
        return false;
    }
    m_listen_socket = sock;
    m_server_notify = notify;
    std::weak_ptr<ZVQuicEngine> weak = shared_from_this();
    sock->getSocket()->setOnReadCompleteCB([weak]() {
        if (auto strong = weak.lock()) {
            strong->onRecvComplete();
        }
    });
    return true;
}

// Called when the library reports a new peer connection. If the server notify has expired this is
// logged, and the connection is still set up, with no receiver for its events.
int ZVQuicEngine::acceptConnection(xqc_connection_t *conn, const xqc_cid_t *cid) {
    auto connection = std::make_shared<ZVQuicConnection>();
    auto *ud = new ConnectionUserData{m_listen_socket, connection};
    auto notify = m_server_notify.lock();
    if (!notify) {
        PrintE("ZVQuicEngine::acceptConnection error");
    }
    connection->init(m_engine, m_type, m_listen_socket, notify);
    connection->setConnSettings(connSettings(XQC_ENGINE_SERVER));
    connection->setAlpn(m_options.alpn);
    connection->acceptConnection(conn, cid, ud);
    // Two kinds of user data are in play: ud belongs to this one connection at transport level,
    // while the application protocol level gets the engine's shared pointer.
    xqc_conn_set_alp_user_data(conn, m_engine_user_data);
    return 0;
}

// The buffer comes without addresses, so the datagram is attributed to the listen socket's own
// local and peer address. Where the sender differs per datagram, the overload with explicit
// addresses is the one to use.
void ZVQuicEngine::onRecv(std::shared_ptr<toolkit::Buffer> buffer) {
    if (!m_listen_socket) {
        return;
    }
    onRecv(std::move(buffer), const_cast<sockaddr *>(m_listen_socket->getLocalAddr()),
           m_listen_socket->getLocalAddrLen(), const_cast<sockaddr *>(m_listen_socket->getPeerAddr()),
           m_listen_socket->getPeerAddrLen());
}

void ZVQuicEngine::onRecv(std::shared_ptr<toolkit::Buffer> buffer, sockaddr *localAddr, int localAddrLen,
                          sockaddr *peerAddr, int peerAddrLen) {
    if (!m_engine || !buffer) {
        return;
    }
    // Only hands the packet to the library; the work that follows from it is left to
    // onRecvComplete, so a burst of datagrams is handled in one pass.
    xqc_engine_packet_process(m_engine, reinterpret_cast<const unsigned char *>(buffer->data()),
                              buffer->size(), localAddr, static_cast<socklen_t>(localAddrLen), peerAddr,
                              static_cast<socklen_t>(peerAddrLen), toolkit::getCurrentMicrosecond(),
                              m_engine_user_data);
}

void ZVQuicEngine::onRecvComplete() {
    if (m_engine) {
        xqc_engine_finish_recv(m_engine);
    }
}

void ZVQuicEngine::onFlush() {
    // The send queue drained: connections holding a datagram go on.
    if (m_engine) {
        xqc_engine_finish_recv(m_engine);
    }
}

// Null when the notify has expired or offers no callbacks; in both cases the peer's stream is not
// taken.
std::shared_ptr<ZVN::ZVStreamNotify> ZVQuicEngine::serverCreateStreamNotify() {
    auto notify = m_server_notify.lock();
    return notify ? notify->serverCreateStreamNotify() : nullptr;
}

// Returns 0 when there is no listen socket or no usable address, otherwise the result of the
// socket's sendMsg.
ssize_t ZVQuicEngine::sendStateless(const unsigned char *buf, size_t size, const struct sockaddr *peerAddr,
                                    socklen_t peerAddrLen) {
    if (!m_listen_socket || !peerAddr || peerAddrLen <= 0) {
        return 0;
    }
    return static_cast<ssize_t>(
        m_listen_socket->sendMsg(buf, size, peerAddr, static_cast<uint32_t>(peerAddrLen)));
}

// Asks for a wake-up in ms. With a task armed at 10, a request for 3 cancels it and arms a new one
// at 3. A request for 50 leaves the task to fire at its 10 ms point, and 50 then becomes the
// following delay unless the library asks for something else meanwhile.
void ZVQuicEngine::startEventTimer(uint16_t ms) {
    if (ms < m_timer_period && m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
    // Raised to at least 1 because a task that returns 0 is not repeated, which would stop the
    // library's clock.
    m_timer_period = ms == 0 ? 1 : ms;
    if (m_timer || !m_poller) {
        return;
    }
    std::weak_ptr<ZVQuicEngine> weak = shared_from_this();
    // The task knows itself by address only: holding its own handle would
    // keep it alive for good.
    auto self_id = std::make_shared<const void *>(nullptr);
    // Must run on the poller thread: the task then cannot fire before its address is stored in
    // self_id, and would otherwise take itself for a replaced one and end.
    m_timer = m_poller->doDelayTaskAsync(m_timer_period, [weak, self_id]() -> uint64_t {
        auto strong = weak.lock();
        if (!strong) {
            return 0;
        }
        // A replaced task (an earlier wake-up was asked for) ends.
        if (!strong->m_timer || strong->m_timer.get() != *self_id) {
            return 0;
        }
        strong->onEventTimer();
        // Checked again because the main logic may have asked for an earlier wake-up, which
        // replaces m_timer, or may have led to destroy, which clears it. Either way this task must
        // not go on beside the new one.
        return strong->m_timer && strong->m_timer.get() == *self_id ? strong->m_timer_period : 0;
    });
    *self_id = m_timer.get();
}

void ZVQuicEngine::onLibraryTimer(uint64_t wakeAfterUs) {
    xqc_set_event_timer(wakeAfterUs, m_engine_user_data);
}

// The return value is 0 in both cases and does not set the next delay; the task in startEventTimer
// takes that from m_timer_period.
uint64_t ZVQuicEngine::onEventTimer() {
    if (!m_engine) {
        PrintE("定时器执行错误m_engine null");
        return 0;
    }
    xqc_engine_main_logic(m_engine);
    return 0;
}

// Breaks the self-reference made in init, so the caller must hold its own shared_ptr during the
// call. A second call finds null members and does nothing. Afterwards the null m_engine makes
// connect, listen and the receive methods return early.
void ZVQuicEngine::destroy() {
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
    delete m_engine_user_data;
    m_engine_user_data = nullptr;
    if (m_engine) {
        xqc_engine_destroy(m_engine);
        m_engine = nullptr;
    }
}

// Either object may be null, but without a poller nothing is destroyed.
void destroyOnPoller(const std::shared_ptr<toolkit::EventPoller> &poller,
                     std::shared_ptr<ZVQuicConnection> connection, std::shared_ptr<ZVQuicEngine> engine) {
    if ((!connection && !engine) || !poller) {
        return;
    }
    // The captures keep both objects alive until the task runs. The final false makes the poller
    // queue the task even when called on its own thread, so nothing is destroyed beneath the
    // caller's stack. The connection goes first because it still uses the library engine.
    poller->async(
        [connection, engine]() {
            if (connection) {
                connection->destroy();
            }
            if (engine) {
                engine->destroy();
            }
        },
        false);
}

} // namespace ZVQuic
