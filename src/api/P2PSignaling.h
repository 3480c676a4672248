// The gateway transport of the signalling client (protocol 0): signalling
// goes through the maker's P2P gateway instead of a signalling server.
//
// The "app" side opens no WebSocket: it counts as connected once the access
// request succeeded, each message is one forward request, and the forward
// answer is the incoming message. The "nas" side logs in over a WebSocket
// and exchanges sealed binary frames; it answers a message under the id of
// the message it answers.
//
// Threading: the gateway clients answer on their requesters' pollers; every
// answer is posted to this object's poller, where the WebSocket events and
// the signalling client run too. Deferred calls hold weak references.
// Always made through makeFactory (the WebSocket template around it).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "api/ApiAccessConfig.h"
#include "api/ApiAccessGateway.h"
#include "api/ApiGatewayCenter.h"
#include "api/P2PAccessConfig.h"
#include "api/ReportData.h"
#include "p2p/logic/P2PLogicImpl.h"
#include "p2p/signaling/P2PGatewayTransport.h"

namespace p2sp {

class P2PSignaling : public P2PGatewayTransport {
public:
    using Ptr = std::shared_ptr<P2PSignaling>;

    explicit P2PSignaling(const toolkit::EventPoller::Ptr &poller);
    ~P2PSignaling() override = default;

    bool init(const P2PLogicConfig &config, bool accessKnown) override;
    void start() override;
    void buildHeader(const P2PSignalingInfo &info, Json::Value &envelope, Json::Value &data,
                     std::string &msgId) override;
    bool onSend(const std::string &message, const std::string &msgId) override;
    void report(const ReportData &data) override;
    bool getAccessConfig(P2PAccessConfig &config);

    // The factory for P2PSignalingClient::setGatewayTransportFactory.
    static P2PGatewayTransport::Factory makeFactory();
    // What a P2P logic on the gateway needs: signalling clients with this
    // transport, and the access configuration read from it (with the
    // built-in STUN host as the detector's fallback).
    static P2PLogicHooks logicHooks();

    // Tests: the time the reporter is held (5000 ms), the centre in use.
    void setReportHoldMs(uint64_t ms) { m_report_hold_ms = ms; }
    std::shared_ptr<ApiGatewayCenter> center() const { return m_center; }

protected:
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void onConnect(const toolkit::SockException &ex) override;

    // The WebSocket template's own setters, reached from here.
    virtual void setUpgradeHeader(const std::string &name, const std::string &value) = 0;
    virtual void connectWebSocket(const std::string &url) = 0;

private:
    void onGatewayCenter(const toolkit::SockException &ex, const Parser &response, const std::string &body);
    void onAccessConfig(const toolkit::SockException &ex, const Parser &response, const std::string &body);
    void receive(std::string text, const std::string &sentId);
    // Runs fn on this object's poller while it lives.
    void post(std::function<void(P2PSignaling &)> fn);

    P2PLogicConfig m_config;
    bool m_access_known = false;
    std::shared_ptr<ApiGatewayCenter> m_center;
    std::shared_ptr<ApiAccessConfig> m_access_config;
    std::shared_ptr<ApiAccessGateway> m_forwarder;
    // Side 0: the id of the last message sent. Side 1: the last id
    // received, and the id of the last message from each sender and session.
    std::string m_msg_id;
    std::unordered_map<std::string, std::string> m_peer_msg_ids;
    uint64_t m_report_hold_ms = 5000;
};

} // namespace p2sp
