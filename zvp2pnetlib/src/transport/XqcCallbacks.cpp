// The ngtcp2 callbacks of the QUIC engine, the delivery of queued events,
// the timer, and the accept of a new connection on a server.
#include "transport/XqcInternal.h"

namespace xqc_detail {

// A larger level value means more detail: a message is dropped when its level lies above the
// engine's log_level. The callback gets a pointer and a length into text, which are valid only
// until it returns.
void logf(xqc_engine_t *e, xqc_log_level_t lvl, const std::string &text) {
    if (lvl > e->log_level || !e->engine_cbs.log_write_err) {
        return;
    }
    e->engine_cbs.log_write_err(lvl, text.data(), text.size(), e->user_data);
}

// The queue holds raw pointers to the connection and the stream, so both must outlive the event.
// deliver therefore frees connections only once the queue has run empty. Queuing instead of
// calling the application here keeps its code from running inside an ngtcp2 callback.
void push(xqc_connection_t *c, EventKind kind, xqc_stream_t *s) {
    c->engine->events.push_back({kind, c, s});
}

// Looks the connection up by the raw bytes of any id mapped to it, not just the one in c->cid.
// Returns null for a null argument and for an id that is not in the map.
xqc_connection_t *findConn(xqc_engine_t *e, const xqc_cid_t *cid) {
    if (!e || !cid) {
        return nullptr;
    }
    auto it = e->cid_map.find(cidKey(cid->cid_buf, cid->cid_len));
    return it == e->cid_map.end() ? nullptr : it->second;
}

namespace {

// Records the id twice: in the engine's map for lookup, and in c->cids so that freeConn can take
// out whatever is still mapped. An id already in the map is redirected to c, which is why removal
// has to check the owner.
void mapCid(xqc_connection_t *c, const uint8_t *data, size_t len) {
    auto key = cidKey(data, len);
    c->engine->cid_map[key] = c;
    c->cids.push_back(key);
}

void unmapCid(xqc_connection_t *c, const uint8_t *data, size_t len) {
    auto key = cidKey(data, len);
    auto it = c->engine->cid_map.find(key);
    // The entry may have been taken over by another connection through mapCid, so it is erased
    // only while it still points to c.
    if (it != c->engine->cid_map.end() && it->second == c) {
        c->engine->cid_map.erase(it);
    }
    c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
}

} // namespace

// Starts the end of a connection, once: later calls return at the closing flag, so the first error
// code stays. With two open streams the queue gets StreamClose, StreamClose, Close, so the
// application hears of its streams before their connection. The streams stay in the map, since the
// queued events point to them and deliver does not erase streams while closing is set.
void beginClose(xqc_connection_t *c, uint64_t error) {
    if (c->closing) {
        return;
    }
    c->closing = true;
    c->close_error = error;
    for (auto &kv : c->streams) {
        // A stream already marked has had its StreamClose queued by cbStreamClose; the flag keeps
        // it from being told twice.
        if (!kv.second->library_closed) {
            kv.second->library_closed = true;
            push(c, EventKind::StreamClose, kv.second.get());
        }
    }
    push(c, EventKind::Close);
}

namespace {

void cbRand(uint8_t *dest, size_t destlen, const ngtcp2_rand_ctx *) {
    randomBytes(dest, destlen);
}

// Issues a further connection id of cidlen random bytes. The reset token is derived from the
// engine's reset_secret and the id, so it can be computed again from those two without being
// stored.
int cbNewCid(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *user_data) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->engine->reset_secret,
                                                     sizeof(c->engine->reset_secret), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Mapped only after the token succeeded, so a failed call leaves no id behind in the map.
    mapCid(c, cid->data, cid->datalen);
    return 0;
}

int cbRemoveCid(ngtcp2_conn *, const ngtcp2_cid *cid, void *user_data) {
    unmapCid(static_cast<xqc_connection_t *>(user_data), cid->data, cid->datalen);
    return 0;
}

// Accepts the handshake only if the peers agreed on exactly the engine's ALPN string; otherwise
// the callback failure makes ngtcp2 fail the connection. handshake_done then moves the connection
// from half-open to established in roomForConnection and switches rearmTimer to the idle timeout.
int cbHandshakeCompleted(ngtcp2_conn *, void *user_data) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->session, &proto) != 0 ||
        std::string(reinterpret_cast<char *>(proto.data), proto.size) != c->engine->alpn) {
        logf(c->engine, XQC_LOG_ERROR, "handshake without the application protocol " + c->engine->alpn);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    c->alpn = c->engine->alpn;
    c->handshake_done = true;
    // Keep-alive is set on the client's side only; keep_alive_ms is in milliseconds, while ngtcp2
    // counts in nanoseconds.
    if (!c->server) {
        ngtcp2_conn_set_keep_alive_timeout(
            c->conn, c->settings.ping_on ? c->settings.keep_alive_ms * NGTCP2_MILLISECONDS : UINT64_MAX);
    }
    push(c, EventKind::Handshake);
    return 0;
}

} // namespace

// The connection's map owns the stream, and the raw pointer stays valid until the map entry goes.
// The id must not be in the map yet: the assignment would destroy the stream it replaces while
// queued events may still point to it.
xqc_stream_t *newStream(xqc_connection_t *c, int64_t id) {
    auto s = std::make_unique<xqc_stream_t>();
    s->conn = c;
    s->id = id;
    auto *raw = s.get();
    c->streams[id] = std::move(s);
    ngtcp2_conn_set_stream_user_data(c->conn, id, raw);
    return raw;
}

namespace {

int cbStreamOpen(ngtcp2_conn *, int64_t stream_id, void *user_data) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    if (!ngtcp2_is_bidi_stream(stream_id)) {
        // Unidirectional streams carry nothing of ours: their bytes are
        // credited and dropped (an HTTP/3 peer must keep its control
        // streams open).
        return 0;
    }
    auto *s = newStream(c, stream_id);
    push(c, EventKind::StreamCreate, s);
    return 0;
}

// Null means a stream without an entry, such as a unidirectional one, which cbStreamOpen does not
// record, or one that deliver has already erased. The callbacks below must check for it.
xqc_stream_t *streamOf(xqc_connection_t *c, int64_t id) {
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second.get();
}

int cbRecvStreamData(ngtcp2_conn *, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t *data,
                     size_t datalen, void *user_data, void *) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    auto *s = streamOf(c, stream_id);
    if (!s) {
        // Data of a stream we do not keep (unidirectional): credit it at once.
        ngtcp2_conn_extend_max_offset(c->conn, datalen);
        return 0;
    }
    // Drops the read part of the buffer once it is more than half of it: with 600 of 1000 bytes
    // read, 400 move to the front; with 400 read, nothing moves. Fewer bytes are moved than were
    // read, so the copying stays in proportion to the data.
    if (s->rpos > 0 && s->rpos * 2 > s->rbuf.size()) {
        s->rbuf.erase(0, s->rpos);
        s->rpos = 0;
    }
    s->rbuf.append(reinterpret_cast<const char *>(data), datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        s->fin_received = true;
    }
    // One StreamRead stands for everything that arrives until it is delivered: three packets in a
    // row give one event and a buffer holding the bytes of all three.
    if (!s->read_notified_pending) {
        s->read_notified_pending = true;
        push(c, EventKind::StreamRead, s);
    }
    return 0;
}

int cbAckedStreamData(ngtcp2_conn *, int64_t stream_id, uint64_t offset, uint64_t datalen, void *user_data,
                      void *) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    auto *s = streamOf(c, stream_id);
    if (!s) {
        return 0;
    }
    // Only the part beyond acked_offset frees ring space. With acked_offset 1000, an
    // acknowledgement of 300 bytes from 900 ends at 1200 and drops 200. acked_offset moves by the
    // dropped amount, so it remains the stream offset of the ring's front, on which unsentBytes
    // relies.
    uint64_t end = offset + datalen;
    if (end > s->acked_offset) {
        uint64_t drop = std::min<uint64_t>(end - s->acked_offset, s->ring.size());
        s->ring.drop(drop);
        s->acked_offset += drop;
    }
    // Tells the writer only if an earlier send found the ring full. Clearing the flag first means
    // one StreamWrite for each time the sender was blocked, not one for each acknowledgement.
    if (s->send_blocked && s->ring.room() > 0) {
        s->send_blocked = false;
        push(c, EventKind::StreamWrite, s);
    }
    return 0;
}

int cbStreamClose(ngtcp2_conn *, uint32_t, int64_t stream_id, uint64_t, void *user_data, void *) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    auto *s = streamOf(c, stream_id);
    if (!s) {
        return 0;
    }
    // The level queues hold raw stream pointers, so the stream must leave its queue before deliver
    // can erase it.
    deactivate(s);
    // A closed stream of the peer gives it one new stream. If 100 were granted and one closes, the
    // total granted becomes 101 and again 100 can be open at once. max_remote_bidi must follow
    // each grant to match what ngtcp2 has advertised.
    if (!ngtcp2_conn_is_local_stream(c->conn, stream_id)) {
        ngtcp2_conn_extend_max_streams_bidi(c->conn, 1);
        c->max_remote_bidi++;
    }
    if (!s->library_closed) {
        s->library_closed = true;
        push(c, EventKind::StreamClose, s);
    }
    return 0;
}

int cbStreamReset(ngtcp2_conn *, int64_t stream_id, uint64_t, uint64_t, void *user_data, void *) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    if (auto *s = streamOf(c, stream_id)) {
        // The reader learns of a reset through the ordinary read event, so one is queued even
        // though no bytes came.
        s->read_reset = true;
        if (!s->read_notified_pending) {
            s->read_notified_pending = true;
            push(c, EventKind::StreamRead, s);
        }
    }
    return 0;
}

int cbStopSending(ngtcp2_conn *conn, int64_t stream_id, uint64_t, void *user_data, void *) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    if (auto *s = streamOf(c, stream_id)) {
        // From here wantsWrite is false even with unsent bytes in the ring, and the stream leaves
        // its level's queue. The reading side is left as it was.
        s->write_reset = true;
        deactivate(s);
    }
    ngtcp2_conn_shutdown_stream_write(conn, stream_id, 0);
    return 0;
}

int cbExtendMaxLocalStreamsBidi(ngtcp2_conn *, uint64_t, void *user_data) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    // Several raises of the limit before delivery make one StreamCredit; deliver clears the flag.
    if (!c->credit_pending) {
        c->credit_pending = true;
        push(c, EventKind::StreamCredit);
    }
    return 0;
}

int cbRecvDatagram(ngtcp2_conn *, uint32_t, const uint8_t *, size_t, void *) {
    return 0; // accepted and dropped: the system sends none
}

// The two roles differ only in how the first packets are handled; packet protection comes from
// ngtcp2's crypto helpers. Callbacks not set here stay null because the struct is
// zero-initialized.
ngtcp2_callbacks makeCallbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = cbRand;
    cb.get_new_connection_id = cbNewCid;
    cb.remove_connection_id = cbRemoveCid;
    cb.handshake_completed = cbHandshakeCompleted;
    cb.stream_open = cbStreamOpen;
    cb.recv_stream_data = cbRecvStreamData;
    cb.acked_stream_data_offset = cbAckedStreamData;
    cb.stream_close = cbStreamClose;
    cb.stream_reset = cbStreamReset;
    cb.stream_stop_sending = cbStopSending;
    cb.recv_datagram = cbRecvDatagram;
    cb.extend_max_local_streams_bidi = cbExtendMaxLocalStreamsBidi;
    return cb;
}

} // namespace

// Translates the application's settings into ngtcp2's. A zero timeout or stream count selects a
// default, and timeouts turn from milliseconds into nanoseconds: init_idle_time_out 0 becomes 5000
// ms, or 5,000,000,000 ns. The cast to 64 bits comes before the multiplication, as that product
// does not fit into 32 bits.
void fillSettings(ngtcp2_settings &st, ngtcp2_transport_params &tp, const xqc_conn_settings_t &cs,
                  bool server) {
    // The defaults must come first, because the call overwrites the whole struct; the same holds
    // for the transport parameters below.
    ngtcp2_settings_default(&st);
    st.initial_ts = nowNs();
    // Any value other than CUBIC or RENO selects BBR2.
    st.cc_algo = cs.cong_ctrl == XQC_CC_CUBIC  ? NGTCP2_CC_ALGO_CUBIC
                 : cs.cong_ctrl == XQC_CC_RENO ? NGTCP2_CC_ALGO_RENO
                                               : NGTCP2_CC_ALGO_BBR2;
    st.handshake_timeout =
        static_cast<uint64_t>(cs.init_idle_time_out ? cs.init_idle_time_out : 5000) * NGTCP2_MILLISECONDS;
    // The windows start at 16 MiB for the connection and 4 MiB for a stream, and ngtcp2 may grow
    // them to twice that. Four streams with full initial windows use up the connection's.
    st.max_window = kConnWindow * 2;
    st.max_stream_window = kStreamWindow * 2;
    st.max_tx_udp_payload_size = kMaxUdpPayload;
    st.ack_thresh = 10;
    st.no_tx_udp_payload_size_shaping = 0;
    ngtcp2_transport_params_default(&tp);
    tp.initial_max_stream_data_bidi_local = kStreamWindow;
    tp.initial_max_stream_data_bidi_remote = kStreamWindow;
    tp.initial_max_stream_data_uni = 64 * 1024;
    tp.initial_max_data = kConnWindow;
    tp.initial_max_streams_bidi = cs.max_streams_bidi ? cs.max_streams_bidi : kMaxStreamsBidi;
    tp.initial_max_streams_uni = server ? 3 : 3; // an HTTP/3 peer opens its control streams
    tp.max_idle_timeout =
        static_cast<uint64_t>(cs.idle_time_out ? cs.idle_time_out : 30000) * NGTCP2_MILLISECONDS;
    tp.max_datagram_frame_size = cs.max_datagram_frame_size;
    tp.grease_quic_bit = 0;
    tp.active_connection_id_limit = 7;
}

namespace {

// Releases what the connection holds in the engine's map and in the libraries, but not the object
// itself. The caller destroys that afterwards, and its streams with it, so ngtcp2 is gone before
// the send rings it points into. Pointers are set to null, so a second call does nothing.
void freeConn(xqc_connection_t *c) {
    for (auto &key : c->cids) {
        auto it = c->engine->cid_map.find(key);
        if (it != c->engine->cid_map.end() && it->second == c) {
            c->engine->cid_map.erase(it);
        }
    }
    c->cids.clear();
    if (c->conn) {
        ngtcp2_conn_del(c->conn);
        c->conn = nullptr;
    }
    if (c->session) {
        gnutls_deinit(c->session);
        c->session = nullptr;
    }
    // Comes after gnutls_deinit: a GnuTLS session refers to its credentials without copying them,
    // so they must outlive it.
    if (c->client_cred) {
        gnutls_certificate_free_credentials(c->client_cred);
        c->client_cred = nullptr;
    }
}

} // namespace

// Delivers queued events; frees connections whose close has been told.
void deliver(xqc_engine_t *e) {
    // A callback may call back into the engine and end up here again. The nested call returns at
    // once, and the loop already running picks up whatever was queued meanwhile.
    if (e->delivering) {
        return;
    }
    e->delivering = true;
    e->recv_pass = false;
    auto &cbs = e->app_cbs;
    // Pending writes go out before the events; a close raised by them is delivered in the loop
    // below.
    for (auto &conn : e->conns) {
        writeConn(conn.get());
    }
    // Ends early when a callback destroys the engine: the remaining events are then not told, and
    // no connection is freed here.
    while (!e->events.empty() && !e->dead) {
        // Copied and popped before the callback runs, since the callback may append to the queue.
        Event ev = e->events.front();
        e->events.pop_front();
        auto *c = ev.conn;
        auto *s = ev.stream;
        switch (ev.kind) {
        case EventKind::Create:
            if (cbs.conn_cbs.conn_create_notify) {
                cbs.conn_cbs.conn_create_notify(c, &c->cid, c->user_data, c->alp_user_data);
            }
            break;
        case EventKind::Handshake:
            if (!c->closing && cbs.conn_cbs.conn_handshake_finished) {
                cbs.conn_cbs.conn_handshake_finished(c, c->user_data, c->alp_user_data);
            }
            break;
        case EventKind::StreamCreate:
            if (!s->library_closed && cbs.stream_cbs.stream_create_notify) {
                cbs.stream_cbs.stream_create_notify(s, s->user_data);
            }
            break;
        // The pending flag goes down before the callback, so that cbRecvStreamData can queue the
        // next event from then on.
        case EventKind::StreamRead:
            // Also after the library let the stream go: its last bytes and
            // its end wait in the receive buffer.
            s->read_notified_pending = false;
            if (!s->closed_by_app && cbs.stream_cbs.stream_read_notify) {
                cbs.stream_cbs.stream_read_notify(s, s->user_data);
            }
            break;
        case EventKind::StreamWrite:
            if (!s->library_closed && cbs.stream_cbs.stream_write_notify) {
                cbs.stream_cbs.stream_write_notify(s, s->user_data);
            }
            break;
        case EventKind::StreamClose:
            if (s->read_notified_pending && !s->closed_by_app && cbs.stream_cbs.stream_read_notify &&
                s->user_data) {
                // A read event still queued behind: the bytes go first.
                s->read_notified_pending = false;
                cbs.stream_cbs.stream_read_notify(s, s->user_data);
            }
            // A stream to which no user_data was attached ends without a notice.
            if (cbs.stream_cbs.stream_close_notify && s->user_data) {
                cbs.stream_cbs.stream_close_notify(s, s->user_data);
            }
            if (!c->closing) {
                c->streams.erase(s->id);
            }
            break;
        case EventKind::Close:
            // Only marks the connection. Freeing it here would pull it from under the rest of this
            // pass, so the cleanup below does it once the queue is empty.
            c->close_reported = true;
            if (cbs.conn_cbs.conn_close_notify) {
                cbs.conn_cbs.conn_close_notify(c, &c->cid, c->user_data, c->alp_user_data);
            }
            break;
        case EventKind::Mss:
            break;
        case EventKind::StreamCredit:
            // Cleared before the callback, so that credit arriving from then on queues a new
            // event.
            c->credit_pending = false;
            if (!c->closing && cbs.conn_cbs.conn_streams_credit) {
                cbs.conn_cbs.conn_streams_credit(c, c->user_data, c->alp_user_data);
            }
            break;
        }
        // Freeing waits for the empty queue because events hold raw connection pointers. If
        // writeConn queues new events here, the outer loop goes on and delivers them too.
        if (e->events.empty() && !e->dead) {
            // Writes that the callbacks made due (they may raise a close),
            // then the connections whose end has been reported.
            for (auto &conn : e->conns) {
                writeConn(conn.get());
            }
            for (auto it = e->conns.begin(); it != e->conns.end();) {
                if ((*it)->close_reported) {
                    freeConn(it->get());
                    it = e->conns.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    e->delivering = false;
}

// The connections go first, because server sessions may still refer to server_cred. The engine is
// deleted here, so the caller must not touch it afterwards.
void freeEngine(xqc_engine_t *engine) {
    for (auto &c : engine->conns) {
        freeConn(c.get());
    }
    engine->conns.clear();
    if (engine->server_cred) {
        gnutls_certificate_free_credentials(engine->server_cred);
    }
    delete engine;
}

// Sets one timer for the whole engine, at the earliest deadline of its connections that are not
// closing. ngtcp2's expiry is in nanoseconds, the timer in microseconds and cap in milliseconds.
void rearmTimer(xqc_engine_t *e) {
    if (!e->engine_cbs.set_event_timer) {
        return;
    }
    uint64_t now = nowNs();
    uint64_t earliest = UINT64_MAX;
    uint64_t cap = 0;
    for (auto &c : e->conns) {
        if (!c->conn || c->closing) {
            continue;
        }
        earliest = std::min<uint64_t>(earliest, ngtcp2_conn_get_expiry(c->conn));
        // The socket refused datagrams earlier; try again in a millisecond rather than wait for
        // the library's next deadline.
        if (!c->held.empty()) {
            earliest = std::min<uint64_t>(earliest, now + NGTCP2_MILLISECONDS);
        }
        // The longest timeout among the connections bounds the wait: an established one with 30000
        // ms and a half-open one with 5000 ms give 30000.
        cap = std::max<uint64_t>(cap, c->handshake_done ? c->settings.idle_time_out
                                                        : c->settings.init_idle_time_out);
    }
    if (cap == 0) {
        cap = 30000;
    }
    // An expiry 2,500,000 ns ahead gives 2500 us, and one already past gives 0. Without any
    // deadline the wait is cap itself.
    uint64_t us = earliest == UINT64_MAX ? cap * 1000 : (earliest > now ? (earliest - now) / 1000 : 0);
    if (e->recv_pass) {
        // A read pass whose end is never told still gets its events soon.
        us = std::min<uint64_t>(us, 1000);
    }
    // An overdue deadline is thus raised from 0 to 1000 us, so the timer does not fire in a tight
    // loop.
    us = std::clamp<uint64_t>(us, 1000, cap * 1000);
    e->engine_cbs.set_event_timer(us, e->user_data);
}

// The library connection and its TLS session; the connection is then known
// by scid.
bool createConn(xqc_connection_t *c, bool server, const ngtcp2_cid &dcid, const ngtcp2_cid &scid,
                uint32_t version, const ngtcp2_settings &st, const ngtcp2_transport_params &tp) {
    // Built from the connection's own addresses, so the caller must have filled local and remote
    // before.
    ngtcp2_path path{{reinterpret_cast<sockaddr *>(&c->local), c->local_len},
                     {reinterpret_cast<sockaddr *>(&c->remote), c->remote_len},
                     nullptr};
    auto cb = makeCallbacks(server);
    // c is passed as the user data that every callback above casts back, so the object must keep
    // its address as long as the library connection lives.
    int rv = server
                 ? ngtcp2_conn_server_new(&c->conn, &dcid, &scid, &path, version, &cb, &st, &tp, nullptr, c)
                 : ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, version, &cb, &st, &tp, nullptr, c);
    if (rv != 0) {
        c->conn = nullptr;
        return false;
    }
    // On failure freeConn undoes the library connection, while c itself stays with the caller.
    if (!setupSession(c, server)) {
        freeConn(c);
        return false;
    }
    c->cid.cid_len = static_cast<uint8_t>(scid.datalen);
    memcpy(c->cid.cid_buf, scid.data, scid.datalen);
    mapCid(c, scid.data, scid.datalen);
    return true;
}

// Creates the server's side of a connection from a client's first packet. Returns null, with
// nothing left in the engine, if the packet cannot start a connection, the setup fails or the
// application refuses.
xqc_connection_t *acceptNew(xqc_engine_t *e, const uint8_t *data, size_t size, const sockaddr *local,
                            socklen_t local_len, const sockaddr *peer, socklen_t peer_len) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, size) != 0) {
        return nullptr;
    }
    auto owned = std::make_unique<xqc_connection_t>();
    auto *c = owned.get();
    c->engine = e;
    c->server = true;
    c->settings = e->server_settings;
    memcpy(&c->local, local, std::min<size_t>(local_len, sizeof(c->local)));
    c->local_len = local_len;
    memcpy(&c->remote, peer, std::min<size_t>(peer_len, sizeof(c->remote)));
    c->remote_len = peer_len;
    ngtcp2_cid scid;
    scid.datalen = kScidLen;
    randomBytes(scid.data, kScidLen);
    ngtcp2_settings st;
    ngtcp2_transport_params tp;
    fillSettings(st, tp, c->settings, true);
    // Starts both counts from what the peer is really granted, which may differ from the fields'
    // default when the settings name a limit.
    c->max_remote_bidi = c->bidi_window = tp.initial_max_streams_bidi;
    // The client checks this parameter against the destination id of its first packet, so it must
    // be the id from that header and not our new scid.
    tp.original_dcid = hd.dcid;
    tp.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(tp.stateless_reset_token, e->reset_secret,
                                                 sizeof(e->reset_secret), &scid);
    // The client's source id becomes our destination id. On failure the local unique_ptr destroys
    // the object.
    if (!createConn(c, true, hd.scid, scid, hd.version, st, tp)) {
        return nullptr;
    }
    // Retransmitted Initials still carry the client's chosen id.
    mapCid(c, hd.dcid.data, hd.dcid.datalen);
    c->alp_user_data = e->alp_user_data;
    e->conns.push_back(std::move(owned));
    // The connection is already in the list and fully set up when the application is asked; a
    // nonzero answer takes it out again.
    if (e->transport_cbs.server_accept && e->transport_cbs.server_accept(e, c, &c->cid, e->user_data) != 0) {
        freeConn(c);
        e->conns.pop_back();
        return nullptr;
    }
    // Queued only after the acceptance, so a refused connection leaves no Create event pointing to
    // freed memory.
    push(c, EventKind::Create);
    return c;
}

// Whether the connection limits leave room for one more.
bool roomForConnection(xqc_engine_t *e) {
    // A limit of zero means none, so with both at zero there is nothing to count.
    if (!e->max_established && !e->max_half_open) {
        return true;
    }
    uint32_t established = 0, halfOpen = 0;
    for (auto &c : e->conns) {
        if (c->closing) {
            continue;
        }
        // Closing connections count for neither limit. With max_established 2 and max_half_open 1,
        // one established and one half-open connection leave no room: 1 < 2 passes, but 1 < 1 does
        // not.
        ++(c->handshake_done ? established : halfOpen);
    }
    if (e->max_established && established >= e->max_established) {
        return false;
    }
    return !e->max_half_open || halfOpen < e->max_half_open;
}

// Answers without creating a connection, offering QUIC version 1 alone. Without a stateless write
// callback nothing is sent.
void sendVersionNegotiation(xqc_engine_t *e, const ngtcp2_version_cid &vc, const sockaddr *peer,
                            socklen_t peer_len) {
    auto cb = e->transport_cbs.write_socket_stateless;
    if (!cb) {
        return;
    }
    uint8_t buf[kMaxUdpPayload];
    uint8_t unused = 0;
    // The byte fills the bits of the packet's first byte that the protocol leaves unused, so they
    // vary.
    randomBytes(&unused, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's source id comes back as our destination and vice versa.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    // A negative result is a library error, and nothing is sent then.
    if (n > 0) {
        cb(buf, static_cast<size_t>(n), peer, peer_len, e->user_data);
    }
}

} // namespace xqc_detail
