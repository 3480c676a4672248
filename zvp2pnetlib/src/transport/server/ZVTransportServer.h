// The server ("nas") end of one P2P link: a QUIC server engine on the
// punched UDP socket, the peer's connection and its key check, and one
// stream-to-TCP bridge per stream the peer opens.
//
// Until the peer's key is accepted the link lets the peer keep only a few
// streams open, resets every data stream it opens and starts no TCP
// connection; a refused key gets its verdict, then the connection is closed.
//
// Threading rule: engine, connection, bridges and socket callbacks run on the
// socket's poller (the QUIC poller) without locks. isClosed,
// getLocalConnStats and the getters may be called from any thread: they read
// atomic flags and a statistics snapshot taken on the QUIC poller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "Network/Session.h"
#include "Poller/EventPoller.h"
#include "transport/ZVQuicDefine.h"
#include "transport/ZVQuicEngine.h"
#include "transport/server/TransportTcpClient.h"

namespace ZVQuic {
class ZVQuicConnection;
}

namespace ZVN {

// Wraps a punched socket for the service (TransferServiceImpl). socketId is
// the peer's address in toolkit::makeSockIdHex form, the only sender taken;
// sessionId names the link in reports; a proxy host and port name the bridge
// target (only one of the service's own). Empty when the service refused it.
std::shared_ptr<toolkit::Session> createServerConnection(const std::shared_ptr<toolkit::Socket> &socket,
                                                         std::string socketId, std::string sessionId,
                                                         std::string proxyHost, uint16_t proxyPort);

class ZVTransportServer : public toolkit::Session,
                          public ZVQuic::ZVQuicServerNotify,
                          public TcpQuicLinkEvent {
public:
    using Ptr = std::shared_ptr<ZVTransportServer>;
    // A link whose peer has not proved its key by then counts as closed.
    static constexpr uint64_t kAuthDeadlineMs = 60000;
    // Bidirectional streams the peer may keep open before its key is
    // accepted (the command stream is one of them).
    static constexpr uint64_t kStreamsBeforeAuth = 4;
    // One punched peer, one connection: while the link holds one that is
    // through its handshake the engine takes no other, and before that at
    // most this many handshakes run at once (a flood of Initials from the
    // peer's address keeps no state beyond them).
    static constexpr uint32_t kMaxHalfOpen = 2;
    // A refused peer's connection closes this long after the verdict (plus
    // two round trips), so that the verdict arrives first.
    static constexpr uint64_t kRefusedCloseDelayMs = 200;
    // Period of the statistics snapshot.
    static constexpr uint64_t kSnapshotMs = 1000;

    ZVTransportServer(const std::shared_ptr<toolkit::Socket> &socket, std::string sessionId);
    ~ZVTransportServer() override;

    // Before init: the engine settings (tests shorten time-outs).
    void setEngineOptions(const ZVQuic::ZVQuicEngineOptions &options) { m_engine_options = options; }

    // Any thread (runs on the QUIC poller and waits for it). The bridges go
    // to host:port.
    bool init(std::string host, int port, std::string keyFile, std::string certFile);
    // Before init.
    void setAuthKeyCB(const std::function<bool(const std::string &)> &callback);
    // Any thread.
    bool isClosed();
    // On the QUIC poller: bridges, connection and engine go.
    void destroy();
    std::shared_ptr<toolkit::EventPoller> getQuicPoller() const { return m_quic_poller; }
    // On the QUIC poller.
    std::shared_ptr<ZVQuic::ZVQuicEngine> getEngine() const { return m_engine; }
    // Any thread. True with the statistics of the live connection (at most
    // one snapshot period old), else false with the last saved ones.
    bool getLocalConnStats(std::string &sessionId, ZVQuicConnectionStats &stats);
    // Any thread: the peer's last report as of the same snapshot.
    bool getPeerConnStats(ZVQuicConnectionStats &stats);

    // Any thread.
    bool isAuthCompleted() const { return m_auth_completed; }
    size_t bridgeCount() const { return m_bridge_count; }
    const std::string &getSessionId() const { return m_session_id; }

    // Clock of the link's age (ms, steady); tests replace it.
    static void setClock(std::function<uint64_t()> clock);
    static uint64_t now();

    // toolkit::Session
    void onRecv(const toolkit::Buffer::Ptr &buffer) override;
    void onError(const toolkit::SockException &err) override;
    void onFlush() override {}
    void onManager() override {}
    void attachServer(const toolkit::Server &) override {}

    // ZVQuic::ZVQuicServerNotify
    void onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection> connection) override;
    void onClose(std::shared_ptr<ZVQuic::ZVQuicConnection> connection) override;
    void onAuth(ZVQuic::P2PAuthResult result) override;
    std::shared_ptr<ZVStreamNotify> serverCreateStreamNotify() override;

    // TcpQuicLinkEvent
    void createLink(std::shared_ptr<TransportTcpClient> bridge) override;
    void destroyLink(std::shared_ptr<TransportTcpClient> bridge) override;

private:
    class StreamRefuser;

    Ptr self();
    bool doInit(const std::string &keyFile, const std::string &certFile);
    void saveStats();
    void startSnapshots();
    void closeRefused();

    std::shared_ptr<toolkit::EventPoller> m_quic_poller;
    std::shared_ptr<ZVQuic::ZVQuicEngine> m_engine;
    std::shared_ptr<ZVQuic::ZVQuicConnection> m_connection;
    std::list<std::shared_ptr<TransportTcpClient>> m_bridges;
    std::string m_session_id;
    std::string m_proxy_host;
    uint16_t m_proxy_port = 0;
    const uint64_t m_created;
    std::atomic<bool> m_auth_completed{false};
    std::atomic<bool> m_conn_closed{false};
    std::atomic<size_t> m_bridge_count{0};
    std::function<bool(const std::string &)> m_auth_key_cb;
    // The snapshot and whether a connection is live, for other threads.
    std::mutex m_stats_mtx;
    ZVQuicConnectionStats m_last_stats;
    ZVQuicConnectionStats m_peer_stats;
    bool m_has_connection = false;
    uint64_t m_connect_time = 0;
    toolkit::EventPoller::DelayTask::Ptr m_snapshot_task;
    std::shared_ptr<StreamRefuser> m_refuser;
    ZVQuic::ZVQuicEngineOptions m_engine_options;
    bool m_destroyed = false;
};

} // namespace ZVN
