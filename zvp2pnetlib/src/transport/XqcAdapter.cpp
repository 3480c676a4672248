// The engine interface of XqcAdapter.h over ngtcp2 0.12 and GnuTLS.
#include "transport/XqcAdapter.h"

#include <algorithm>
#include <netinet/in.h>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace {

constexpr size_t kMaxUdpPayload = 1452;
constexpr size_t kSendRingCapacity = 2 * 1024 * 1024;
constexpr uint64_t kStreamWindow = 4 * 1024 * 1024;
constexpr uint64_t kConnWindow = 16 * 1024 * 1024;
constexpr uint64_t kMaxStreamsBidi = XQC_MAX_STREAMS_BIDI;
constexpr int kLevels = 5;
constexpr size_t kScidLen = 18;
// Datagrams handed to the socket at once at most (UDP segmentation offload
// takes up to 64 segments and 64 KB).
constexpr size_t kBatchPackets = 40;

uint64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string cidKey(const uint8_t *data, size_t len) {
    return std::string(reinterpret_cast<const char *>(data), len);
}

void randomBytes(uint8_t *dest, size_t len) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// GnuTLS writes TLS secrets to $SSLKEYLOGFILE unless a session has its own
// key-log function: this one drops them.
int noKeyLog(gnutls_session_t, const char *, const gnutls_datum_t *) {
    return 0;
}

// OpenSSL-style names of the configured suites and groups into GnuTLS
// priority items; unknown names are refused rather than ignored.
bool translateList(const char *list, const std::map<std::string, std::string> &names, std::string &out) {
    if (!list || !*list) {
        return true;
    }
    std::stringstream ss(list);
    for (std::string item; std::getline(ss, item, ':');) {
        auto it = names.find(item);
        if (it == names.end()) {
            return false;
        }
        out += ":+" + it->second;
    }
    return true;
}

std::string buildPriority(const xqc_engine_ssl_config_t &ssl, bool &ok) {
    static const std::map<std::string, std::string> suites = {
        {"TLS_AES_128_GCM_SHA256", "AES-128-GCM"},
        {"TLS_AES_256_GCM_SHA384", "AES-256-GCM"},
        {"TLS_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305"},
        {"TLS_AES_128_CCM_SHA256", "AES-128-CCM"}};
    static const std::map<std::string, std::string> groups = {{"P-256", "GROUP-SECP256R1"},
                                                              {"X25519", "GROUP-X25519"},
                                                              {"P-384", "GROUP-SECP384R1"},
                                                              {"P-521", "GROUP-SECP521R1"}};
    std::string p = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
    std::string c, g;
    ok = translateList(ssl.ciphers, suites, c) && translateList(ssl.groups, groups, g);
    if (!c.empty()) {
        p += ":-CIPHER-ALL" + c;
    }
    if (!g.empty()) {
        p += ":-GROUP-ALL" + g;
    }
    p += ":%DISABLE_TLS13_COMPAT_MODE";
    return p;
}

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

socklen_t addrLen(const sockaddr *addr, socklen_t given) {
    if (addr->sa_family == AF_INET) {
        return sizeof(sockaddr_in);
    }
    if (addr->sa_family == AF_INET6) {
        return sizeof(sockaddr_in6);
    }
    return given;
}

} // namespace

// ---- objects ----------------------------------------------------------------

// Bytes kept for a stream's sender until acknowledged. The library keeps
// pointers into unacknowledged bytes for retransmission, so the block is
// allocated once, at its full size, and never moves.
class SendRing {
public:
    size_t size() const { return m_size; }
    size_t room() const { return kSendRingCapacity - m_size; }
    void append(const uint8_t *data, size_t len) {
        if (!m_buf) {
            // Not zero-filled: pages are taken only as the bytes arrive.
            m_buf.reset(new uint8_t[kSendRingCapacity]);
        }
        size_t cap = kSendRingCapacity;
        size_t pos = (m_head + m_size) % cap;
        size_t first = std::min(len, cap - pos);
        memcpy(m_buf.get() + pos, data, first);
        memcpy(m_buf.get(), data + first, len - first);
        m_size += len;
    }
    void drop(size_t len) {
        len = std::min(len, m_size);
        if (len) {
            m_head = (m_head + len) % kSendRingCapacity;
            m_size -= len;
        }
    }
    // Up to two runs of the bytes from off (relative to the front) on.
    size_t view(size_t off, ngtcp2_vec *vec) const {
        if (off >= m_size) {
            return 0;
        }
        size_t cap = kSendRingCapacity;
        size_t pos = (m_head + off) % cap;
        size_t len = m_size - off;
        size_t first = std::min(len, cap - pos);
        vec[0].base = m_buf.get() + pos;
        vec[0].len = first;
        if (first == len) {
            return 1;
        }
        vec[1].base = m_buf.get();
        vec[1].len = len - first;
        return 2;
    }

private:
    std::unique_ptr<uint8_t[]> m_buf;
    size_t m_head = 0;
    size_t m_size = 0;
};

struct xqc_stream_s {
    xqc_connection_t *conn = nullptr;
    int64_t id = -1;
    void *user_data = nullptr;
    int level = 2;
    // Send ring: bytes from acked_offset on are kept until acknowledged;
    // [sent_offset, end) were never given to the library.
    SendRing ring;
    uint64_t acked_offset = 0; // stream offset of ring.front()
    uint64_t sent_offset = 0;
    bool fin_queued = false;
    bool fin_written = false;
    bool send_blocked = false; // a send found the ring full: tell when room frees
    bool write_reset = false;
    // Received in order and not yet read.
    std::string rbuf;
    size_t rpos = 0;
    bool fin_received = false;
    bool fin_read = false;
    bool read_reset = false;
    bool read_notified_pending = false;
    bool closed_by_app = false;
    bool library_closed = false;
    bool active = false; // in its level's queue

    uint64_t unsentBytes() const { return acked_offset + ring.size() - sent_offset; }
    bool wantsWrite() const { return !write_reset && (unsentBytes() > 0 || (fin_queued && !fin_written)); }
};

enum class EventKind {
    Create,
    Handshake,
    StreamCreate,
    StreamRead,
    StreamWrite,
    StreamClose,
    Close,
    Mss,
    StreamCredit
};

struct Event {
    EventKind kind;
    xqc_connection_t *conn;
    xqc_stream_t *stream;
};

struct xqc_connection_s {
    xqc_engine_t *engine = nullptr;
    ngtcp2_conn *conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t client_cred = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    bool server = false;
    xqc_cid_t cid{};               // the id the application knows the connection by
    std::vector<std::string> cids; // map keys of this connection
    sockaddr_storage local{};
    socklen_t local_len = 0;
    sockaddr_storage remote{};
    socklen_t remote_len = 0;
    void *user_data = nullptr;
    void *alp_user_data = nullptr;
    xqc_conn_settings_t settings{};
    std::string alpn;
    std::map<int64_t, std::unique_ptr<xqc_stream_t>> streams;
    std::list<xqc_stream_t *> active[kLevels];
    // Datagrams the socket refused, in runs of one size (the last of a run
    // may be shorter): bytes back to back and the size.
    std::deque<std::pair<std::vector<uint8_t>, size_t>> held;
    // Datagrams written and not yet handed to the socket (kBatchPackets
    // full-sized ones fit); allocated once.
    std::unique_ptr<uint8_t[]> batch;
    size_t batch_len = 0;
    bool handshake_done = false;
    bool closing = false; // close decided; freed after the events are delivered
    bool close_reported = false;
    uint64_t close_error = 0;
    uint64_t max_remote_bidi = kMaxStreamsBidi; // bidi streams granted to the peer
    uint64_t bidi_window = kMaxStreamsBidi;     // of them open at once
    bool credit_pending = false;                // a StreamCredit event is queued
};

struct xqc_engine_s {
    xqc_engine_type_t type;
    xqc_engine_callback_t engine_cbs{};
    xqc_transport_callbacks_t transport_cbs{};
    void *user_data = nullptr;
    std::string alpn;
    xqc_app_proto_callbacks_t app_cbs{};
    void *alp_user_data = nullptr;
    xqc_conn_settings_t server_settings{};
    uint32_t max_established = 0; // 0: no limit
    uint32_t max_half_open = 0;
    int log_level = XQC_LOG_WARN;
    std::string priority;
    gnutls_certificate_credentials_t server_cred = nullptr;
    uint8_t reset_secret[32];
    std::unordered_map<std::string, xqc_connection_t *> cid_map;
    std::list<std::unique_ptr<xqc_connection_t>> conns;
    std::deque<Event> events;
    int depth = 0; // >0 while inside a library call of ours
    bool delivering = false;
    bool dead = false; // destroyed from a callback: freed when the call returns
    // Datagrams of a read pass were processed and their events and writes
    // wait for its end (xqc_engine_finish_recv) or for any other entry.
    bool recv_pass = false;
};

namespace {

void logf(xqc_engine_t *e, xqc_log_level_t lvl, const std::string &text) {
    if (lvl > e->log_level || !e->engine_cbs.log_write_err) {
        return;
    }
    e->engine_cbs.log_write_err(lvl, text.data(), text.size(), e->user_data);
}

void push(xqc_connection_t *c, EventKind kind, xqc_stream_t *s = nullptr) {
    c->engine->events.push_back({kind, c, s});
}

xqc_connection_t *findConn(xqc_engine_t *e, const xqc_cid_t *cid) {
    if (!e || !cid) {
        return nullptr;
    }
    auto it = e->cid_map.find(cidKey(cid->cid_buf, cid->cid_len));
    return it == e->cid_map.end() ? nullptr : it->second;
}

void mapCid(xqc_connection_t *c, const uint8_t *data, size_t len) {
    auto key = cidKey(data, len);
    c->engine->cid_map[key] = c;
    c->cids.push_back(key);
}

void unmapCid(xqc_connection_t *c, const uint8_t *data, size_t len) {
    auto key = cidKey(data, len);
    auto it = c->engine->cid_map.find(key);
    if (it != c->engine->cid_map.end() && it->second == c) {
        c->engine->cid_map.erase(it);
    }
    c->cids.erase(std::remove(c->cids.begin(), c->cids.end(), key), c->cids.end());
}

void activate(xqc_stream_t *s) {
    if (!s->active && s->wantsWrite()) {
        s->active = true;
        s->conn->active[s->level].push_back(s);
    }
}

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

void deactivate(xqc_stream_t *s) {
    if (s->active) {
        unqueue(s);
        s->active = false;
    }
}

void beginClose(xqc_connection_t *c, uint64_t error) {
    if (c->closing) {
        return;
    }
    c->closing = true;
    c->close_error = error;
    for (auto &kv : c->streams) {
        if (!kv.second->library_closed) {
            kv.second->library_closed = true;
            push(c, EventKind::StreamClose, kv.second.get());
        }
    }
    push(c, EventKind::Close);
}

ssize_t sendDatagram(xqc_connection_t *c, const uint8_t *data, size_t len) {
    auto cb = c->engine->transport_cbs.write_socket;
    if (!cb) {
        return static_cast<ssize_t>(len);
    }
    return cb(data, len, reinterpret_cast<const sockaddr *>(&c->remote), c->remote_len, c->user_data);
}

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
        uint8_t buf[kMaxUdpPayload];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n =
            ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof(buf), &ccerr, nowNs());
        if (n > 0) {
            sendDatagram(c, buf, static_cast<size_t>(n));
        }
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

// ---- ngtcp2 callbacks ---------------------------------------------------------

ngtcp2_conn *getConn(ngtcp2_crypto_conn_ref *ref) {
    return static_cast<xqc_connection_t *>(ref->user_data)->conn;
}

void cbRand(uint8_t *dest, size_t destlen, const ngtcp2_rand_ctx *) {
    randomBytes(dest, destlen);
}

int cbNewCid(ngtcp2_conn *, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *user_data) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    randomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->engine->reset_secret,
                                                     sizeof(c->engine->reset_secret), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    mapCid(c, cid->data, cid->datalen);
    return 0;
}

int cbRemoveCid(ngtcp2_conn *, const ngtcp2_cid *cid, void *user_data) {
    unmapCid(static_cast<xqc_connection_t *>(user_data), cid->data, cid->datalen);
    return 0;
}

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
    if (!c->server) {
        ngtcp2_conn_set_keep_alive_timeout(
            c->conn, c->settings.ping_on ? c->settings.keep_alive_ms * NGTCP2_MILLISECONDS : UINT64_MAX);
    }
    push(c, EventKind::Handshake);
    return 0;
}

xqc_stream_t *newStream(xqc_connection_t *c, int64_t id) {
    auto s = std::make_unique<xqc_stream_t>();
    s->conn = c;
    s->id = id;
    auto *raw = s.get();
    c->streams[id] = std::move(s);
    ngtcp2_conn_set_stream_user_data(c->conn, id, raw);
    return raw;
}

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
    if (s->rpos > 0 && s->rpos * 2 > s->rbuf.size()) {
        s->rbuf.erase(0, s->rpos);
        s->rpos = 0;
    }
    s->rbuf.append(reinterpret_cast<const char *>(data), datalen);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        s->fin_received = true;
    }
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
    uint64_t end = offset + datalen;
    if (end > s->acked_offset) {
        uint64_t drop = std::min<uint64_t>(end - s->acked_offset, s->ring.size());
        s->ring.drop(drop);
        s->acked_offset += drop;
    }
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
    deactivate(s);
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
        s->write_reset = true;
        deactivate(s);
    }
    ngtcp2_conn_shutdown_stream_write(conn, stream_id, 0);
    return 0;
}

int cbExtendMaxLocalStreamsBidi(ngtcp2_conn *, uint64_t, void *user_data) {
    auto *c = static_cast<xqc_connection_t *>(user_data);
    if (!c->credit_pending) {
        c->credit_pending = true;
        push(c, EventKind::StreamCredit);
    }
    return 0;
}

int cbRecvDatagram(ngtcp2_conn *, uint32_t, const uint8_t *, size_t, void *) {
    return 0; // accepted and dropped: the system sends none
}

// Client certificate check: the chain goes to the application's callback.
int verifyPeer(gnutls_session_t session) {
    auto *ref = static_cast<ngtcp2_crypto_conn_ref *>(gnutls_session_get_ptr(session));
    auto *c = static_cast<xqc_connection_t *>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t *list = gnutls_certificate_get_peers(session, &n);
    auto cb = c->engine->transport_cbs.cert_verify_cb;
    if (!cb) {
        return 0;
    }
    std::vector<const unsigned char *> certs;
    std::vector<size_t> lens;
    for (unsigned i = 0; list && i < n; ++i) {
        certs.push_back(list[i].data);
        lens.push_back(list[i].size);
    }
    return cb(certs.data(), lens.data(), certs.size(), c->user_data, c->engine->user_data) == 0 ? 0 : -1;
}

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

void fillSettings(ngtcp2_settings &st, ngtcp2_transport_params &tp, const xqc_conn_settings_t &cs,
                  bool server) {
    ngtcp2_settings_default(&st);
    st.initial_ts = nowNs();
    st.cc_algo = cs.cong_ctrl == XQC_CC_CUBIC  ? NGTCP2_CC_ALGO_CUBIC
                 : cs.cong_ctrl == XQC_CC_RENO ? NGTCP2_CC_ALGO_RENO
                                               : NGTCP2_CC_ALGO_BBR2;
    st.handshake_timeout =
        static_cast<uint64_t>(cs.init_idle_time_out ? cs.init_idle_time_out : 5000) * NGTCP2_MILLISECONDS;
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

bool setupSession(xqc_connection_t *c, bool server) {
    xqc_engine_t *e = c->engine;
    unsigned flags =
        (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&c->session, flags) != 0) {
        c->session = nullptr;
        return false;
    }
    gnutls_session_set_keylog_function(c->session, noKeyLog);
    int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(c->session)
                    : ngtcp2_crypto_gnutls_configure_client_session(c->session);
    if (rv != 0) {
        return false;
    }
    if (gnutls_priority_set_direct(c->session, e->priority.c_str(), nullptr) != 0) {
        logf(e, XQC_LOG_ERROR, "TLS priorities refused: " + e->priority);
        return false;
    }
    if (server) {
        if (!e->server_cred ||
            gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, e->server_cred) != 0) {
            return false;
        }
    } else {
        // No trust store: the certificate callback alone decides.
        if (gnutls_certificate_allocate_credentials(&c->client_cred) != 0 ||
            gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, c->client_cred) != 0) {
            return false;
        }
        gnutls_session_set_verify_function(c->session, verifyPeer);
    }
    gnutls_datum_t proto{reinterpret_cast<unsigned char *>(const_cast<char *>(e->alpn.data())),
                         static_cast<unsigned>(e->alpn.size())};
    if (gnutls_alpn_set_protocols(c->session, &proto, 1, GNUTLS_ALPN_MANDATORY) != 0) {
        return false;
    }
    c->conn_ref.get_conn = getConn;
    c->conn_ref.user_data = c;
    gnutls_session_set_ptr(c->session, &c->conn_ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
    return true;
}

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
    if (c->client_cred) {
        gnutls_certificate_free_credentials(c->client_cred);
        c->client_cred = nullptr;
    }
}

// Delivers queued events; frees connections whose close has been told.
void deliver(xqc_engine_t *e) {
    if (e->delivering) {
        return;
    }
    e->delivering = true;
    e->recv_pass = false;
    auto &cbs = e->app_cbs;
    for (auto &conn : e->conns) {
        writeConn(conn.get());
    }
    while (!e->events.empty() && !e->dead) {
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
            if (cbs.stream_cbs.stream_close_notify && s->user_data) {
                cbs.stream_cbs.stream_close_notify(s, s->user_data);
            }
            if (!c->closing) {
                c->streams.erase(s->id);
            }
            break;
        case EventKind::Close:
            c->close_reported = true;
            if (cbs.conn_cbs.conn_close_notify) {
                cbs.conn_cbs.conn_close_notify(c, &c->cid, c->user_data, c->alp_user_data);
            }
            break;
        case EventKind::Mss:
            break;
        case EventKind::StreamCredit:
            c->credit_pending = false;
            if (!c->closing && cbs.conn_cbs.conn_streams_credit) {
                cbs.conn_cbs.conn_streams_credit(c, c->user_data, c->alp_user_data);
            }
            break;
        }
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
        if (!c->held.empty()) {
            earliest = std::min<uint64_t>(earliest, now + NGTCP2_MILLISECONDS);
        }
        cap = std::max<uint64_t>(cap, c->handshake_done ? c->settings.idle_time_out
                                                        : c->settings.init_idle_time_out);
    }
    if (cap == 0) {
        cap = 30000;
    }
    uint64_t us = earliest == UINT64_MAX ? cap * 1000 : (earliest > now ? (earliest - now) / 1000 : 0);
    if (e->recv_pass) {
        // A read pass whose end is never told still gets its events soon.
        us = std::min<uint64_t>(us, 1000);
    }
    us = std::clamp<uint64_t>(us, 1000, cap * 1000);
    e->engine_cbs.set_event_timer(us, e->user_data);
}

// The common end of every entry point: events, writes, the next wake-up.
// A datagram's entry inside a read pass leaves events and writes to the
// pass's end: one write (and one acknowledgement) for the whole pass, and
// one read event per stream instead of one per datagram.
struct Entry {
    enum class Mode { Deliver, InPass, FirstOfPass };
    explicit Entry(xqc_engine_t *e, Mode mode = Mode::Deliver) : m_e(e), m_mode(mode) { ++m_e->depth; }
    ~Entry() {
        if (--m_e->depth == 0 && !m_e->delivering) {
            bool deferred = m_mode != Mode::Deliver && m_e->recv_pass;
            if (!m_e->dead && !deferred) {
                deliver(m_e);
            }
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

// The library connection and its TLS session; the connection is then known
// by scid.
bool createConn(xqc_connection_t *c, bool server, const ngtcp2_cid &dcid, const ngtcp2_cid &scid,
                uint32_t version, const ngtcp2_settings &st, const ngtcp2_transport_params &tp) {
    ngtcp2_path path{{reinterpret_cast<sockaddr *>(&c->local), c->local_len},
                     {reinterpret_cast<sockaddr *>(&c->remote), c->remote_len},
                     nullptr};
    auto cb = makeCallbacks(server);
    int rv = server
                 ? ngtcp2_conn_server_new(&c->conn, &dcid, &scid, &path, version, &cb, &st, &tp, nullptr, c)
                 : ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, version, &cb, &st, &tp, nullptr, c);
    if (rv != 0) {
        c->conn = nullptr;
        return false;
    }
    if (!setupSession(c, server)) {
        freeConn(c);
        return false;
    }
    c->cid.cid_len = static_cast<uint8_t>(scid.datalen);
    memcpy(c->cid.cid_buf, scid.data, scid.datalen);
    mapCid(c, scid.data, scid.datalen);
    return true;
}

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
    c->max_remote_bidi = c->bidi_window = tp.initial_max_streams_bidi;
    tp.original_dcid = hd.dcid;
    tp.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(tp.stateless_reset_token, e->reset_secret,
                                                 sizeof(e->reset_secret), &scid);
    if (!createConn(c, true, hd.scid, scid, hd.version, st, tp)) {
        return nullptr;
    }
    // Retransmitted Initials still carry the client's chosen id.
    mapCid(c, hd.dcid.data, hd.dcid.datalen);
    c->alp_user_data = e->alp_user_data;
    e->conns.push_back(std::move(owned));
    if (e->transport_cbs.server_accept && e->transport_cbs.server_accept(e, c, &c->cid, e->user_data) != 0) {
        freeConn(c);
        e->conns.pop_back();
        return nullptr;
    }
    push(c, EventKind::Create);
    return c;
}

// Whether the connection limits leave room for one more.
bool roomForConnection(xqc_engine_t *e) {
    if (!e->max_established && !e->max_half_open) {
        return true;
    }
    uint32_t established = 0, halfOpen = 0;
    for (auto &c : e->conns) {
        if (c->closing) {
            continue;
        }
        ++(c->handshake_done ? established : halfOpen);
    }
    if (e->max_established && established >= e->max_established) {
        return false;
    }
    return !e->max_half_open || halfOpen < e->max_half_open;
}

void sendVersionNegotiation(xqc_engine_t *e, const ngtcp2_version_cid &vc, const sockaddr *peer,
                            socklen_t peer_len) {
    auto cb = e->transport_cbs.write_socket_stateless;
    if (!cb) {
        return;
    }
    uint8_t buf[kMaxUdpPayload];
    uint8_t unused = 0;
    randomBytes(&unused, 1);
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    // The client's source id comes back as our destination and vice versa.
    auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, vc.scid, vc.scidlen, vc.dcid,
                                                  vc.dcidlen, versions, 1);
    if (n > 0) {
        cb(buf, static_cast<size_t>(n), peer, peer_len, e->user_data);
    }
}

} // namespace

// ---- engine -------------------------------------------------------------------

int xqc_engine_get_default_config(xqc_config_t *config, xqc_engine_type_t) {
    if (!config) {
        return -1;
    }
    config->cfg_log_level = XQC_LOG_WARN;
    return 0;
}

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
    if (!engine || !alpn || alpn_len == 0 || alpn_len > 255 || !cbs) {
        return -1;
    }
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
    bool first = !engine->recv_pass;
    engine->recv_pass = true;
    Entry entry(engine, first ? Entry::Mode::FirstOfPass : Entry::Mode::InPass);
    ngtcp2_version_cid vc;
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
        if (engine->type != XQC_ENGINE_SERVER) {
            return -1;
        }
        sockaddr_storage none{};
        if (!local_addr || local_addrlen <= 0) {
            none.ss_family = peer_addr->sa_family;
            local_addr = reinterpret_cast<sockaddr *>(&none);
            local_addrlen = peer_addrlen;
        }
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
    ngtcp2_path path{{reinterpret_cast<sockaddr *>(&c->local), c->local_len},
                     {const_cast<sockaddr *>(peer_addr), peer_addrlen},
                     nullptr};
    ngtcp2_pkt_info pi{};
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, size, nowNs());
    if (rv != 0) {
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
    auto now = nowNs();
    for (auto &c : engine->conns) {
        if (!c->conn || c->closing) {
            continue;
        }
        if (ngtcp2_conn_get_expiry(c->conn) <= now) {
            int rv = ngtcp2_conn_handle_expiry(c->conn, now);
            if (rv != 0) {
                closeWithError(c.get(), rv);
                continue;
            }
        }
        writeConn(c.get());
    }
}

// ---- connections ----------------------------------------------------------------

const xqc_cid_t *xqc_connect(xqc_engine_t *engine, const xqc_conn_settings_t *settings, const unsigned char *,
                             unsigned, const char *, int, const xqc_conn_ssl_config_t *,
                             const struct sockaddr *peer_addr, socklen_t peer_addrlen, const char *alpn,
                             void *user_data) {
    if (!engine || engine->type != XQC_ENGINE_CLIENT || !peer_addr || peer_addrlen <= 0 ||
        peer_addrlen > static_cast<socklen_t>(sizeof(sockaddr_storage))) {
        return nullptr;
    }
    if (alpn && engine->alpn != alpn) {
        return nullptr;
    }
    Entry entry(engine);
    auto owned = std::make_unique<xqc_connection_t>();
    auto *c = owned.get();
    c->engine = engine;
    c->user_data = user_data;
    c->alp_user_data = engine->alp_user_data;
    c->settings = settings ? *settings : xqc_conn_settings_default();
    memcpy(&c->remote, peer_addr, peer_addrlen);
    c->remote_len = peer_addrlen;
    c->local.ss_family = peer_addr->sa_family;
    c->local_len = peer_addrlen;
    ngtcp2_cid scid, dcid;
    scid.datalen = kScidLen;
    randomBytes(scid.data, kScidLen);
    dcid.datalen = kScidLen;
    randomBytes(dcid.data, kScidLen);
    ngtcp2_settings st;
    ngtcp2_transport_params tp;
    fillSettings(st, tp, c->settings, false);
    if (!createConn(c, false, dcid, scid, NGTCP2_PROTO_VER_V1, st, tp)) {
        return nullptr;
    }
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
    if (!c->closing && !ngtcp2_conn_is_in_closing_period(c->conn) &&
        !ngtcp2_conn_is_in_draining_period(c->conn)) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        if (!c->handshake_done) {
            ngtcp2_connection_close_error_set_transport_error(&ccerr, NGTCP2_NO_ERROR, nullptr, 0);
        }
        uint8_t buf[kMaxUdpPayload];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        auto n =
            ngtcp2_conn_write_connection_close(c->conn, &ps.path, &pi, buf, sizeof(buf), &ccerr, nowNs());
        if (n > 0) {
            sendDatagram(c, buf, static_cast<size_t>(n));
        }
    }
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
    size_t mtu = st.max_tx_udp_payload_size ? st.max_tx_udp_payload_size : kMaxUdpPayload;
    size_t held = 0;
    for (auto &run : c->held) {
        held += (run.first.size() + run.second - 1) / run.second;
    }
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
    if (!c->conn || c->closing || limit <= c->bidi_window) {
        return 0;
    }
    Entry entry(c->engine);
    uint64_t more = limit - c->bidi_window;
    ngtcp2_conn_extend_max_streams_bidi(c->conn, more);
    c->max_remote_bidi += more;
    c->bidi_window = limit;
    return 0;
}

bool xqc_conn_stream_id_allowed(xqc_engine_t *engine, const xqc_cid_t *cid, uint64_t stream_id) {
    auto *c = findConn(engine, cid);
    if (!c || !c->conn || stream_id > static_cast<uint64_t>(INT64_MAX) ||
        !ngtcp2_is_bidi_stream(static_cast<int64_t>(stream_id))) {
        return false;
    }
    if (c->streams.count(static_cast<int64_t>(stream_id))) {
        return true;
    }
    // Streams the peer opens: client-initiated ids (low bit 0) on a server.
    bool peerInitiated = (stream_id & 1) == (c->server ? 0u : 1u);
    return peerInitiated && (stream_id >> 2) < c->max_remote_bidi;
}

// ---- streams ------------------------------------------------------------------------

xqc_stream_t *xqc_stream_create(xqc_engine_t *engine, const xqc_cid_t *cid, void *, void *user_data) {
    auto *c = findConn(engine, cid);
    if (!c || c->closing || !c->conn) {
        return nullptr;
    }
    int64_t id = -1;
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
    if (stream->fin_queued || stream->write_reset || stream->closed_by_app) {
        return XQC_ERROR;
    }
    auto *e = stream->conn->engine;
    Entry entry(e);
    size_t take = std::min(stream->ring.room(), size);
    if (size > 0 && take == 0) {
        stream->send_blocked = true;
        return XQC_EAGAIN;
    }
    if (take > 0) {
        stream->ring.append(data, take);
    }
    if (take < size) {
        stream->send_blocked = true;
    } else if (fin) {
        stream->fin_queued = true;
    }
    activate(stream);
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
    if (stream->read_reset) {
        return XQC_ERROR;
    }
    size_t avail = stream->rbuf.size() - stream->rpos;
    if (avail == 0) {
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
    if (c->conn && !c->closing && !stream->library_closed) {
        // Credit only what was read, so a reader that stops stops the peer.
        Entry entry(c->engine);
        ngtcp2_conn_extend_max_stream_offset(c->conn, stream->id, n);
        ngtcp2_conn_extend_max_offset(c->conn, n);
    }
    return static_cast<ssize_t>(n);
}

int xqc_stream_close(xqc_stream_t *stream) {
    if (!stream || stream->closed_by_app) {
        return -1;
    }
    stream->closed_by_app = true;
    auto *c = stream->conn;
    if (!c->conn || c->closing || stream->library_closed) {
        return 0;
    }
    Entry entry(c->engine);
    if (!stream->fin_read) {
        ngtcp2_conn_shutdown_stream_read(c->conn, stream->id, 0);
    }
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
    return stream ? static_cast<uint64_t>(stream->id) : UINT64_MAX;
}

int xqc_stream_set_priority(xqc_stream_t *stream, int level) {
    if (!stream || level < 0 || level >= kLevels) {
        return -1;
    }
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
    if (gnutls_pem_base64_decode2("CERTIFICATE", &in, &out) != 0) {
        return {};
    }
    std::string der(reinterpret_cast<char *>(out.data), out.size);
    gnutls_free(out.data);
    return der;
}
