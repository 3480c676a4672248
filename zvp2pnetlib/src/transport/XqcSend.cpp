// The QUIC engine's sending: stream scheduling by level, packets written
// into a batch and handed to the socket, held datagrams retried.
#include "transport/XqcInternal.h"

namespace xqc_detail {

void activate(xqc_stream_t *s) {
    if (!s->active && s->wantsWrite()) {
        s->active = true;
        s->conn->active[s->level].push_back(s);
    }
}

namespace {

// Takes s out of its level's queue. The stream that just wrote is at the
// front: with a thousand streams a search from there on is what costs.
void unqueue(xqc_stream_t *s) {
    auto &level = s->conn->active[s->level];
    if (!level.empty() && level.front() == s) {
        level.pop_front();
    } else {
        level.remove(s);
    }
}

} // namespace

void deactivate(xqc_stream_t *s) {
    if (s->active) {
        unqueue(s);
        s->active = false;
    }
}

ssize_t sendDatagram(xqc_connection_t *c, const uint8_t *data, size_t len) {
    auto cb = c->engine->transport_cbs.write_socket;
    if (!cb) {
        return static_cast<ssize_t>(len);
    }
    return cb(data, len, reinterpret_cast<const sockaddr *>(&c->remote), c->remote_len, c->user_data);
}

namespace {

// Datagrams of `segment` bytes (the last may be shorter) back to back: the
// bytes the socket took, whole datagrams from the front.
size_t sendDatagrams(xqc_connection_t *c, const uint8_t *data, size_t len, size_t segment) {
    auto batch = c->engine->transport_cbs.write_socket_batch;
    if (batch && len > segment) {
        auto r = batch(data, len, segment, reinterpret_cast<const sockaddr *>(&c->remote), c->remote_len,
                       c->user_data);
        return r < 0 ? 0 : std::min(static_cast<size_t>(r), len);
    }
    size_t taken = 0;
    while (taken < len) {
        size_t n = std::min(segment, len - taken);
        if (sendDatagram(c, data + taken, n) == XQC_SOCKET_EAGAIN) {
            break;
        }
        taken += n;
    }
    return taken;
}

// Hands the written datagrams to the socket; what it refuses is held.
// False when something is held.
bool flushBatch(xqc_connection_t *c, size_t len, size_t segment) {
    if (len == 0) {
        return true;
    }
    const uint8_t *b = c->batch.get();
    size_t taken = c->held.empty() ? sendDatagrams(c, b, len, segment) : 0;
    if (taken < len) {
        c->held.emplace_back(std::vector<uint8_t>(b + taken, b + len), segment);
    }
    return c->held.empty();
}

// Retries the held datagrams; true when none is left.
bool sendHeld(xqc_connection_t *c) {
    while (!c->held.empty()) {
        auto &run = c->held.front();
        size_t taken = sendDatagrams(c, run.first.data(), run.first.size(), run.second);
        if (taken < run.first.size()) {
            run.first.erase(run.first.begin(), run.first.begin() + static_cast<std::ptrdiff_t>(taken));
            return false;
        }
        c->held.pop_front();
    }
    return true;
}

} // namespace

void sendConnectionClose(xqc_connection_t *c, const ngtcp2_connection_close_error &ccerr) {
    uint8_t buf[kMaxUdpPayload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto n = ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof(buf), &ccerr, nowNs());
    if (n > 0) {
        sendDatagram(c, buf, static_cast<size_t>(n));
    }
}

// Writes a CONNECTION_CLOSE for err (a library error code) and closes.
void closeWithError(xqc_connection_t *c, int liberr) {
    if (c->closing) {
        return;
    }
    ngtcp2_connection_close_error ccerr;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(c->conn), nullptr, 0);
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    }
    if (liberr != NGTCP2_ERR_IDLE_CLOSE && liberr != NGTCP2_ERR_HANDSHAKE_TIMEOUT &&
        liberr != NGTCP2_ERR_DRAINING && liberr != NGTCP2_ERR_DROP_CONN &&
        !ngtcp2_conn_is_in_closing_period(c->conn) && !ngtcp2_conn_is_in_draining_period(c->conn)) {
        sendConnectionClose(c, ccerr);
    }
    logf(c->engine, XQC_LOG_INFO, std::string("connection closed: ") + ngtcp2_strerror(liberr));
    uint64_t code = ccerr.error_code;
    if (liberr == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error peer;
        ngtcp2_conn_get_connection_close_error(c->conn, &peer);
        code = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT ? peer.error_code : 0;
    }
    beginClose(c, code);
}

namespace {

xqc_stream_t *pickStream(xqc_connection_t *c, const std::vector<int64_t> &blocked) {
    for (auto &level : c->active) {
        for (auto *s : level) {
            if (std::find(blocked.begin(), blocked.end(), s->id) == blocked.end()) {
                return s;
            }
        }
    }
    return nullptr;
}

// After s took part in a packet: the next stream of its level goes first.
void rotate(xqc_stream_t *s) {
    if (!s->active) {
        return;
    }
    unqueue(s);
    if (s->wantsWrite()) {
        s->conn->active[s->level].push_back(s);
    } else {
        s->active = false;
    }
}

} // namespace

// Writes packets until the congestion window, the data or the socket ends it.
void writeConn(xqc_connection_t *c) {
    if (c->closing || !c->conn) {
        return;
    }
    if (!sendHeld(c)) {
        return;
    }
    // Packets are written into one block and handed to the socket together
    // (one system call for a run of equal-sized datagrams where the socket
    // can); a packet of another size ends the run.
    if (!c->batch) {
        c->batch.reset(new uint8_t[kBatchPackets * kMaxUdpPayload]);
    }
    uint8_t *batch = c->batch.get();
    size_t batchLen = 0;
    size_t segment = 0;
    size_t inBatch = 0;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    std::vector<int64_t> blocked;
    auto ts = nowNs();
    for (;;) {
        xqc_stream_t *s = pickStream(c, blocked);
        ngtcp2_vec vec[2];
        size_t vcnt = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        uint64_t avail = 0;
        if (s) {
            vcnt = s->ring.view(s->sent_offset - s->acked_offset, vec);
            avail = s->unsentBytes();
            if (s->fin_queued && !s->fin_written) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        ngtcp2_ssize ndatalen = -1;
        ngtcp2_pkt_info pi{};
        // A packet being built (NGTCP2_ERR_WRITE_MORE) stays at the same
        // place for the next call.
        auto n = ngtcp2_conn_writev_stream(c->conn, &ps.path, &pi, batch + batchLen, kMaxUdpPayload,
                                           &ndatalen, flags, s ? s->id : -1, vcnt ? vec : nullptr, vcnt, ts);
        if (s && ndatalen >= 0) {
            s->sent_offset += static_cast<uint64_t>(ndatalen);
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == avail) {
                s->fin_written = true;
            }
            rotate(s);
        }
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                      n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
                if (n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                    s->write_reset = true;
                    deactivate(s);
                } else {
                    blocked.push_back(s->id);
                }
                continue;
            }
            // The packets written before the error still go out first.
            flushBatch(c, batchLen, segment);
            closeWithError(c, static_cast<int>(n));
            return;
        }
        if (n == 0) {
            break; // congestion window full, or nothing to send
        }
        auto len = static_cast<size_t>(n);
        if (inBatch > 0 && len > segment) {
            // Longer than the run's datagrams: the run goes first.
            bool sent = flushBatch(c, batchLen, segment);
            memmove(batch, batch + batchLen, len);
            if (!sent) {
                flushBatch(c, len, len); // held behind the run
                return;
            }
            batchLen = 0;
            inBatch = 0;
        }
        if (inBatch == 0) {
            segment = len;
        }
        batchLen += len;
        ++inBatch;
        if (c->settings.pacing_on) {
            ngtcp2_conn_update_pkt_tx_time(c->conn, ts);
            break;
        }
        if (len < segment || inBatch == kBatchPackets) {
            // A shorter datagram ends the run.
            bool sent = flushBatch(c, batchLen, segment);
            batchLen = 0;
            inBatch = 0;
            if (!sent) {
                return;
            }
        }
    }
    flushBatch(c, batchLen, segment);
}

} // namespace xqc_detail
