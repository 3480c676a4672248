// The signalling client as the P2P logic drives it. The logic reaches it
// only through this interface, so a test can put a recorded one in its
// place; clientFactory() wraps the real P2PSignalingClient.
#pragma once

#include <functional>
#include <memory>

#include "Poller/EventPoller.h"
#include "p2p/P2PRecords.h"
#include "p2p/signaling/P2PGatewayTransport.h"
#include "p2p/signaling/P2PSignalingClient.h"

namespace p2sp {

class P2PLogicSignaling {
public:
    using Ptr = std::shared_ptr<P2PLogicSignaling>;
    using Factory = std::function<Ptr(const toolkit::EventPoller::Ptr &poller)>;

    virtual ~P2PLogicSignaling() = default;
    virtual bool init(const P2PLogicConfig &config, bool accessConfigKnown,
                      std::weak_ptr<P2PSignalingNotify> notify) = 0;
    virtual bool start() = 0;
    virtual void sendSignaling(const P2PSignalingInfo &info) = 0;
    virtual void report(const ReportData &data) = 0;
    virtual bool isConnected() = 0;
    virtual P2PGatewayTransport::Ptr gatewayTransport() = 0;
    virtual void destroy() = 0;

    // P2PSignalingClient on the poller, with the given protocol-0 transport
    // factory (none: no gateway transport).
    static Factory clientFactory(P2PGatewayTransport::Factory gatewayFactory);
};

} // namespace p2sp
