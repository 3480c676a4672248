// The interface through which the service manager drives one agent.
#pragma once

#include <string>

#include "interface/AgentConfig.h"

namespace ZVN {

class HttpProxyService {
public:
    virtual ~HttpProxyService() = default;
    // Takes the agent's id; 0.
    virtual int init() = 0;
    // Starts serving; the agent id, or -1.
    virtual int startAgent(const AgentConfig &config) = 0;
    // Accepts the text and does nothing with it; 0.
    virtual int startAgentP2P(const std::string &json) = 0;
    // Closes the listeners and stops the links; 0.
    virtual int stopAgent() = 0;
    virtual int getAgentPort() = 0;
    virtual int getPgAgentPort() = 0;
    virtual int getLinkType() = 0;
};

} // namespace ZVN
