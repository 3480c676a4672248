// The relay tunnel: link type 5, one tunnel connection of the relay-tunnel
// library per agent, from a loopback port of this machine to the NAS's HTTP
// port at the peer.
//
// The library is started once per process (initSdk) and reports through one
// callback on its own thread. Connection up and down and the peer's
// authentication result are posted, in order and without waiting, to the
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
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Poller/EventPoller.h"
#include "api/ApiHttpRequest.h"
#include "api/ApiResult.h"
#include "linkdecision/LinkClock.h"
#include "linkdecision/LinkInterface.h"
#include "pgp2p/PgTunnelConfig.h"
#include "pgp2p/PgTunnelEvents.h"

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

// This side's NAT type and the tunnel's IP version as the library last
// reported them; 0 while unknown.
extern std::atomic<uint32_t> g_local_nat_type;
extern std::atomic<uint32_t> g_local_ipver;
// Guards the services by peer id.
extern std::mutex mutex_pg_map;

// The library's event callback: applies connection, peer, authentication and
// statistics events to their services, then records the event.
void TfnTunnelEventProc(unsigned int event, const char *paramText);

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

    // Starts the library once per process; true when it is started, now or
    // earlier. Serialised with destroySdk. The domain comes from the
    // "relayTunnelDomain" setting.
    static bool initSdk(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                        const std::string &svrName, const std::string &addr, const std::string &devId,
                        toolkit::EventPoller::Ptr poller);
    // The same on a clock of the caller's (tests).
    static bool initSdk(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                        const std::string &svrName, const std::string &addr, const std::string &devId,
                        LinkClock::Ptr clock);
    // Stops the library when it was started; when it returns, no event of the
    // library arrives any more.
    static void destroySdk();
    static bool isInitialised() { return s_init.load(); }
    static std::string getPGVersion();
    // The clock given to initSdk (empty before); its work runs in order.
    static LinkClock::Ptr tunnelClock();

    static Ptr getPgProxyByPeerId(const std::string &peerId);
    // The first service, in peer-id order, whose local address is clientAddr.
    static Ptr getPgProxyByClientAddr(const std::string &clientAddr);
    // Applies one parsed event (the callback's body).
    static void pgMsgLogic(PGMsgInfo info);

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
    static bool initSdk_l(const std::string &home, PG_MODE mode, const std::string &svrAddr,
                          const std::string &svrName, const std::string &addr, const std::string &devId,
                          LinkClock::Ptr clock, toolkit::EventPoller::Ptr poller);

    static std::atomic<bool> s_init;
    static std::mutex s_sdk_mutex;   // initSdk and destroySdk
    static std::mutex s_clock_mutex; // the clock and the poller, never held across a call
    static LinkClock::Ptr s_clock;
    static toolkit::EventPoller::Ptr m_async_poll;
    static std::map<std::string, Ptr> m_pg_proxy_map;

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
