/*
 * Carries each event of the QUIC library to the C++ object it concerns. The void pointers handed
 * to the library are holders: a shared_ptr to the engine, a shared_ptr to a stream, or a
 * ConnectionUserData with the connection and its socket. engineOf, connectionOf and streamOf turn
 * them back into shared pointers, and the callbacks then call the matching method. Outgoing
 * datagrams take another path, through socketWrite or socketWriteBatch, which also feed the
 * connection's send counters. Where the pointer is null the object is gone, and the event goes no
 * further.
 */
#include "transport/ZVQuicCallback.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "Util/SpdLogStream.h"
#include "transport/ZVQuicConnection.h"
#include "transport/ZVQuicEngine.h"
#include "transport/ZVQuicSocket.h"
#include "transport/ZVQuicStream.h"

namespace ZVQuic {

namespace {

// The user data points to a shared_ptr, not to the engine itself. Returning a copy keeps the
// engine alive until the callback has ended.
ZVQuicEngine::Ptr engineOf(void *engine_user_data) {
    auto *holder = static_cast<std::shared_ptr<ZVQuicEngine> *>(engine_user_data);
    return holder ? *holder : nullptr;
}

// Null once ZVQuicConnection::destroy has cleared the transport user data, so callers must test
// the result.
ZVQuicConnection::Ptr connectionOf(void *conn_user_data) {
    auto *ud = static_cast<ConnectionUserData *>(conn_user_data);
    return ud ? ud->connection : nullptr;
}

ZVQuicStream::Ptr streamOf(void *stream_user_data) {
    auto *holder = static_cast<std::shared_ptr<ZVQuicStream> *>(stream_user_data);
    return holder ? *holder : nullptr;
}

// Returns the socket's own result: bytes sent, or a value of 0 or less that goes back to the
// library unchanged and is not counted. Only a server passes the peer address on, since the
// datagram must go to the peer the library names; a client uses the sendMsg overload without an
// address.
ssize_t socketWrite(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                    socklen_t peer_addrlen, void *conn_user_data, bool server) {
    auto *ud = static_cast<ConnectionUserData *>(conn_user_data);
    // Without a connection there is nobody to count the bytes for, so nothing is sent either.
    if (!ud || !ud->connection || !ud->socket) {
        return 0;
    }
    int64_t ret = server && peer_addrlen > 0 ? ud->socket->sendMsg(buf, size, peer_addr, peer_addrlen)
                                             : ud->socket->sendMsg(buf, size);
    if (ret > 0) {
        ud->connection->updateSendBytes(static_cast<uint64_t>(ret));
    }
    return static_cast<ssize_t>(ret);
}

// One block holds several datagrams of segment bytes each, and the last may be shorter. A segment
// of 0 is refused first, because the count below divides by it.
ssize_t socketWriteBatch(const unsigned char *buf, size_t size, size_t segment,
                         const struct sockaddr *peer_addr, socklen_t peer_addrlen, void *conn_user_data,
                         bool server) {
    auto *ud = static_cast<ConnectionUserData *>(conn_user_data);
    if (!ud || !ud->connection || !ud->socket || segment == 0) {
        return 0;
    }
    int64_t ret = server && peer_addrlen > 0
                      ? ud->socket->sendBatch(buf, size, segment, peer_addr, peer_addrlen)
                      : ud->socket->sendBatch(buf, size, segment, nullptr, 0);
    if (ret > 0) {
        auto bytes = static_cast<uint64_t>(ret);
        // Rounds up so that a short last datagram counts as a packet: 3000 bytes with a segment of
        // 1200 give (3000 + 1199) / 1200 = 3.
        ud->connection->updateSendBytes(bytes, (bytes + segment - 1) / segment);
    }
    return static_cast<ssize_t>(ret);
}

} // namespace

void xqc_set_event_timer(uint64_t wake_after_us, void *engine_user_data) {
    auto engine = engineOf(engine_user_data);
    if (!engine) {
        PrintE("engine_user_data null");
        return;
    }
    engine->startEventTimer(static_cast<uint16_t>(wake_after_us / 1000));
}

// The text comes with a size, so it is copied by length instead of being read up to a zero byte.
// It is printed through "%s", so a percent sign in it is not taken as a format. Levels not listed,
// such as debug, are dropped.
void xqc_log_write_err(xqc_log_level_t lvl, const void *buf, size_t size, void *) {
    std::string text(static_cast<const char *>(buf), size);
    switch (lvl) {
    case XQC_LOG_REPORT:
    case XQC_LOG_FATAL:
    case XQC_LOG_ERROR:
        PrintE("%s", text.c_str());
        break;
    case XQC_LOG_WARN:
    case XQC_LOG_STATS:
        PrintW("%s", text.c_str());
        break;
    case XQC_LOG_INFO:
        PrintI("%s", text.c_str());
        break;
    default:
        break;
    }
}

void xqc_log_write_stat(xqc_log_level_t lvl, const void *buf, size_t, void *) {
    // Standard output is a protocol channel of the host: to the log instead.
    PrintI("ZVQuicEngine::xqc_log_write_stat 回调 lvl:%d , buf:%p", static_cast<int>(lvl), buf);
}

// Server side: the engine builds the ZVQuicConnection for conn. The library is told 0 even when
// the engine is gone.
int xqc_accept(xqc_engine_t *, xqc_connection_t *conn, const xqc_cid_t *cid, void *engine_user_data) {
    PrintI("ZVQuicEngine::xqc_accept 回调");
    if (auto engine = engineOf(engine_user_data)) {
        engine->acceptConnection(conn, cid);
    }
    return 0;
}

ssize_t xqc_client_socket_write(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                                socklen_t peer_addrlen, void *conn_user_data) {
    return socketWrite(buf, size, peer_addr, peer_addrlen, conn_user_data, false);
}

ssize_t xqc_server_socket_write(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                                socklen_t peer_addrlen, void *conn_user_data) {
    return socketWrite(buf, size, peer_addr, peer_addrlen, conn_user_data, true);
}

ssize_t xqc_client_socket_write_batch(const unsigned char *buf, size_t size, size_t segment_size,
                                      const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                      void *conn_user_data) {
    return socketWriteBatch(buf, size, segment_size, peer_addr, peer_addrlen, conn_user_data, false);
}

ssize_t xqc_server_socket_write_batch(const unsigned char *buf, size_t size, size_t segment_size,
                                      const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                      void *conn_user_data) {
    return socketWriteBatch(buf, size, segment_size, peer_addr, peer_addrlen, conn_user_data, true);
}

void xqc_conn_update_cid_notify(xqc_connection_t *, void *) {
    PrintI("ZVQuicEngine::xqc_conn_update_cid_notify 回调");
}
// Token, session and transport parameters are logged but not kept. ZVQuicConnection::connect
// accordingly passes no token, so a later connection starts without them.
void xqc_save_token(xqc_connection_t *, void *) {
    PrintI("ZVQuicEngine::xqc_save_token 回调");
}
void xqc_save_session_cb(xqc_connection_t *, void *) {
    PrintI("ZVQuicEngine::xqc_save_session_cb 回调");
}
void xqc_save_tp_cb(xqc_connection_t *, void *) {
    PrintI("ZVQuicEngine::xqc_save_tp_cb 回调");
}
void xqc_server_refuse(xqc_connection_t *, void *) {}

ssize_t xqc_server_socket_write_stateless(const unsigned char *buf, size_t size,
                                          const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                          void *engine_user_data) {
    auto engine = engineOf(engine_user_data);
    return engine ? engine->sendStateless(buf, size, peer_addr, peer_addrlen) : 0;
}

// Leads to ZVQuicConnection::onStreamCredit, which opens the streams queued by createStream.
void xqc_conn_streams_credit_notify(xqc_connection_t *, void *conn_user_data, void *) {
    if (auto c = connectionOf(conn_user_data)) {
        c->onStreamCredit();
    }
}

// Accepts the peer only if its first certificate equals the engine's configured DER bytes; 0
// accepts and -1 refuses. The rest of the chain is not looked at.
int xqc_cert_verify_cb(const unsigned char *certs[], const size_t cert_len[], size_t certs_len, void *,
                       void *engine_user_data) {
    PrintI("ZVQuicEngine::xqc_cert_verify_cb 回调");
    auto engine = engineOf(engine_user_data);
    if (!engine || certs_len == 0 || !certs || !certs[0]) {
        return -1;
    }
    const std::string &pinned = engine->getCertDer();
    // With no certificate configured every peer is refused. Sizes are compared before memcmp, so
    // it does not read past the end of the shorter one.
    if (pinned.empty() || cert_len[0] != pinned.size() ||
        memcmp(certs[0], pinned.data(), pinned.size()) != 0) {
        PrintE("ZVQuicEngine::xqc_cert_verify_cb certificate differs from the configured one");
        return -1;
    }
    return 0;
}

int xqc_conn_create_notify(xqc_connection_t *conn, const xqc_cid_t *cid, void *conn_user_data,
                           void *conn_proto_data) {
    PrintI("xqc_conn_create_notify 回调 conn_user_data=%ld , conn_proto_data=%ld",
           reinterpret_cast<long>(conn_user_data), reinterpret_cast<long>(conn_proto_data));
    // This gives the connection its xqc_connection_t; on the client it is the first time the
    // handle is known.
    if (auto c = connectionOf(conn_user_data)) {
        c->connCreateNotify(conn, cid, conn_user_data, conn_proto_data);
    } else {
        PrintE("ZVQuicEngine::xqc_conn_create_notify conn_proto_data null");
    }
    return 0;
}

int xqc_conn_close_notify(xqc_connection_t *conn, const xqc_cid_t *cid, void *conn_user_data,
                          void *conn_proto_data) {
    PrintI("ZVQuicEngine::xqc_conn_close_notify 回调 conn_user_data=%ld , conn_proto_data=%ld",
           reinterpret_cast<long>(conn_user_data), reinterpret_cast<long>(conn_proto_data));
    // c is a copy of the shared pointer on purpose: an onClose handler may call destroy(), which
    // deletes the ConnectionUserData behind conn_user_data. The copy keeps the connection alive
    // until connCloseNotify has returned.
    if (auto c = connectionOf(conn_user_data)) {
        c->connCloseNotify(conn, cid, conn_user_data, conn_proto_data);
    } else {
        PrintE("ZVQuicEngine::xqc_conn_close_notify conn_proto_data null");
    }
    return 0;
}

void xqc_handshake_finished(xqc_connection_t *conn, void *conn_user_data, void *conn_proto_data) {
    PrintI("ZVQuicEngine::xqc_handshake_finished 回调 conn_user_data=%ld , conn_proto_data=%ld",
           reinterpret_cast<long>(conn_user_data), reinterpret_cast<long>(conn_proto_data));
    if (auto c = connectionOf(conn_user_data)) {
        c->connHandshakeFinishedNotify(conn, conn_user_data, conn_proto_data);
    } else {
        PrintE("ZVQuicEngine::xqc_handshake_finished conn_proto_data null");
    }
}

void xqc_conn_ping_ack_notify(xqc_connection_t *, const xqc_cid_t *, void *, void *conn_user_data,
                              void *conn_proto_data) {
    PrintI("ZVQuicEngine::xqc_conn_ping_ack_notify 回调 conn_user_data=%ld , conn_proto_data=%ld",
           reinterpret_cast<long>(conn_user_data), reinterpret_cast<long>(conn_proto_data));
}

// The stream has no user data of its own yet, so engine and connection are both looked up through
// it: the engine from the ALPN user data, the connection from the transport user data. After
// ZVQuicConnection::destroy on a server both are null and the stream is left alone. A stream for
// which the engine supplies no notify is not accepted.
int xqc_server_stream_create_notify(xqc_stream_t *stream, void *) {
    void *engineData = xqc_get_conn_alp_user_data_by_stream(stream);
    void *connData = xqc_get_conn_user_data_by_stream(stream);
    PrintI("ZVQuicEngine::xqc_stream_create_notify 回调 engine_data=%ld conn_data=%ld",
           reinterpret_cast<long>(engineData), reinterpret_cast<long>(connData));
    auto engine = engineOf(engineData);
    auto conn = connectionOf(connData);
    if (engine && conn) {
        // Stream 0 is the command stream: it needs no notify of the owner,
        // and asking for one would make an object nobody uses.
        if (xqc_stream_id(stream) == 0 && conn->hasCmdStream()) {
            conn->acceptStream(stream, nullptr);
        } else if (auto notify = engine->serverCreateStreamNotify()) {
            conn->acceptStream(stream, notify);
        }
    }
    return 0;
}

// A stream whose holder is gone answers 0, so the library sees no error; otherwise the stream's
// own result is returned. The write and close callbacks follow the same rule.
int xqc_stream_read_notify(xqc_stream_t *, void *stream_user_data) {
    auto s = streamOf(stream_user_data);
    return s ? s->quicReadNotify() : 0;
}

int xqc_stream_write_notify(xqc_stream_t *, void *stream_user_data) {
    auto s = streamOf(stream_user_data);
    return s ? s->quicWriteNotify() : 0;
}

int xqc_stream_close_notify(xqc_stream_t *stream, void *stream_user_data) {
    PrintI("xqc_stream_close_notify streamId:%d", static_cast<int>(xqc_stream_id(stream)));
    auto s = streamOf(stream_user_data);
    return s ? s->quicCloseNotify() : 0;
}

// The datagram size is only logged; no connection state depends on it.
void xqc_datagram_mss_updated_notify(xqc_connection_t *, size_t mss, void *) {
    PrintI("xqc_datagram_mss_updated_notify_pt: mss:%u", static_cast<unsigned>(mss));
}

} // namespace ZVQuic
