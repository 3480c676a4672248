// The P2P service of one local id: the signalling client, one controller
// per peer session plus a spare one that detects the NAT ahead of time, the
// punching strategy chosen from the two NAT types, the hole-punch messages
// exchanged with the peer, and one outcome event per attempt.
//
// The initiator ("app" side) calls connect; the first tick after its
// controller has detected the NAT sends "connect-peer"; the responder
// ("nas" side) answers "connect-response" and both sides then follow the
// strategy's data messages. All messages of an attempt carry the
// initiator's session id; a message with another id belongs to an older
// attempt and is dropped.
//
// Threading: the tick, posted tasks, the signalling client's callbacks and
// the controllers' events run on the logic's poller. connect, disconnect,
// setNetworkAddress, getConnection and report may be called from any
// thread: connect and disconnect only post; the sessions map, the spare
// controller, the signalling client, the STUN addresses and the bind
// addresses are guarded by the lock. Controllers are never called under
// it: their sockets hold locks of their own while they report back.
// Tasks hold weak references.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Poller/EventPoller.h"
#include "p2p/P2PRecords.h"
#include "p2p/P2PTimeSource.h"
#include "p2p/logic/P2PLogic.h"
#include "p2p/controller/P2PAccessSettings.h"
#include "p2p/logic/P2PLogicController.h"
#include "p2p/logic/P2PLogicSignaling.h"
#include "p2p/signaling/P2PSignalingClient.h"

namespace p2sp {

// What the owner plugs into every logic it creates: how controllers and
// signalling clients are made, how the access configuration that arrived
// through the gateway transport is read, and (tests) the clock.
struct P2PLogicHooks {
    // Null: the real controller and signalling client (without a gateway
    // transport factory, protocol 0 has no transport).
    P2PLogicController::Factory controllerFactory;
    P2PLogicSignaling::Factory signalingFactory;
    // Fills the record from the gateway transport; false: nothing known.
    std::function<bool(const P2PGatewayTransport::Ptr &, P2PAccessSettings &)> readAccessConfig;
    // Null: the poller's clock and timers. A test timeline also runs the
    // posted tasks (as tasks due at once).
    P2PTimeSource::Ptr timeSource;
    // The client end of a punched link (side "app"), handed to the hole
    // puncher; null leaves the one registered before.
    std::function<std::shared_ptr<toolkit::Session>(const std::shared_ptr<toolkit::Socket> &,
                                                    const std::string &)>
        clientConnectionFactory;
};

class P2PLogicImpl : public P2PLogic,
                     public P2PSignalingNotify,
                     public P2PControllerNotify,
                     public std::enable_shared_from_this<P2PLogicImpl> {
public:
    using Ptr = std::shared_ptr<P2PLogicImpl>;
    using EventHandler = std::function<void(const P2PLogicEvent &)>;

    explicit P2PLogicImpl(const toolkit::EventPoller::Ptr &poller);
    ~P2PLogicImpl() override;

    // Before init.
    void setHooks(P2PLogicHooks hooks);
    // Stores the record and marks it known (before init).
    void setAccessConfig(const P2PAccessSettings &config);
    // False only when the session key of side "nas" cannot be made.
    bool init(const P2PLogicConfig &config, const EventHandler &handler);
    void reInit();
    // Stops the tick; drops the spare controller and the signalling client.
    // Sessions stay.
    void destroy();

    bool connect(const std::string &remoteId) override;
    void disconnect(const std::string &remoteId) override;
    void setNetworkAddress(const std::string &ipv4, const std::string &ipv6) override;
    std::shared_ptr<ZVN::ZVUDPConnection> getConnection(const std::string &remoteId) override;
    bool report(const ReportData &data) override;

    void onAccessConfig() override;
    void onConnectPeer(const P2PSignalingInfo &info) override;
    void onConnectPeerResponse(const P2PSignalingInfo &info) override;
    void onSendDataToPeer(const P2PSignalingInfo &info) override;
    void onSendDataToPeerResponse(const P2PSignalingInfo &info) override;
    void onSendDataToMultiplePeer(const P2PSignalingInfo &info) override;
    void onSendDataToMultiplePeerResponse(const P2PSignalingInfo &info) override;
    void onGetNasConfig(const P2PSignalingInfo &info) override;
    void onSignalingEvent(P2PEventType type, const std::string &text) override;

    void onControllerEvent(P2PControllerEventType type, const P2PHolePunchInfo &info,
                           const std::string &text) override;

    // The access configuration arrived (through the gateway transport).
    void onAccessConfig(const P2PAccessSettings &config);

    // Tests.
    const std::string &aesKey() const { return m_aes_key; }
    size_t sessionCount();
    std::string sessionId(const std::string &remoteId);

    static constexpr uint64_t kTickMs = 500;
    static constexpr uint64_t kStunResolveMs = 120000;

protected:
    // Resolves the STUN host off the poller and stores the result; a test
    // replaces it.
    virtual void resolveStun(const std::string &host, uint16_t port);
    // Stores a resolution; a failed family (empty address) keeps its value.
    void storeStunAddress(const std::string &ipv4, uint16_t ipv4Port, const std::string &ipv6,
                          uint16_t ipv6Port);

private:
    struct P2PLogicSession {
        ~P2PLogicSession();
        bool initiator = false;
        bool answered = false;
        bool pending = true;
        bool punched = false;
        std::string remote_id;
        std::string session_id;
        P2PLogicController::Ptr controller;
        uint64_t start_time = 0;
        P2PLogicEvent event;
        toolkit::EventPoller::DelayTask::Ptr result_task;
        toolkit::EventPoller::DelayTask::Ptr expiry_task;
    };
    using SessionPtr = std::shared_ptr<P2PLogicSession>;

    void onTick();
    void holePunchPass();
    // sessionId empty: a fresh one.
    SessionPtr createSession(const std::string &remoteId, bool initiator, const std::string &sessionId);
    // What a new controller is set up from, copied under the lock.
    struct Snapshot {
        P2PLogicConfig config;
        P2PAccessSettings access;
        std::string stun4;
        uint16_t port4;
        std::string stun6;
        uint16_t port6;
    };
    Snapshot snapshot();
    P2PLogicController::Ptr makeController();
    // Becomes the spare controller unless there is one already.
    void keepSpare(P2PLogicController::Ptr controller);
    void removeSession(const std::string &remoteId);
    SessionPtr findSession(const std::string &remoteId);
    // The session of a message's sender when the message carries its id.
    SessionPtr sessionOf(const P2PSignalingInfo &info);
    void ipv6Step(const P2PHolePunchInfo &info);
    void ipv4Strategy(const P2PHolePunchInfo &info);
    void sendDataMessage(const std::string &type, const std::string &remoteId, unsigned ttl,
                         bool localMultiPort, bool remoteMultiPort);
    void sendDataResponse(const std::string &type, const SessionPtr &session);
    void setHolePunchInfo(const std::string &remoteId, P2PSignalingInfo &info);
    void resultEvent(const std::string &remoteId);
    void send(const P2PSignalingInfo &info);
    void post(std::function<void(P2PLogicImpl &)> fn);
    P2PLogicSignaling::Ptr signaling();
    // The signalling protocol carries session keys (the gateway only).
    bool protocolCarriesKey() const;
    // The key the controllers seal punch datagrams with.
    std::string punchKey() const;
    uint64_t now() const { return m_time->now(); }

    toolkit::EventPoller::Ptr m_poller;
    P2PLogicHooks m_hooks;
    P2PTimeSource::Ptr m_time;
    toolkit::EventPoller::DelayTask::Ptr m_update_task;
    P2PLogicConfig m_config;
    EventHandler m_handler;
    std::atomic<bool> m_access_known{false};
    P2PAccessSettings m_access_config;
    std::atomic<bool> m_network_changed{false};
    std::atomic<bool> m_tick_armed{false};
    P2PLogicSignaling::Ptr m_signaling;
    P2PLogicController::Ptr m_spare;
    std::string m_aes_key;
    uint64_t m_last_stun_resolve = 0;
    std::string m_stun_ipv4;
    uint16_t m_stun_ipv4_port = 0;
    std::string m_stun_ipv6;
    uint16_t m_stun_ipv6_port = 0;
    std::recursive_mutex m_mutex;
    std::unordered_map<std::string, SessionPtr> m_sessions;
};

} // namespace p2sp
