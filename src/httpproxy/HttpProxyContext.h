// The per-agent state that the forward manager and the forwarding clients
// read, and the calls they make back into the agent's proxy service.
//
// Reached through weak references only. The text fields are written on the
// session pollers and read elsewhere: use the accessors, which lock.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "api/LinkInfo.h"
#include "api/P2PAccessConfig.h"
#include "interface/AgentConfig.h"
#include "interface/ZVLinkType.h"
#include "linkdecision/LinkDecisionHost.h"
#include "linkdecision/LinkDecisionParam.h"

namespace ZVN {

// Why the P2P link's connection was given up: 2 the NAS refused the key
// (the P2P configuration is fetched again), 3 lost or failed otherwise.
enum P2P_STATUS_CODE : int { P2P_STATUS_KEY_REFUSED = 2, P2P_STATUS_LOST = 3 };

// The link decision's host is the context: its port and P2P settings
// below, its congestion and relay-node calls (LinkDecisionHost).
struct HttpProxyContext : LinkDecisionHost {
    // A link's start-up has finished (the relay link's NAS information came).
    virtual void linkInitCompleted(ZVLINKTYPE type) = 0;
    // The P2P link's QUIC connection was lost or refused.
    virtual void p2pConStatusChange(bool /*connected*/, P2P_STATUS_CODE /*code*/) {}

    AgentConfig getAgentConfig() const {
        std::lock_guard<std::mutex> lock(context_mutex);
        return agent_config;
    }
    int getProxyPort() const override { return agent_port.load(); }
    int getP2PLinkStrategy() const override {
        std::lock_guard<std::mutex> lock(context_mutex);
        return access_config.p2p_sdk_config.p2p_link_strategy;
    }
    int getP2PStartType() const override {
        std::lock_guard<std::mutex> lock(context_mutex);
        return link_info.zvP2pConfig.startType;
    }
    P2PAccessConfig getAccessConfig() const {
        std::lock_guard<std::mutex> lock(context_mutex);
        return access_config;
    }
    // The P2P authentication key of the last link information (Base64).
    std::string getAuthKey() const {
        std::lock_guard<std::mutex> lock(context_mutex);
        return link_info.authKey;
    }
    LinkDecisionParam getLinkParam() const {
        std::lock_guard<std::mutex> lock(context_mutex);
        return link_param;
    }
    void setLinkTarget(const std::string *host, bool https) {
        std::lock_guard<std::mutex> lock(context_mutex);
        if (host) {
            link_host = *host;
        }
        link_https = https;
    }
    std::string getLinkHost() const {
        std::lock_guard<std::mutex> lock(context_mutex);
        return link_host;
    }
    bool getLinkHttps() const {
        std::lock_guard<std::mutex> lock(context_mutex);
        return link_https;
    }

    mutable std::mutex context_mutex; // the fields below but the two counters
    AgentConfig agent_config;
    LinkDecisionParam link_param;
    P2PAccessConfig access_config;
    LinkInfo link_info;
    std::string p2p_local_id; // "ZV-" and a UUID, set by init
    std::string link_host;
    bool link_https = false;
    std::atomic<int> agent_port{0};
    std::atomic<int> agent_index{0};
};

} // namespace ZVN
