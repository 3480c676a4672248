// Carries the signalling messages of one P2P logic to the peer and back.
//
// The transport follows the logic's signalling protocol: 2 is a plain
// WebSocket to a signalling server, where the client registers its id after
// every connection; 0 is the maker's gateway, through the transport that the
// gateway factory makes (none without a factory); any other value gives no
// transport. The connection
// is kept up with a back-off of 2, 4, 8 and 16 s plus up to 4 s of jitter,
// then 30 s; one reconnect is pending at a time, and a success starts the
// count afresh.
//
// Threading: everything runs on the poller given at construction (the
// logic's): the transport's callbacks, the reconnect task and every call of
// the owner. Callbacks and tasks hold weak references.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "Poller/EventPoller.h"
#include "p2p/P2PRecords.h"
#include "p2p/P2PTimeSource.h"
#include "p2p/signaling/P2PGatewayTransport.h"
#include "p2p/signaling/P2PTcpClient.h"

namespace p2sp {

class P2PSignalingNotify {
public:
    virtual ~P2PSignalingNotify() = default;
    virtual void onConnectPeer(const P2PSignalingInfo &info) = 0;
    virtual void onConnectPeerResponse(const P2PSignalingInfo &info) = 0;
    virtual void onSendDataToPeer(const P2PSignalingInfo &info) = 0;
    virtual void onSendDataToPeerResponse(const P2PSignalingInfo &info) = 0;
    virtual void onSendDataToMultiplePeer(const P2PSignalingInfo &info) = 0;
    virtual void onSendDataToMultiplePeerResponse(const P2PSignalingInfo &info) = 0;
    virtual void onGetNasConfig(const P2PSignalingInfo &info) = 0;
    virtual void onSignalingEvent(P2PEventType type, const std::string &text) = 0;
    // The gateway transport holds a fresh access configuration. Its record
    // is a type of the SDK above this library: the owner reads it from
    // P2PSignalingClient::gatewayTransport().
    virtual void onAccessConfig() {}
};

class P2PSignalingClient : public std::enable_shared_from_this<P2PSignalingClient> {
public:
    using Ptr = std::shared_ptr<P2PSignalingClient>;

    explicit P2PSignalingClient(const toolkit::EventPoller::Ptr &poller);
    virtual ~P2PSignalingClient();

    // Copies the three and makes the transport. Always true.
    bool init(const P2PLogicConfig &config, bool accessConfigKnown, std::weak_ptr<P2PSignalingNotify> notify);
    // Connects; false without a transport.
    bool start();
    void sendSignaling(const P2PSignalingInfo &info);
    // Through the gateway transport while connected; otherwise nothing.
    void report(const ReportData &data);
    bool isConnected() const { return m_connected; }
    // The protocol-0 transport, empty on other protocols; for the SDK's
    // reports and access configuration.
    P2PGatewayTransport::Ptr gatewayTransport() const { return m_gateway; }
    // Shuts the transport down without an error report and drops it.
    void destroy();

    // Makes the protocol-0 transport; set before init.
    void setGatewayTransportFactory(P2PGatewayTransport::Factory factory) {
        m_gateway_factory = std::move(factory);
    }

    // Replaces the poller's clock and timers (tests).
    void setTimeSource(P2PTimeSource::Ptr source) { m_time = std::move(source); }
    uint64_t attempts() const { return m_attempts; }

    // The wait before reconnect attempt n (1, 2, ...) with jitter j in
    // [0, 4000]: 2000, 4000, 8000, 16000 ms plus j, at most 30000; 30000 from
    // attempt 5 on.
    static uint64_t reconnectDelay(uint64_t attempt, uint64_t jitter);
    // Calls the notify's operation for the message's type; false (logged)
    // for an unknown type.
    static bool deliver(const P2PSignalingInfo &info, P2PSignalingNotify &notify);

private:
    void createTransport();
    void onConnect(const toolkit::SockException &ex);
    void onError(const toolkit::SockException &ex);
    void onRecv(const toolkit::Buffer::Ptr &buf);
    void dispatch(const Json::Value &data);
    // True when this call armed the reconnect (none was pending).
    bool reconnect();
    void sendText(const std::string &text);

    toolkit::EventPoller::Ptr m_poller;
    P2PLogicConfig m_config;
    std::weak_ptr<P2PSignalingNotify> m_notify;
    P2PTcpClient::Ptr m_transport;
    // The same object as m_transport on protocol 0.
    P2PGatewayTransport::Ptr m_gateway;
    P2PGatewayTransport::Factory m_gateway_factory;
    uint64_t m_attempts = 0;
    uint64_t m_connect_start = 0;
    bool m_access_known = false;
    // Read by the logic's owner from other threads (reports).
    std::atomic<bool> m_connected{false};
    bool m_reconnect_pending = false;
    P2PTimeSource::Ptr m_time;
    toolkit::EventPoller::DelayTask::Ptr m_reconnect_task;
};

} // namespace p2sp
