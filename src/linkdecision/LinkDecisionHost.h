// What the link decision reads of its agent and tells it: the proxy's port,
// the P2P settings that gate the P2P link and the relay tunnel, and the
// congestion it finds. The agent's proxy context implements it; the decision
// holds it by a weak reference only.
#pragma once

#include <string>

namespace ZVN {

struct LinkDecisionHost {
    virtual ~LinkDecisionHost() = default;

    // The agent's loopback proxy port, which every link but the tunnel reports.
    virtual int getProxyPort() const = 0;
    // 1: the P2P link may be chosen.
    virtual int getP2PLinkStrategy() const = 0;
    // 0: the relay tunnel is the P2P start type, so its congestion is reported.
    virtual int getP2PStartType() const = 0;
    // How often the relay node moved.
    virtual int getZvlinkNodeChangeCnt() = 0;
    // The relay host ("alias.relay-domain"), where congestion reports go;
    // empty while unknown.
    virtual std::string getRelayHost() { return {}; }

    // The P2P link was found congested.
    virtual void p2pTransportCongestion(bool /*congested*/) {}
    // The relay tunnel was found congested.
    virtual void pgTransportCongestion(int /*sendBw*/, int /*recvBw*/, int /*localSendBufUse*/,
                                       int /*peerSendBufUse*/) {}
};

} // namespace ZVN
