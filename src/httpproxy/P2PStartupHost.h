// What the agent's own P2P start-up (HttpProxyServiceP2P) needs of the agent
// it belongs to: the forward manager's P2P side, a look at the relay tunnel
// and the link-information task. The proxy service implements it; the
// start-up holds it weakly and goes on without it once it is gone.
//
// Threading: called from the start-up's clock and from the threads that
// drive the start-up; implementations lock what they read.
#pragma once

#include <memory>
#include <string>

#include "api/LinkInfo.h"
#include "api/P2PAccessConfig.h"
#include "link/ZVUDPConnection.h"

namespace ZVN {

class P2PStartupHost {
public:
    // The relay tunnel as the hole report shows it.
    struct TunnelState {
        bool present = false; // the agent has a relay-tunnel service
        bool up = false;      // its link is PG_LINK_UP
        int poleTime = 0;
        int ipVersion = 4;
    };

    virtual ~P2PStartupHost() = default;

    // "host:port" of the P2P link (link type 4); empty while unknown.
    virtual std::string p2pLinkHost() = 0;
    // The P2P connect failures the forward manager counted.
    virtual int p2pFailCount() = 0;
    // Hands a punched link's QUIC connection to the forward manager; false
    // when it is refused.
    virtual bool setQuicConnect(std::weak_ptr<ZVUDPConnection> con) = 0;
    // The figures of the P2P link's connection.
    virtual ZVConnectionStats conStatus() = 0;
    virtual TunnelState tunnelState() = 0;
    // Starts the relay tunnel of a link information.
    virtual void startPGP2PServer(const LinkInfo &info) = 0;
    // Cancels "cloud_p2p_config_loop_task" / starts it again.
    virtual void cancelCloudConfig() = 0;
    virtual void restartCloudConfig() = 0;
    // The access configuration for the rest of the agent.
    virtual void setAccessConfig(const P2PAccessConfig &config) = 0;
};

} // namespace ZVN
