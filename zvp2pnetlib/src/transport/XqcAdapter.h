// The QUIC engine interface the transport is written against: engine,
// connections, streams, timer and packet entry, in the shape of the xquic
// calls (xqc_*). It is implemented over ngtcp2 and its GnuTLS helper; no
// other file includes ngtcp2 or GnuTLS headers.
//
// Threading rule: an engine and everything it made belong to one thread (the
// poller of its UDP socket). Every call here runs there.
//
// Events raised while the engine processes a datagram or an expiry are
// queued and delivered to the callbacks after the library call returns, so a
// callback may call back into the engine freely.
//
// What the adapter brings beyond ngtcp2: the server's connection-id map and
// its accept on a new client Initial; per stream a send ring that keeps bytes
// until acknowledged (a send takes what fits, XQC_EAGAIN when full, the FIN
// goes behind the bytes) and a receive buffer that credits flow control only
// for bytes read; stream priority (lowest level first, round robin within a
// level); the timer as the earliest connection expiry; a datagram the socket
// refuses is held and retried; on a server, limits on the connections a new
// Initial may open (refused before any state is kept) and Version
// Negotiation for a version it does not speak; an event when the peer grants
// more streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/socket.h>
#include <sys/types.h>

typedef enum { XQC_ENGINE_SERVER = 0, XQC_ENGINE_CLIENT = 1 } xqc_engine_type_t;

// Would-block of stream sends and receives.
#define XQC_EAGAIN (-610)
// Would-block answer of the write callback: the adapter keeps the datagram.
#define XQC_SOCKET_EAGAIN (-2)
#define XQC_ERROR (-1)
#define XQC_MAX_CID_LEN 20
// Bidirectional streams a peer may keep open at once unless the settings say
// otherwise.
#define XQC_MAX_STREAMS_BIDI 1024

typedef enum {
    XQC_LOG_REPORT = 0,
    XQC_LOG_FATAL = 1,
    XQC_LOG_ERROR = 2,
    XQC_LOG_WARN = 3,
    XQC_LOG_STATS = 4,
    XQC_LOG_INFO = 5,
    XQC_LOG_DEBUG = 6,
} xqc_log_level_t;

typedef enum { XQC_CC_BBR2 = 0, XQC_CC_CUBIC = 1, XQC_CC_RENO = 2 } xqc_cong_ctrl_t;

#define XQC_TLS_CERT_FLAG_NEED_VERIFY 1
#define XQC_TLS_CERT_FLAG_ALLOW_SELF_SIGNED 2

typedef struct xqc_cid_s {
    uint8_t cid_len;
    uint8_t cid_buf[XQC_MAX_CID_LEN];
} xqc_cid_t;

typedef struct xqc_engine_s xqc_engine_t;
typedef struct xqc_connection_s xqc_connection_t;
typedef struct xqc_stream_s xqc_stream_t;

typedef struct {
    int cfg_log_level;
} xqc_config_t;

typedef struct {
    const char *private_key_file; // server: PEM
    const char *cert_file;        // server: PEM
    const char *ciphers;          // TLS 1.3 suites, ":"-separated OpenSSL names
    const char *groups;           // ":"-separated group names
    uint32_t session_timeout;
} xqc_engine_ssl_config_t;

typedef struct {
    int cert_verify_flag;
} xqc_conn_ssl_config_t;

typedef struct {
    int pacing_on;
    int ping_on;                    // client: keep-alive PINGs
    uint32_t keep_alive_ms;         // interval of the keep-alive (15000)
    xqc_cong_ctrl_t cong_ctrl;      // BBRv2 by default
    uint64_t sndq_packets_used_max; // send-queue cap in packets
    uint32_t proto_version;         // 0: QUIC v1
    uint32_t init_idle_time_out;    // ms, before the handshake completes
    uint32_t idle_time_out;         // ms, after it
    uint64_t max_datagram_frame_size;
    uint64_t max_streams_bidi; // streams the peer may keep open at once (0: XQC_MAX_STREAMS_BIDI)
} xqc_conn_settings_t;

typedef struct {
    uint64_t srtt;           // microseconds; 0 before a sample
    uint64_t min_rtt;        // microseconds
    uint64_t inflight_bytes; // bytes in flight
    uint64_t sndq_packets;   // packets in flight plus held datagrams
    uint64_t cwnd;
    uint64_t lost_count; // stream bytes declared lost (retransmitted)
} xqc_conn_qos_stats_t;

// Engine callbacks.
typedef void (*xqc_set_event_timer_pt)(uint64_t wake_after_us, void *engine_user_data);
typedef void (*xqc_log_write_pt)(xqc_log_level_t lvl, const void *buf, size_t size, void *engine_user_data);
typedef struct {
    xqc_set_event_timer_pt set_event_timer;
    xqc_log_write_pt log_write_err;
    xqc_log_write_pt log_write_stat;
} xqc_engine_callback_t;

// Transport callbacks.
typedef int (*xqc_server_accept_pt)(xqc_engine_t *engine, xqc_connection_t *conn, const xqc_cid_t *cid,
                                    void *engine_user_data);
typedef ssize_t (*xqc_socket_write_pt)(const unsigned char *buf, size_t size,
                                       const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                       void *conn_user_data);
// Several datagrams back to back in buf, each segment_size long but the last
// (which may be shorter). Returns the bytes taken, whole datagrams from the
// front, or XQC_SOCKET_EAGAIN when none: the adapter keeps the rest.
typedef ssize_t (*xqc_socket_write_batch_pt)(const unsigned char *buf, size_t size, size_t segment_size,
                                             const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                             void *conn_user_data);
// A packet that belongs to no connection (Version Negotiation), with the
// engine's user data.
typedef ssize_t (*xqc_stateless_write_pt)(const unsigned char *buf, size_t size,
                                          const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                          void *engine_user_data);
// Returns 0 to accept the peer's chain (DER, leaf first), -1 to refuse it.
typedef int (*xqc_cert_verify_pt)(const unsigned char *certs[], const size_t cert_len[], size_t certs_len,
                                  void *conn_user_data, void *engine_user_data);
typedef void (*xqc_conn_notify_pt)(xqc_connection_t *conn, void *conn_user_data);
typedef struct {
    xqc_server_accept_pt server_accept;
    xqc_socket_write_pt write_socket;
    xqc_conn_notify_pt conn_update_cid_notify;
    xqc_conn_notify_pt save_token;
    xqc_conn_notify_pt save_session_cb;
    xqc_conn_notify_pt save_tp_cb;
    xqc_cert_verify_pt cert_verify_cb;
    xqc_conn_notify_pt server_refuse;
    // Optional: without it every datagram goes through write_socket.
    xqc_socket_write_batch_pt write_socket_batch;
    // Server, optional: without it no Version Negotiation is sent.
    xqc_stateless_write_pt write_socket_stateless;
} xqc_transport_callbacks_t;

// Application-protocol callbacks (one set per ALPN).
typedef int (*xqc_conn_event_pt)(xqc_connection_t *conn, const xqc_cid_t *cid, void *conn_user_data,
                                 void *conn_proto_data);
typedef void (*xqc_handshake_finished_pt)(xqc_connection_t *conn, void *conn_user_data,
                                          void *conn_proto_data);
typedef void (*xqc_ping_ack_pt)(xqc_connection_t *conn, const xqc_cid_t *cid, void *ping_user_data,
                                void *conn_user_data, void *conn_proto_data);
typedef int (*xqc_stream_event_pt)(xqc_stream_t *stream, void *stream_user_data);
typedef void (*xqc_datagram_mss_pt)(xqc_connection_t *conn, size_t mss, void *conn_user_data);
typedef struct {
    struct {
        xqc_conn_event_pt conn_create_notify;
        xqc_conn_event_pt conn_close_notify;
        xqc_handshake_finished_pt conn_handshake_finished;
        xqc_ping_ack_pt conn_ping_acked;
        // The peer let this end open more bidirectional streams.
        xqc_handshake_finished_pt conn_streams_credit;
    } conn_cbs;
    struct {
        xqc_stream_event_pt stream_read_notify;
        xqc_stream_event_pt stream_write_notify;
        xqc_stream_event_pt stream_create_notify; // server: a stream the peer opened
        xqc_stream_event_pt stream_close_notify;
    } stream_cbs;
    struct {
        xqc_datagram_mss_pt datagram_mss_updated_notify;
    } dgram_cbs;
} xqc_app_proto_callbacks_t;

// ---- engine -----------------------------------------------------------------

int xqc_engine_get_default_config(xqc_config_t *config, xqc_engine_type_t type);
// Null when the TLS files cannot be loaded or a setting is refused.
xqc_engine_t *xqc_engine_create(xqc_engine_type_t type, const xqc_config_t *config,
                                const xqc_engine_ssl_config_t *ssl_config,
                                const xqc_engine_callback_t *engine_cbs,
                                const xqc_transport_callbacks_t *transport_cbs, void *user_data);
// Ends every connection at once (no callbacks) and frees the engine.
void xqc_engine_destroy(xqc_engine_t *engine);
void xqc_engine_set_log_level(xqc_engine_t *engine, xqc_log_level_t level);
int xqc_engine_register_alpn(xqc_engine_t *engine, const char *alpn, size_t alpn_len,
                             const xqc_app_proto_callbacks_t *cbs, void *alp_user_data);
int xqc_server_set_conn_settings(xqc_engine_t *engine, const xqc_conn_settings_t *settings);
// Server: a client Initial that would make a connection beyond these limits
// is dropped before any state is kept. max_established counts connections
// through their handshake, max_half_open those still in it; 0 is no limit.
int xqc_server_set_conn_limits(xqc_engine_t *engine, uint32_t max_established, uint32_t max_half_open);
// Connections the engine keeps (closing ones included), and of them those
// still in their handshake.
size_t xqc_engine_conn_count(xqc_engine_t *engine, size_t *half_open);
// A default-settings record (the values the transport overrides are 0).
xqc_conn_settings_t xqc_conn_settings_default();

// One received datagram. recv_time in microseconds of any monotonic clock.
int xqc_engine_packet_process(xqc_engine_t *engine, const unsigned char *data, size_t size,
                              const struct sockaddr *local_addr, socklen_t local_addrlen,
                              const struct sockaddr *peer_addr, socklen_t peer_addrlen, uint64_t recv_time,
                              void *user_data);
// A read pass ended: write what the datagrams made due.
void xqc_engine_finish_recv(xqc_engine_t *engine);
// Timer run: expiries, held datagrams, pending writes; then the next wake-up.
void xqc_engine_main_logic(xqc_engine_t *engine);

// ---- connections ----------------------------------------------------------

// Client. Opens a connection to peer_addr; the returned id lives as long as
// the connection. Null on failure.
const xqc_cid_t *xqc_connect(xqc_engine_t *engine, const xqc_conn_settings_t *settings,
                             const unsigned char *token, unsigned token_len, const char *server_host,
                             int no_crypto_flag, const xqc_conn_ssl_config_t *conn_ssl_config,
                             const struct sockaddr *peer_addr, socklen_t peer_addrlen, const char *alpn,
                             void *user_data);
// Closes the connection (CONNECTION_CLOSE, no error); the close callback
// follows. -1 when the id is unknown.
int xqc_conn_close(xqc_engine_t *engine, const xqc_cid_t *cid);
// The socket has room again: retries a held datagram and writes.
int xqc_conn_continue_send(xqc_engine_t *engine, const xqc_cid_t *cid);
// Bidirectional streams this end may still open before the peer grants
// more (0 for an unknown id).
uint64_t xqc_conn_streams_bidi_left(xqc_engine_t *engine, const xqc_cid_t *cid);
// Zero-filled for an unknown id.
xqc_conn_qos_stats_t xqc_conn_get_qos_stats(xqc_engine_t *engine, const xqc_cid_t *cid);
void xqc_conn_set_transport_user_data(xqc_connection_t *conn, void *user_data);
void xqc_conn_set_alp_user_data(xqc_connection_t *conn, void *user_data);
// The negotiated application protocol ("" before the handshake).
std::string xqc_conn_get_alpn(xqc_connection_t *conn);
// The transport error code of the close (0 for none or an application close).
uint64_t xqc_conn_get_close_error(xqc_engine_t *engine, const xqc_cid_t *cid);
// Lets the peer keep up to `limit` bidirectional streams open at once from
// now on; a limit below the current one is ignored (grants cannot be taken
// back). -1 when the id is unknown.
int xqc_conn_raise_max_streams_bidi(xqc_engine_t *engine, const xqc_cid_t *cid, uint64_t limit);

// ---- streams --------------------------------------------------------------

xqc_stream_t *xqc_stream_create(xqc_engine_t *engine, const xqc_cid_t *cid, void *settings, void *user_data);
// Takes what fits into the stream's send ring: the count taken, XQC_EAGAIN
// when nothing fits, XQC_ERROR after the end was queued or the stream reset.
// fin with size 0 queues only the end; fin with data queues it behind the
// bytes when all of them were taken.
ssize_t xqc_stream_send(xqc_stream_t *stream, unsigned char *data, size_t size, uint8_t fin);
// Reads up to size bytes: the count (with *fin set when the end was read),
// XQC_EAGAIN when nothing waits, XQC_ERROR after a reset.
ssize_t xqc_stream_recv(xqc_stream_t *stream, unsigned char *recv_buf, size_t recv_buf_size, uint8_t *fin);
// Stops reading; the write side ends once a queued end has been sent, or is
// reset when none was queued. The close callback follows when the library
// lets the stream go.
int xqc_stream_close(xqc_stream_t *stream);
void xqc_stream_set_user_data(xqc_stream_t *stream, void *user_data);
uint64_t xqc_stream_id(xqc_stream_t *stream);
// Levels 0 (most urgent) to 4.
int xqc_stream_set_priority(xqc_stream_t *stream, int level);
void *xqc_get_conn_user_data_by_stream(xqc_stream_t *stream);
void *xqc_get_conn_alp_user_data_by_stream(xqc_stream_t *stream);
// Whether stream_id names a bidirectional stream that exists or that the
// peer may still open within the limit this end granted it.
bool xqc_conn_stream_id_allowed(xqc_engine_t *engine, const xqc_cid_t *cid, uint64_t stream_id);

// The first certificate of a PEM file as DER; empty when there is none.
std::string xqc_read_pem_cert_der(const std::string &path);
