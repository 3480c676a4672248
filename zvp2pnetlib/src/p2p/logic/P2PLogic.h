// The P2P service of one local id as its owner sees it: start and drop
// connection attempts to a peer, move to other bind addresses, take the QUIC
// link of a punched peer, and send a data-centre report over the signalling
// transport. Every operation may be called from any thread.
#pragma once

#include <memory>
#include <string>

#include "api/ReportData.h"
#include "link/ZVUDPConnection.h"

namespace p2sp {

class P2PLogic {
public:
    using Ptr = std::shared_ptr<P2PLogic>;

    virtual ~P2PLogic() = default;
    // Starts a new attempt to reach remoteId (the previous one is dropped).
    // False, with nothing started, when remoteId is the own id.
    virtual bool connect(const std::string &remoteId) = 0;
    virtual void disconnect(const std::string &remoteId) = 0;
    // An empty IPv4 address ignores the call; an empty IPv6 address keeps
    // the current one. The logic restarts on its next tick.
    virtual void setNetworkAddress(const std::string &ipv4, const std::string &ipv6) = 0;
    // The QUIC link of the attempt on remoteId; empty while there is none.
    virtual std::shared_ptr<ZVN::ZVUDPConnection> getConnection(const std::string &remoteId) = 0;
    // A data-centre report through the gateway signalling; false while the
    // signalling is down (a transport other than the gateway sends nothing).
    virtual bool report(const ReportData &data) = 0;
};

} // namespace p2sp
