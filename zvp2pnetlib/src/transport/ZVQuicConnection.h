// One QUIC connection over one ZVQuicSocket, client (app) or server (NAS)
// side: opens or adopts the library connection, keeps its streams, runs the
// command stream and the key check over it, samples statistics once a
// second and reports them to the peer every five seconds.
//
// Threading rule: everything runs on the socket's poller except the
// statistics getters and setter, which take the statistics lock, and
// isOpen.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Poller/EventPoller.h"
#include "transport/XqcAdapter.h"
#include "transport/ZVQuicDefine.h"

class ZVQuicCMDStream;

namespace ZVQuic {

class ZVQuicSocket;
class ZVQuicStream;

class ZVQuicConnection : public ZVSocketNotify, public std::enable_shared_from_this<ZVQuicConnection> {
public:
    using Ptr = std::shared_ptr<ZVQuicConnection>;
    // Levels announced for streams that do not exist yet, at most this many.
    static constexpr size_t kMaxPendingLevels = 64;

    ZVQuicConnection();
    virtual ~ZVQuicConnection();

    void init(xqc_engine_t *engine, xqc_engine_type_t type, std::shared_ptr<ZVQuicSocket> socket,
              std::shared_ptr<ZVQuicConnectionNotify> notify);
    // Settings for connect (client); the defaults of the engine otherwise.
    void setConnSettings(const xqc_conn_settings_t &settings) { m_settings = settings; }
    void setAlpn(const std::string &alpn) { m_alpn = alpn; }
    // The command stream belongs to the application protocol "transport";
    // under any other protocol stream 0 is an ordinary stream.
    bool hasCmdStream() const { return m_alpn == "transport"; }
    // The transport error code the connection closed with (0: none).
    uint64_t getCloseError() const { return m_close_error; }
    bool connect(ConnectionUserData *userData);
    int acceptConnection(xqc_connection_t *conn, const xqc_cid_t *cid, ConnectionUserData *userData);
    bool acceptStream(xqc_stream_t *stream, std::shared_ptr<ZVN::ZVStreamNotify> notify);

    int connCreateNotify(xqc_connection_t *conn, const xqc_cid_t *cid, void *userData, void *protoData);
    void connHandshakeFinishedNotify(xqc_connection_t *conn, void *userData, void *protoData);
    int connCloseNotify(xqc_connection_t *conn, const xqc_cid_t *cid, void *userData, void *protoData);
    void connPingAckNotify() {}

    std::shared_ptr<ZVQuicStream> createStream(std::weak_ptr<ZVN::ZVStreamNotify> notify);
    void destroyStream(std::shared_ptr<ZVQuicStream> stream);
    // The peer granted more streams: the queued requests are served in order.
    void onStreamCredit();
    size_t pendingStreamRequests() const { return m_stream_waiters.size(); }
    void setStreamLevel(uint64_t streamId, int level, bool notifyPeer);

    void setAuthKey(std::string key) { m_auth_key = std::move(key); }
    void setAuthKeyCB(const std::function<bool(const std::string &)> &callback) { m_auth_key_cb = callback; }
    void checkAuthKey(std::string key);
    void checkAuthResult(std::string result);
    P2PAuthResult getAuthState() const { return m_auth_state; }

    void getLocalConnStats(ZVQuicConnectionStats &out);
    void getPeerConnStats(ZVQuicConnectionStats &out);
    void setPeerConnStats(const ZVQuicConnectionStats &stats);
    void updateRecvBytes(uint64_t bytes);
    void updateSendBytes(uint64_t bytes);
    // A run of datagrams sent in one go.
    void updateSendBytes(uint64_t bytes, uint64_t datagrams);

    void onRecv(std::shared_ptr<toolkit::Buffer> buffer);
    void onRecv(std::shared_ptr<toolkit::Buffer> buffer, struct sockaddr *localAddr, int localAddrLen,
                struct sockaddr *peerAddr, int peerAddrLen) override;
    void onRecvComplete();
    void onFlush() override;

    std::shared_ptr<ZVQuicCMDStream> getCmdStream() { return m_quic_msg_stream; }
    const xqc_cid_t *getCid() const { return m_cid.get(); }
    xqc_engine_t *getEngine() const { return m_engine; }
    std::shared_ptr<ZVQuicSocket> getSocket() const { return m_socket; }
    // Any thread: the library has not reported the close and destroy has not run.
    bool isOpen() const { return !m_closed_flag; }
    // Closes the library connection (the close is reported as usual).
    void close();
    void destroy();

    // Clock of the statistics and samples (ms); tests replace it.
    static void setClock(std::function<uint64_t()> clock);
    static uint64_t now();

private:
    void updateQoS();
    void updateStream();
    void startAuthTask(uint64_t firstDelay, std::function<bool()> step);
    std::shared_ptr<ZVQuicStream> openStream(const std::shared_ptr<ZVN::ZVStreamNotify> &notify);
    void failStreamWaiters();

    bool m_closed = false;
    std::atomic<bool> m_closed_flag{false};
    std::unique_ptr<xqc_cid_t> m_cid;
    xqc_connection_t *m_conn = nullptr;
    xqc_engine_t *m_engine = nullptr;
    xqc_engine_type_t m_type = XQC_ENGINE_CLIENT;
    ConnectionUserData *m_user_data = nullptr;
    std::shared_ptr<ZVQuicSocket> m_socket;
    std::map<uint64_t, std::shared_ptr<ZVQuicStream>> m_streams;
    std::map<uint64_t, ZV_STREAM_LEVEL> m_pending_levels;
    // Stream requests waiting for the peer's stream credit, oldest first.
    std::deque<std::weak_ptr<ZVN::ZVStreamNotify>> m_stream_waiters;
    std::weak_ptr<ZVQuicConnectionNotify> m_notify;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    toolkit::EventPoller::DelayTask::Ptr m_stats_task;
    std::shared_ptr<ZVQuicCMDStream> m_quic_msg_stream;
    std::string m_auth_key;
    std::function<bool(const std::string &)> m_auth_key_cb;
    P2PAuthResult m_auth_state = P2P_AUTH_FAILED;
    bool m_auth_checked = false;
    toolkit::EventPoller::DelayTask::Ptr m_auth_task;
    std::mutex m_stats_mtx;
    ZVQuicConnectionStats m_peer_stats;
    ZVQuicConnectionStats m_local_stats;
    uint64_t m_handshake_time = 0;
    uint64_t m_close_time = 0;
    uint64_t m_last_sample_time = 0;
    uint64_t m_last_report_time = 0;
    uint64_t m_sample_recv_pkts = 0;
    uint64_t m_sample_recv_bytes = 0;
    uint64_t m_sample_send_pkts = 0;
    uint64_t m_sample_send_bytes = 0;
    uint64_t m_last_recv_time = 0;
    uint64_t m_close_error = 0;
    std::atomic<bool> m_destroyed{false};
    xqc_conn_settings_t m_settings;
    std::string m_alpn = "transport";
};

} // namespace ZVQuic
