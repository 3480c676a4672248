// The controller as the P2P logic drives it: one per session, plus a spare
// that runs NAT detection ahead of the next session. The logic reaches its
// controllers only through this interface, so a test can put recorded ones
// in their place; P2PLogicImpl's default factory wraps the real controller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Network/Session.h"
#include "Poller/EventPoller.h"
#include "p2p/P2PRecords.h"
#include "p2p/controller/P2PAccessSettings.h"
#include "p2p/controller/P2PController.h"

namespace p2sp {

class P2PLogicController {
public:
    using Ptr = std::shared_ptr<P2PLogicController>;
    // Makes one controller on the logic's poller.
    using Factory = std::function<Ptr(const toolkit::EventPoller::Ptr &poller)>;

    virtual ~P2PLogicController() = default;

    virtual void setAESKey(const std::string &key) = 0;
    virtual void setNetworkAddress(const std::string &ipv4, const std::string &ipv6) = 0;
    virtual void setAccessConfig(const P2PAccessSettings &config) = 0;
    virtual bool init(const P2PLogicConfig &config, std::weak_ptr<P2PControllerNotify> notify) = 0;
    virtual bool reInit() = 0;
    virtual void destroy() = 0;
    virtual void setStunAddress(const std::string &ipv4Host, uint16_t ipv4Port, const std::string &ipv6Host,
                                uint16_t ipv6Port) = 0;
    virtual bool startNatTraversal() = 0;
    virtual bool isNatTraversalCompleted() = 0;
    virtual void update() = 0;

    virtual bool startHolePunching(const std::string &remoteId, const std::string &sessionId) = 0;
    virtual bool onHolePunching(const std::string &remoteId, const std::string &sessionId,
                                const P2PSignalingInfo &info) = 0;
    virtual bool onRemoteHolePunchInfo(const std::string &remoteId, const P2PNatInfo &ipv4,
                                       const P2PNatInfo &ipv6) = 0;
    virtual bool startDirectConnect(const std::string &remoteId, bool ipv6) = 0;
    virtual void sendHolePunchRequest(const std::string &remoteId, unsigned ttl, bool localMultiPort,
                                      bool remoteMultiPort) = 0;
    virtual void setRemoteHolePunchingFlag(const std::string &remoteId) = 0;
    virtual bool getRemoteHolePunchingFlag(const std::string &remoteId) = 0;
    virtual bool getLocalHolePunchInfo(const std::string &remoteId, P2PHolePunchInfo &ipv4,
                                       P2PHolePunchInfo &ipv6) = 0;
    virtual std::shared_ptr<toolkit::Session> getSession(const std::string &remoteId) = 0;
    virtual void getStatus(P2PControllerStatus &status) = 0;

    // Wraps P2PController.
    static Factory controllerFactory();
};

} // namespace p2sp
