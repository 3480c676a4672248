// The agent JSON given to sdk_start_agent, parsed, and the address tests that
// decide an agent's first kind of link.
#pragma once

#include <string>

namespace ZVN {

struct AgentConfig {
    std::string address;  // the "address" text, unchanged
    int linkType = 0;     // 1 local network (a literal IP address), else 2 relay
    std::string zvlinkId; // the relay link id: address when linkType is 2
    std::string vlanHost; // host part of address, brackets removed (linkType 1)
    int vlanPort = 0;     // port part of address, -1 without one (linkType 1)
    bool zvlinkAgent = false;
    bool localAgent = false;
    bool ddnsAgent = false;
    bool p2pAgent = false;
    bool pgP2pAgent = false;
    bool p2pdirect = false;
    std::string p2pdirectIp;
    int p2pdirectPort = 0;
    std::string nasToken;
    std::string nasPublicRsa;

    // True when json gave a usable configuration. Fields are filled as far as
    // parsing got, also on failure. Failures of the text itself (not JSON, not
    // an object, a switch that is no truth value) are logged; missing
    // required values are left to the caller to report.
    static bool configParse(const std::string &json, AgentConfig &config);
};

// Splits text into host and port (-1 without one) and tells whether the host
// is a literal IP address. "host:port" splits at the first ":"; an IPv6
// literal is written bare, "[literal]" or "[literal]:port". A port that is no
// number in 1..65535 is logged and makes the result false.
bool extractVlan(const std::string &text, std::string &host, int &port);

// Four dotted decimal parts of one to three digits, each at most 255.
bool isValidIPv4(const std::string &text);
// An IPv6 literal in any notation the system's address parser accepts.
bool isValidIPv6(const std::string &text);
// One or more ASCII letters or digits and nothing else.
bool isValidZvlink(const std::string &text);

} // namespace ZVN
