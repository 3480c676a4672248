// The free functions the QUIC library calls: they find the engine, the
// connection or the stream through the user data handed to the library and
// pass each event on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/XqcAdapter.h"

namespace ZVQuic {

// wake_after_us is a delay from now in microseconds, not a point in time.
void xqc_set_event_timer(uint64_t wake_after_us, void *engine_user_data);
// buf need not end with a zero byte; size gives its length.
void xqc_log_write_err(xqc_log_level_t lvl, const void *buf, size_t size, void *engine_user_data);
void xqc_log_write_stat(xqc_log_level_t lvl, const void *buf, size_t size, void *engine_user_data);
// Called for a new incoming connection, before it has any user data; this is why only the engine's
// pointer is passed.
int xqc_accept(xqc_engine_t *engine, xqc_connection_t *conn, const xqc_cid_t *cid, void *engine_user_data);
// conn_user_data must be null or a ConnectionUserData. The result is the number of bytes sent, and
// 0 if the connection or its socket is missing.
ssize_t xqc_client_socket_write(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                                socklen_t peer_addrlen, void *conn_user_data);
// Same contract as the client version, but the datagram goes to peer_addr when peer_addrlen is
// above 0.
ssize_t xqc_server_socket_write(const unsigned char *buf, size_t size, const struct sockaddr *peer_addr,
                                socklen_t peer_addrlen, void *conn_user_data);
// Runs of equal-sized datagrams in one block (write_socket_batch).
ssize_t xqc_client_socket_write_batch(const unsigned char *buf, size_t size, size_t segment_size,
                                      const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                      void *conn_user_data);
// size is the length of the whole block and segment_size that of one datagram; only the last may
// be shorter.
ssize_t xqc_server_socket_write_batch(const unsigned char *buf, size_t size, size_t segment_size,
                                      const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                      void *conn_user_data);
// This callback and the four after it change no state, so nothing may rely on them to store data.
void xqc_conn_update_cid_notify(xqc_connection_t *conn, void *conn_user_data);
void xqc_save_token(xqc_connection_t *conn, void *conn_user_data);
void xqc_save_session_cb(xqc_connection_t *conn, void *conn_user_data);
void xqc_save_tp_cb(xqc_connection_t *conn, void *conn_user_data);
void xqc_server_refuse(xqc_connection_t *conn, void *conn_user_data);
// A packet of no connection (Version Negotiation) out of the listen socket.
ssize_t xqc_server_socket_write_stateless(const unsigned char *buf, size_t size,
                                          const struct sockaddr *peer_addr, socklen_t peer_addrlen,
                                          void *engine_user_data);
// The peer granted more bidirectional streams: queued stream requests go on.
void xqc_conn_streams_credit_notify(xqc_connection_t *conn, void *conn_user_data, void *conn_proto_data);
// certs and cert_len run in parallel with certs_len entries. Returns 0 to accept and -1 to refuse,
// also when the list is empty.
int xqc_cert_verify_cb(const unsigned char *certs[], const size_t cert_len[], size_t certs_len,
                       void *conn_user_data, void *engine_user_data);
int xqc_conn_create_notify(xqc_connection_t *conn, const xqc_cid_t *cid, void *conn_user_data,
                           void *conn_proto_data);
// The last event of a connection; conn must not be used after it returns.
int xqc_conn_close_notify(xqc_connection_t *conn, const xqc_cid_t *cid, void *conn_user_data,
                          void *conn_proto_data);
void xqc_handshake_finished(xqc_connection_t *conn, void *conn_user_data, void *conn_proto_data);
// Only logged: round-trip times come from the library's statistics in ZVQuicConnection::updateQoS.
void xqc_conn_ping_ack_notify(xqc_connection_t *conn, const xqc_cid_t *cid, void *ping_user_data,
                              void *conn_user_data, void *conn_proto_data);
// stream_user_data is ignored here, because the new stream's holder does not exist yet.
int xqc_server_stream_create_notify(xqc_stream_t *stream, void *stream_user_data);
// For this and the next two, stream_user_data must be null or point to a shared_ptr to the
// ZVQuicStream.
int xqc_stream_read_notify(xqc_stream_t *stream, void *stream_user_data);
int xqc_stream_write_notify(xqc_stream_t *stream, void *stream_user_data);
int xqc_stream_close_notify(xqc_stream_t *stream, void *stream_user_data);
void xqc_datagram_mss_updated_notify(xqc_connection_t *conn, size_t mss, void *conn_user_data);

} // namespace ZVQuic
