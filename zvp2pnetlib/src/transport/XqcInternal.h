// Private to the QUIC engine's own files (XqcAdapter.cpp, XqcTls.cpp,
// XqcSend.cpp, XqcCallbacks.cpp): the objects behind the handles of
// XqcAdapter.h and the helpers those files share. Everything here runs on
// the engine's thread, as XqcAdapter.h says; an engine owns its connections
// and a connection its streams.
#pragma once

#include "transport/XqcAdapter.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace xqc_detail {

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

inline uint64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline std::string cidKey(const uint8_t *data, size_t len) {
    return std::string(reinterpret_cast<const char *>(data), len);
}

inline void randomBytes(uint8_t *dest, size_t len) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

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

} // namespace xqc_detail

struct xqc_stream_s {
    xqc_connection_t *conn = nullptr;
    int64_t id = -1;
    void *user_data = nullptr;
    int level = 2;
    // Send ring: bytes from acked_offset on are kept until acknowledged;
    // [sent_offset, end) were never given to the library.
    xqc_detail::SendRing ring;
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
    std::list<xqc_stream_t *> active[xqc_detail::kLevels];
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
    uint64_t max_remote_bidi = xqc_detail::kMaxStreamsBidi; // bidi streams granted to the peer
    uint64_t bidi_window = xqc_detail::kMaxStreamsBidi;     // of them open at once
    bool credit_pending = false;                            // a StreamCredit event is queued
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
    std::deque<xqc_detail::Event> events;
    int depth = 0; // >0 while inside a library call of ours
    bool delivering = false;
    bool dead = false; // destroyed from a callback: freed when the call returns
    // Datagrams of a read pass were processed and their events and writes
    // wait for its end (xqc_engine_finish_recv) or for any other entry.
    bool recv_pass = false;
};

namespace xqc_detail {

// XqcTls.cpp
std::string buildPriority(const xqc_engine_ssl_config_t &ssl, bool &ok);
bool setupSession(xqc_connection_t *c, bool server);

// XqcSend.cpp
void activate(xqc_stream_t *s);
void deactivate(xqc_stream_t *s);
ssize_t sendDatagram(xqc_connection_t *c, const uint8_t *data, size_t len);
// Writes and sends one CONNECTION_CLOSE with ccerr.
void sendConnectionClose(xqc_connection_t *c, const ngtcp2_connection_close_error &ccerr);
void closeWithError(xqc_connection_t *c, int liberr);
void writeConn(xqc_connection_t *c);

// XqcCallbacks.cpp
void logf(xqc_engine_t *e, xqc_log_level_t lvl, const std::string &text);
void push(xqc_connection_t *c, EventKind kind, xqc_stream_t *s = nullptr);
xqc_connection_t *findConn(xqc_engine_t *e, const xqc_cid_t *cid);
void beginClose(xqc_connection_t *c, uint64_t error);
xqc_stream_t *newStream(xqc_connection_t *c, int64_t id);
void fillSettings(ngtcp2_settings &st, ngtcp2_transport_params &tp, const xqc_conn_settings_t &cs,
                  bool server);
void deliver(xqc_engine_t *e);
void freeEngine(xqc_engine_t *engine);
void rearmTimer(xqc_engine_t *e);
bool createConn(xqc_connection_t *c, bool server, const ngtcp2_cid &dcid, const ngtcp2_cid &scid,
                uint32_t version, const ngtcp2_settings &st, const ngtcp2_transport_params &tp);
xqc_connection_t *acceptNew(xqc_engine_t *e, const uint8_t *data, size_t size, const sockaddr *local,
                            socklen_t local_len, const sockaddr *peer, socklen_t peer_len);
bool roomForConnection(xqc_engine_t *e);
void sendVersionNegotiation(xqc_engine_t *e, const ngtcp2_version_cid &vc, const sockaddr *peer,
                            socklen_t peer_len);

} // namespace xqc_detail
