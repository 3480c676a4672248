// The engine interface of XqcAdapter.h over ngtcp2 0.12 and GnuTLS: the
// calls themselves. TLS set-up is in XqcTls.cpp, sending in XqcSend.cpp, the
// library callbacks, delivery and accept in XqcCallbacks.cpp.
#include "transport/XqcInternal.h"

#include <fstream>
#include <sstream>

using namespace xqc_detail;

namespace {

// False means the file could not be opened; an empty file gives true and an empty string.
bool readFile(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return true;
}

// Reads the family, so addr must not be null. An IPv4 address handed in with
// sizeof(sockaddr_storage) comes back as sizeof(sockaddr_in); other families keep the given
// length.
socklen_t addrLen(const sockaddr *addr, socklen_t given) {
    if (addr->sa_family == AF_INET) {
        return sizeof(sockaddr_in);
    }
    if (addr->sa_family == AF_INET6) {
        return sizeof(sockaddr_in6);
    }
    return given;
}

// The common end of every entry point: events, writes, the next wake-up.
// A datagram's entry inside a read pass leaves events and writes to the
// pass's end: one write (and one acknowledgement) for the whole pass, and
// one read event per stream instead of one per datagram.
struct Entry {
    // Deliver finishes the work at once. InPass and FirstOfPass put it off while recv_pass is set,
    // and FirstOfPass still rearms the timer. For three datagrams in one pass, the first rearms,
    // the other two do neither, and xqc_engine_finish_recv delivers for all three.
    enum class Mode { Deliver, InPass, FirstOfPass };
    explicit Entry(xqc_engine_t *e, Mode mode = Mode::Deliver) : m_e(e), m_mode(mode) { ++m_e->depth; }
    ~Entry() {
        // Only the outermost entry does the closing work. Entries made by callbacks during
        // delivery are kept out by the delivering flag, as depth is already back at 0 then.
        if (--m_e->depth == 0 && !m_e->delivering) {
            bool deferred = m_mode != Mode::Deliver && m_e->recv_pass;
            if (!m_e->dead && !deferred) {
                deliver(m_e);
            }
            // Tested again after deliver, because a callback may have called xqc_engine_destroy.
            // Nothing may touch the engine after freeEngine.
            if (m_e->dead) {
                freeEngine(m_e);
            } else if (m_mode != Mode::InPass || !deferred) {
                rearmTimer(m_e);
            }
        }
    }
    xqc_engine_t *m_e;
    Mode m_mode;
};

} // namespace

// ---- engine -------------------------------------------------------------------

int xqc_engine_get_default_config(xqc_config_t *config, xqc_engine_type_t) {
    if (!config) {
        return -1;
    }
    config->cfg_log_level = XQC_LOG_WARN;
    return 0;
}

// Fields not set here stay 0, which for max_streams_bidi means XQC_MAX_STREAMS_BIDI and for
// proto_version QUIC v1. The times are in milliseconds: 5 seconds of idle time during the
// handshake, 30 after it.
xqc_conn_settings_t xqc_conn_settings_default() {
    xqc_conn_settings_t s{};
    s.keep_alive_ms = 15000;
    s.cong_ctrl = XQC_CC_BBR2;
    s.sndq_packets_used_max = 2250;
    s.init_idle_time_out = 5000;
    s.idle_time_out = 30000;
    return s;
}

xqc_engine_t *xqc_engine_create(xqc_engine_type_t type, const xqc_config_t *config,
                                const xqc_engine_ssl_config_t *ssl_config,
                                const xqc_engine_callback_t *engine_cbs,
                                const xqc_transport_callbacks_t *transport_cbs, void *user_data) {
    // Owned here until the release at the end, so the early returns drop the half-built engine.
    // The callback tables and the log level are copied; the caller's structs need not outlive the
    // call.
    auto e = std::make_unique<xqc_engine_t>();
    e->type = type;
    if (engine_cbs) {
        e->engine_cbs = *engine_cbs;
    }
    if (transport_cbs) {
        e->transport_cbs = *transport_cbs;
    }
    e->user_data = user_data;
    e->log_level = config ? config->cfg_log_level : XQC_LOG_WARN;
    e->server_settings = xqc_conn_settings_default();
    randomBytes(e->reset_secret, sizeof(e->reset_secret));
    // Without an ssl_config, buildPriority sees null names, and a server is then refused for want
    // of its key and certificate files.
    xqc_engine_ssl_config_t ssl{};
    if (ssl_config) {
        ssl = *ssl_config;
    }
    bool ok = true;
    e->priority = buildPriority(ssl, ok);
    if (!ok) {
        return nullptr;
    }
    if (type == XQC_ENGINE_SERVER) {
        if (!ssl.private_key_file || !ssl.cert_file) {
            return nullptr;
        }
        if (gnutls_certificate_allocate_credentials(&e->server_cred) != 0) {
            e->server_cred = nullptr;
            return nullptr;
        }
        // GnuTLS reports failure here with a negative value; zero or more is success, hence the
        // test for below 0 instead of for non-zero.
        if (gnutls_certificate_set_x509_key_file(e->server_cred, ssl.cert_file, ssl.private_key_file,
                                                 GNUTLS_X509_FMT_PEM) < 0) {
            gnutls_certificate_free_credentials(e->server_cred);
            return nullptr;
        }
    }
    return e.release();
}

void xqc_engine_destroy(xqc_engine_t *engine) {
    if (!engine) {
        return;
    }
    // Freeing now would pull the engine from under the calls still on the stack. The mark makes
    // the outermost Entry free it on its way out. Both tests are needed, since delivery runs with
    // depth at 0.
    if (engine->depth > 0 || engine->delivering) {
        engine->dead = true; // called from one of its callbacks
        return;
    }
    freeEngine(engine);
}

void xqc_engine_set_log_level(xqc_engine_t *engine, xqc_log_level_t level) {
    if (engine) {
        engine->log_level = level;
    }
}

int xqc_engine_register_alpn(xqc_engine_t *engine, const char *alpn, size_t alpn_len,
                             const xqc_app_proto_callbacks_t *cbs, void *alp_user_data) {
    // ALPN stores a name's length in one byte, hence the bound of 255.
    if (!engine || !alpn || alpn_len == 0 || alpn_len > 255 || !cbs) {
        return -1;
    }
    // The engine holds one protocol: a second call replaces the name, callbacks and user data.
    // Register before xqc_connect, which compares the name and copies the user data into the
    // connection.
    engine->alpn.assign(alpn, alpn_len);
    engine->app_cbs = *cbs;
    engine->alp_user_data = alp_user_data;
    return 0;
}

int xqc_server_set_conn_settings(xqc_engine_t *engine, const xqc_conn_settings_t *settings) {
    if (!engine || !settings) {
        return -1;
    }
    engine->server_settings = *settings;
    return 0;
}

int xqc_server_set_conn_limits(xqc_engine_t *engine, uint32_t max_established, uint32_t max_half_open) {
    if (!engine || engine->type != XQC_ENGINE_SERVER) {
        return -1;
    }
    engine->max_established = max_established;
    engine->max_half_open = max_half_open;
    return 0;
}

// With five connections of which two have not finished their handshake, it returns 5 and sets
// half_open to 2. A null engine gives 0 for both.
size_t xqc_engine_conn_count(xqc_engine_t *engine, size_t *half_open) {
    size_t all = 0, half = 0;
    if (engine) {
        for (auto &c : engine->conns) {
            ++all;
            half += c->handshake_done ? 0 : 1;
        }
    }
    if (half_open) {
        *half_open = half;
    }
    return all;
}

// Routes one datagram to its connection, or on a server to a new one. It returns 0 when the
// library took the datagram, -1 when it was dropped, and the library's error when it ended the
// connection. Follow a run of calls with xqc_engine_finish_recv, which does the writes and
// deliveries put off here.
int xqc_engine_packet_process(xqc_engine_t *engine, const unsigned char *data, size_t size,
                              const struct sockaddr *local_addr, socklen_t local_addrlen,
                              const struct sockaddr *peer_addr, socklen_t peer_addrlen, uint64_t, void *) {
    if (!engine || !data || size == 0 || !peer_addr || peer_addrlen <= 0) {
        return -1;
    }
    // Callers may hand the storage size: the library compares exact lengths.
    peer_addrlen = addrLen(peer_addr, peer_addrlen);
    if (local_addr && local_addrlen > 0) {
        local_addrlen = addrLen(local_addr, local_addrlen);
    }
    // Must be read before the flag is set on the next line, or no datagram would count as the
    // first of its pass.
    bool first = !engine->recv_pass;
    engine->recv_pass = true;
    Entry entry(engine, first ? Entry::Mode::FirstOfPass : Entry::Mode::InPass);
    ngtcp2_version_cid vc;
    // Short-header packets don't carry the length of their connection id, so the decoder has to be
    // told the length this engine gives its own ids.
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, size, kScidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // A version we do not speak, in a datagram large enough to open a
        // connection: the versions we do speak, and no state.
        if (engine->type == XQC_ENGINE_SERVER && size >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
            sendVersionNegotiation(engine, vc, peer_addr, peer_addrlen);
        }
        return -1;
    }
    if (rv != 0) {
        return -1;
    }
    auto it = engine->cid_map.find(cidKey(vc.dcid, vc.dcidlen));
    xqc_connection_t *c = it == engine->cid_map.end() ? nullptr : it->second;
    if (!c) {
        // A client accepts no connections, so an unknown id is dropped.
        if (engine->type != XQC_ENGINE_SERVER) {
            return -1;
        }
        // The caller gave no local address, so the new connection gets an all-zero one of the
        // peer's family.
        sockaddr_storage none{};
        if (!local_addr || local_addrlen <= 0) {
            none.ss_family = peer_addr->sa_family;
            local_addr = reinterpret_cast<sockaddr *>(&none);
            local_addrlen = peer_addrlen;
        }
        // Asked before acceptNew, so a refused Initial costs no connection state.
        if (!roomForConnection(engine)) {
            return -1;
        }
        c = acceptNew(engine, data, size, local_addr, local_addrlen, peer_addr, peer_addrlen);
        if (!c) {
            return -1;
        }
    }
    if (c->closing || !c->conn) {
        return -1;
    }
    // The local end is the address stored with the connection, not the one passed in, while the
    // peer end is where this datagram came from. The library thus sees a change of the peer's
    // address but none of the local one.
    ngtcp2_path path{{reinterpret_cast<sockaddr *>(&c->local), c->local_len},
                     {const_cast<sockaddr *>(peer_addr), peer_addrlen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, size, nowNs());
    if (rv != 0) {
        // The library asks for this packet alone to be dropped; the connection lives on.
        if (rv == NGTCP2_ERR_DISCARD_PKT) {
            return -1;
        }
        if (rv == NGTCP2_ERR_CALLBACK_FAILURE && !c->handshake_done) {
            // The application protocol check failed: no_application_protocol.
            ngtcp2_conn_set_tls_alert(c->conn, 120);
            rv = NGTCP2_ERR_CRYPTO;
        }
        closeWithError(c, rv);
        return rv;
    }
    return 0;
}

// Covers every connection, not just those that received something. Its Entry uses the Deliver
// mode, so the events queued during the pass go out after the loop.
void xqc_engine_finish_recv(xqc_engine_t *engine) {
    if (!engine) {
        return;
    }
    Entry entry(engine);
    for (auto &c : engine->conns) {
        writeConn(c.get());
    }
}

void xqc_engine_main_logic(xqc_engine_t *engine) {
    if (!engine) {
        return;
    }
    Entry entry(engine);
    // One clock reading serves the whole loop, so all connections are judged against the same
    // moment.
    auto now = nowNs();
    for (auto &c : engine->conns) {
        if (!c->conn || c->closing) {
            continue;
        }
        // Handling an expiry only updates the library's state; the packets it makes due, such as
        // retransmissions or probes, leave with the writeConn below.
        if (ngtcp2_conn_get_expiry(c->conn) <= now) {
            int rv = ngtcp2_conn_handle_expiry(c->conn, now);
            if (rv != 0) {
                closeWithError(c.get(), rv);
                continue;
            }
        }
        // Runs for connections without an expiry too, so that a held datagram gets its retry.
        writeConn(c.get());
    }
}

// ---- connections ----------------------------------------------------------------

const xqc_cid_t *xqc_connect(xqc_engine_t *engine, const xqc_conn_settings_t *settings, const unsigned char *,
                             unsigned, const char *, int, const xqc_conn_ssl_config_t *,
                             const struct sockaddr *peer_addr, socklen_t peer_addrlen, const char *alpn,
                             void *user_data) {
    // The upper bound protects the copy into c->remote, which is a sockaddr_storage.
    if (!engine || engine->type != XQC_ENGINE_CLIENT || !peer_addr || peer_addrlen <= 0 ||
        peer_addrlen > static_cast<socklen_t>(sizeof(sockaddr_storage))) {
        return nullptr;
    }
    if (alpn && engine->alpn != alpn) {
        return nullptr;
    }
    // Declared before the connection's owner and so destroyed after it. When this is the outermost
    // call, the Create event is delivered as the function returns, before the caller has the id in
    // hand; a create callback must take the id from its own arguments.
    Entry entry(engine);
    auto owned = std::make_unique<xqc_connection_t>();
    auto *c = owned.get();
    c->engine = engine;
    c->user_data = user_data;
    c->alp_user_data = engine->alp_user_data;
    c->settings = settings ? *settings : xqc_conn_settings_default();
    memcpy(&c->remote, peer_addr, peer_addrlen);
    c->remote_len = peer_addrlen;
    // Only the family is set and the address stays zero. xqc_engine_packet_process passes this
    // same address back in its path, so the two match.
    c->local.ss_family = peer_addr->sa_family;
    c->local_len = peer_addrlen;
    ngtcp2_cid scid, dcid;
    scid.datalen = kScidLen;
    // QUIC wants both ids unpredictable. The destination id is a placeholder the client makes up;
    // the server's first reply brings the one used from then on.
    randomBytes(scid.data, kScidLen);
    dcid.datalen = kScidLen;
    randomBytes(dcid.data, kScidLen);
    ngtcp2_settings st;
    ngtcp2_transport_params tp;
    fillSettings(st, tp, c->settings, false);
    // On failure the owner frees the connection: it is not in conns yet and no event has been
    // queued.
    if (!createConn(c, false, dcid, scid, NGTCP2_PROTO_VER_V1, st, tp)) {
        return nullptr;
    }
    // Moving the owner doesn't move the connection, so c and the returned id pointer stay valid.
    engine->conns.push_back(std::move(owned));
    push(c, EventKind::Create);
    return &c->cid;
}

int xqc_conn_close(xqc_engine_t *engine, const xqc_cid_t *cid) {
    auto *c = findConn(engine, cid);
    if (!c || c->closing) {
        return -1;
    }
    Entry entry(engine);
    // The queued stream bytes go out first when the socket takes them now.
    writeConn(c);
    // Checked again because writeConn may itself have closed the connection. In the closing or
    // draining period a close was already sent or received, so no second one is built.
    if (!c->closing && !ngtcp2_conn_is_in_closing_period(c->conn) &&
        !ngtcp2_conn_is_in_draining_period(c->conn)) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        // An application close may not travel in Initial or Handshake packets, so before the
        // handshake completes a transport close with NO_ERROR takes its place.
        if (!c->handshake_done) {
            ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_NO_ERROR, nullptr, 0);
        }
        sendConnectionClose(c, ccerr);
    }
    // Runs whether or not a close packet was sent, so the local teardown doesn't depend on the
    // network.
    beginClose(c, 0);
    return 0;
}

int xqc_conn_continue_send(xqc_engine_t *engine, const xqc_cid_t *cid) {
    auto *c = findConn(engine, cid);
    if (!c) {
        return -1;
    }
    Entry entry(engine);
    writeConn(c);
    return 0;
}

// A closing connection also gives 0, so a caller can't tell it from an exhausted limit by this
// value.
uint64_t xqc_conn_streams_bidi_left(xqc_engine_t *engine, const xqc_cid_t *cid) {
    auto *c = findConn(engine, cid);
    return c && c->conn && !c->closing ? ngtcp2_conn_get_streams_bidi_left(c->conn) : 0;
}

xqc_conn_qos_stats_t xqc_conn_get_qos_stats(xqc_engine_t *engine, const xqc_cid_t *cid) {
    xqc_conn_qos_stats_t out{};
    auto *c = findConn(engine, cid);
    if (!c || !c->conn) {
        return out;
    }
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(c->conn, &st);
    // ngtcp2 reports its initial estimate before a sample: no sample, no rtt.
    out.srtt = st.first_rtt_sample_ts == UINT64_MAX ? 0 : st.smoothed_rtt / 1000;
    out.min_rtt = st.first_rtt_sample_ts == UINT64_MAX ? 0 : st.min_rtt / 1000;
    out.inflight_bytes = st.bytes_in_flight;
    out.cwnd = st.cwnd;
    // The fallback also keeps the division below from dividing by zero.
    size_t mtu = st.max_tx_udp_payload_size ? st.max_tx_udp_payload_size : kMaxUdpPayload;
    size_t held = 0;
    // A held run is a block of bytes with its segment size, rounded up to whole datagrams: 3000
    // bytes in segments of 1200 count as 3.
    for (auto &run : c->held) {
        held += (run.first.size() + run.second - 1) / run.second;
    }
    // Bytes in flight are rounded up the same way: 2500 bytes at 1200 make 3 packets, and with 3
    // held datagrams the result is 6. It is an estimate, as smaller packets count by their bytes.
    out.sndq_packets = (st.bytes_in_flight + mtu - 1) / mtu + held;
    return out;
}

void xqc_conn_set_transport_user_data(xqc_connection_t *conn, void *user_data) {
    if (conn) {
        conn->user_data = user_data;
    }
}

void xqc_conn_set_alp_user_data(xqc_connection_t *conn, void *user_data) {
    if (conn) {
        conn->alp_user_data = user_data;
    }
}

std::string xqc_conn_get_alpn(xqc_connection_t *conn) {
    return conn ? conn->alpn : std::string();
}

uint64_t xqc_conn_get_close_error(xqc_engine_t *engine, const xqc_cid_t *cid) {
    auto *c = findConn(engine, cid);
    return c ? c->close_error : 0;
}

int xqc_conn_raise_max_streams_bidi(xqc_engine_t *engine, const xqc_cid_t *cid, uint64_t limit) {
    auto *c = findConn(engine, cid);
    if (!c) {
        return -1;
    }
    // A closing connection and a limit that is not higher both count as success with nothing to
    // do.
    if (!c->conn || c->closing || limit <= c->bidi_window) {
        return 0;
    }
    Entry entry(c->engine);
    // The library takes an increase, not a total. With a window of 100 and a limit of 250, 150
    // more are granted, and max_remote_bidi goes up by the same 150 so that
    // xqc_conn_stream_id_allowed agrees with the library.
    uint64_t more = limit - c->bidi_window;
    ngtcp2_conn_extend_max_streams_bidi(c->conn, more);
    c->max_remote_bidi += more;
    c->bidi_window = limit;
    return 0;
}

bool xqc_conn_stream_id_allowed(xqc_engine_t *engine, const xqc_cid_t *cid, uint64_t stream_id) {
    auto *c = findConn(engine, cid);
    // The range test comes before the cast, as a larger value would turn negative as an int64_t.
    if (!c || !c->conn || stream_id > static_cast<uint64_t>(INT64_MAX) ||
        !ngtcp2_is_bidi_stream(static_cast<int64_t>(stream_id))) {
        return false;
    }
    if (c->streams.count(static_cast<int64_t>(stream_id))) {
        return true;
    }
    // Streams the peer opens: client-initiated ids (low bit 0) on a server.
    bool peerInitiated = (stream_id & 1) == (c->server ? 0u : 1u);
    // The bits above the low two number the streams of one kind from 0. On a server, id 8 is the
    // client's third bidirectional stream (8 >> 2 is 2) and needs a limit of at least 3.
    return peerInitiated && (stream_id >> 2) < c->max_remote_bidi;
}

// ---- streams ------------------------------------------------------------------------

xqc_stream_t *xqc_stream_create(xqc_engine_t *engine, const xqc_cid_t *cid, void *, void *user_data) {
    auto *c = findConn(engine, cid);
    if (!c || c->closing || !c->conn) {
        return nullptr;
    }
    int64_t id = -1;
    // Fails when the peer's stream limit is used up; the conn_streams_credit callback tells when
    // to try again. Opening sends nothing by itself: the peer learns of the stream from its first
    // frame.
    if (ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr) != 0) {
        return nullptr;
    }
    auto *s = newStream(c, id);
    s->user_data = user_data;
    return s;
}

ssize_t xqc_stream_send(xqc_stream_t *stream, unsigned char *data, size_t size, uint8_t fin) {
    if (!stream || stream->library_closed || stream->conn->closing) {
        return XQC_ERROR;
    }
    // Once an end is queued, nothing may follow it, not even a second end.
    if (stream->fin_queued || stream->write_reset || stream->closed_by_app) {
        return XQC_ERROR;
    }
    auto *e = stream->conn->engine;
    Entry entry(e);
    size_t take = std::min(stream->ring.room(), size);
    // A size of 0 gets past this test even with a full ring, so a lone end can always be queued.
    if (size > 0 && take == 0) {
        stream->send_blocked = true;
        return XQC_EAGAIN;
    }
    if (take > 0) {
        stream->ring.append(data, take);
    }
    // After a partial take the end is not queued, as it would cut off the rest. With room for 1000
    // of 1500 bytes and fin set, the call returns 1000, and the caller must send the other 500
    // with fin again.
    if (take < size) {
        stream->send_blocked = true;
    } else if (fin) {
        stream->fin_queued = true;
    }
    activate(stream);
    // Write at once only when no other entry is open; a nested call leaves the bytes to the outer
    // one.
    if (e->depth == 1) {
        writeConn(stream->conn);
    }
    return static_cast<ssize_t>(take);
}

ssize_t xqc_stream_recv(xqc_stream_t *stream, unsigned char *recv_buf, size_t recv_buf_size, uint8_t *fin) {
    if (fin) {
        *fin = 0;
    }
    if (!stream || !recv_buf) {
        return XQC_ERROR;
    }
    // A reset wins over buffered data: bytes not yet read are no longer handed out.
    if (stream->read_reset) {
        return XQC_ERROR;
    }
    size_t avail = stream->rbuf.size() - stream->rpos;
    if (avail == 0) {
        // The end is reported once; later calls get XQC_EAGAIN.
        if (stream->fin_received && !stream->fin_read) {
            stream->fin_read = true;
            if (fin) {
                *fin = 1;
            }
            return 0;
        }
        return XQC_EAGAIN;
    }
    size_t n = std::min(avail, recv_buf_size);
    memcpy(recv_buf, stream->rbuf.data() + stream->rpos, n);
    stream->rpos += n;
    // The end comes along with the last bytes. With 10 bytes and the end waiting and a buffer of
    // 6, the first call returns 6 without fin, the second returns 4 with it.
    if (stream->rpos == stream->rbuf.size()) {
        stream->rbuf.clear();
        stream->rpos = 0;
        if (stream->fin_received) {
            stream->fin_read = true;
            if (fin) {
                *fin = 1;
            }
        }
    }
    auto *c = stream->conn;
    // Buffered bytes stay readable after the connection or stream has closed, but there is no flow
    // control left to credit.
    if (c->conn && !c->closing && !stream->library_closed) {
        // Credit only what was read, so a reader that stops stops the peer.
        Entry entry(c->engine);
        // QUIC limits data per stream and per connection, so both must grow. Without the second
        // line the connection's window would run out and stall all its streams.
        ngtcp2_conn_extend_max_stream_offset(c->conn, stream->id, n);
        ngtcp2_conn_extend_max_offset(c->conn, n);
    }
    return static_cast<ssize_t>(n);
}

int xqc_stream_close(xqc_stream_t *stream) {
    if (!stream || stream->closed_by_app) {
        return -1;
    }
    // Set before anything else, so a second close returns -1 and xqc_stream_send refuses further
    // data. The stream object is not freed here.
    stream->closed_by_app = true;
    auto *c = stream->conn;
    if (!c->conn || c->closing || stream->library_closed) {
        return 0;
    }
    Entry entry(c->engine);
    // Once the end has been read the peer has nothing more to send, so there is nothing to stop.
    if (!stream->fin_read) {
        ngtcp2_conn_shutdown_stream_read(c->conn, stream->id, 0);
    }
    // With an end queued, the bytes in the ring still go out. Otherwise the stream leaves the send
    // schedule before its write side is reset, so no later write picks it.
    if (!stream->fin_queued) {
        deactivate(stream);
        stream->write_reset = true;
        ngtcp2_conn_shutdown_stream_write(c->conn, stream->id, 0);
    }
    return 0;
}

void xqc_stream_set_user_data(xqc_stream_t *stream, void *user_data) {
    if (stream) {
        stream->user_data = user_data;
    }
}

uint64_t xqc_stream_id(xqc_stream_t *stream) {
    // QUIC ids stay below 2^62, so UINT64_MAX can't be mistaken for a real one.
    return stream ? static_cast<uint64_t>(stream->id) : UINT64_MAX;
}

int xqc_stream_set_priority(xqc_stream_t *stream, int level) {
    if (!stream || level < 0 || level >= kLevels) {
        return -1;
    }
    // The stream is taken out under its old level and put back under the new one; changing the
    // level while it is scheduled would leave it queued in the wrong place. An idle stream just
    // takes the new level.
    bool was = stream->active;
    deactivate(stream);
    stream->level = level;
    if (was) {
        activate(stream);
    }
    return 0;
}

void *xqc_get_conn_user_data_by_stream(xqc_stream_t *stream) {
    return stream ? stream->conn->user_data : nullptr;
}

void *xqc_get_conn_alp_user_data_by_stream(xqc_stream_t *stream) {
    return stream ? stream->conn->alp_user_data : nullptr;
}

std::string xqc_read_pem_cert_der(const std::string &path) {
    std::string pem;
    if (!readFile(path, pem)) {
        return {};
    }
    gnutls_datum_t in{reinterpret_cast<unsigned char *>(pem.data()), static_cast<unsigned>(pem.size())};
    gnutls_datum_t out{};
    // Decodes the first block with this label, so in a chain file that is the certificate at the
    // top.
    if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &out) != 0) {
        return {};
    }
    // Built with an explicit size because DER may contain zero bytes. The copy is made before the
    // buffer, which GnuTLS allocated, is given back with gnutls_free.
    std::string der(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    return der;
}
