// The relay tunnel: link type 5, one tunnel connection of the relay-tunnel
// library per agent, from a loopback port of this machine to the NAS's HTTP
// port at the peer. The library session it runs in, and the registry through
// which the library's events find their tunnel, are PgTunnelSession's.
//
// Connection up and down and the peer's authentication result arrive on the
// tunnel clock (the poller given to initSdk); statistics and peer
// information are applied on the library's thread. The link is offered to
// its owner (the state callback) once a heartbeat through the tunnel has
// succeeded, and withdrawn when the library reports it down or a heartbeat
// fails while it is offered.
//
// Threading: startPgP2P, stopPgP2P and statusChange run on the owner's
// threads; the link-state handlers and the check task on the tunnel clock;
// heartbeat results where the cloud client completes them. Figures and flags
// are atomic words; the texts and the callback are guarded by a mutex that is
// never held across a call into the library, the clock or the callback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/ApiHttpRequest.h"
#include "api/ApiResult.h"
#include "linkdecision/LinkClock.h"
#include "linkdecision/LinkInterface.h"
#include "pgp2p/PgTunnelSession.h"

namespace p2sp {
class QosPGSpeedStatistics;
}

namespace ZVN {

enum PG_LINK_STATE : int {
    PG_LINK_DISABLED = 0,
    PG_LINK_UP = 1,
    PG_LINK_DOWN = 2,
    PG_LINK_CHECKING = 3,
};

// "PG_LINK_DISABLED" ... "PG_LINK_CHECKING"; empty for any other value.
std::string pg_link_state_to_string(PG_LINK_STATE state);

class PgHttpProxyService : public PgLinkInterface, public std::enable_shared_from_this<PgHttpProxyService> {
public:
    using Ptr = std::shared_ptr<PgHttpProxyService>;
    using StateCallback = std::function<void(PG_LINK_STATE, Ptr)>;

    // Between two runs of the check task.
    static constexpr uint64_t kCheckPeriodMs = 3000;
    // Connection adds refused for their port before giving up.
    static constexpr int kMaxPortTries = 10;

    PgHttpProxyService() = default;
    ~PgHttpProxyService() override = default;

    // Sets the peer's key and adds the tunnel connection from localAddr to
    // remoteAddr at the peer. authKey is the Base64 text of the key sealed
    // under the "peerKey" setting. An add refused for its local port moves
    // to the next free port (localAddr then names it).
    bool startPgP2P(std::string &peerId, std::string &authKey, std::string &remoteAddr,
                    std::string &localAddr, const std::string &linkHost, ApiHttpRequest::Ptr api,
                    StateCallback stateCallback);
    // Deletes the connection and forgets the peer; nothing reaches the state
    // callback afterwards.
    void stopPgP2P();
    // Deletes the connection and adds it again after delayMs.
    void congestionToStop(unsigned int delayMs) override;
    void congestionToStart();

    uint32_t getLocalSendBufUsageRate() override { return m_local_pend; }
    uint32_t getPeerSendBufUsageRate() override { return m_remote_pend; }
    uint32_t getSendBW() override { return m_send_speed; }
    uint32_t getRecvBW() override { return m_recv_speed; }
    // The port of the local address; 4294967295 when it has none.
    uint32_t getListenPort() override;
    std::string getPeerId() override;
    std::string getLocalAddress() const;
    PG_LINK_STATE getLinkState() const { return m_link_state; }
    int getIpVersion() const { return static_cast<int>(g_local_ipver.load()); }
    int getPoleTime() const { return static_cast<int>(m_pole_time.load()); }
    // True while a peer is set (between a successful startPgP2P and stopPgP2P).
    bool hasTunnel() const;
    bool isRunning() const { return m_running; }

    // Link state (on the tunnel clock).
    void onConnected();
    void onDisconnected();
    void onAuthResult(int code, const std::string &param);
    // One statistics report (on the library's thread).
    void setTransState(uint32_t localPend, uint32_t remotePend, uint32_t sendSpeed, uint32_t recvSpeed,
                       uint32_t recvBytes, uint32_t sendBytes);
    void cycleCheckState();
    void sendHeartbeat(float timeoutSeconds);
    // The network or the application's status changed: reconnect and check.
    void statusChange();
    // A heartbeat's result. generation is the connection's generation when
    // the heartbeat was sent: results of an earlier connection are ignored.
    void checkStateResult(const ApiResult &result, uint64_t heartbeatId, uint64_t generation);
    uint64_t generation() const { return m_generation; }

private:
    struct Texts {
        std::string peerId;
        std::string remoteAddr;
        std::string localAddr;
        std::string linkHost;
        StateCallback callback;
        ApiHttpRequest::Ptr api;
    };
    Texts texts() const;
    void tellState(PG_LINK_STATE state);
    void trySendHoleQos();
    int64_t now() const;
    int connectAdd(const std::string &peerId, const std::string &remoteAddr, std::string &localAddr);

    std::atomic<bool> m_running{false};
    std::atomic<int64_t> m_last_data_ts{0};
    std::atomic<PG_LINK_STATE> m_link_state{PG_LINK_DISABLED};
    mutable std::mutex m_texts_mutex;
    Texts m_texts;
    char m_connect_buf[64] = {0};
    std::atomic<uint32_t> m_local_pend{0};
    std::atomic<uint32_t> m_remote_pend{0};
    std::atomic<uint32_t> m_send_speed{0};
    std::atomic<uint32_t> m_recv_speed{0};
    std::atomic<int64_t> m_start_ts{0};
    std::atomic<int64_t> m_hole_time{0};
    std::atomic<bool> m_hole_time_set{false}; // m_hole_time holds a time to report
    std::atomic<int64_t> m_pole_time{0};
    std::shared_ptr<p2sp::QosPGSpeedStatistics> m_pg_statistics; // set once, before the check task
    std::atomic<bool> m_hole_report_pending{true};
    std::atomic<uint32_t> m_heartbeat_error_count{0};
    std::atomic<uint64_t> m_success_heartbeat_ts{0};
    // Raised at every add, down and delete; heartbeats carry it.
    std::atomic<uint64_t> m_generation{0};
    // The owner was told PG_LINK_UP and not PG_LINK_DOWN since.
    std::atomic<bool> m_offered{false};
    std::atomic<bool> m_check_task{false};
};

} // namespace ZVN
