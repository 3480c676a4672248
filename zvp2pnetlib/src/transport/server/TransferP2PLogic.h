// What the transfer service needs of the P2P layer of side "nas": a manager
// made on the service's poller that creates one P2P logic for the service's
// configuration, and the logic's report channel to the gateway. The P2P
// logic manager implements these; tests give a stand-in.
//
// Threading rule: every call comes from the service's poller.
#pragma once

#include <functional>
#include <memory>

#include "api/ReportData.h"
#include "Poller/EventPoller.h"
#include "p2p/P2PRecords.h"

namespace ZVN {

class TransferP2PLogic {
public:
    virtual ~TransferP2PLogic() = default;
    // One finished link's report; dropped while the logic's signalling is
    // not connected through the gateway.
    virtual void report(const ReportData &data) = 0;
};

class TransferP2PLogicManager {
public:
    using EventCB = std::function<void(const p2sp::P2PLogicEvent &event)>;
    virtual ~TransferP2PLogicManager() = default;
    virtual void init() = 0;
    // Empty when no logic can be made for the configuration.
    virtual std::shared_ptr<TransferP2PLogic> create(const p2sp::P2PLogicConfig &config, EventCB onEvent) = 0;
    virtual void destroy() = 0;
};

// Makes the manager on the poller given (the service's).
using TransferP2PLogicManagerMaker = std::function<std::shared_ptr<TransferP2PLogicManager>(
    const std::shared_ptr<toolkit::EventPoller> &poller)>;

} // namespace ZVN
