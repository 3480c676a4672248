// The NAS network information that the cloud hands out: the relay domain,
// DDNS names, LAN addresses and ports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct NodeNetInfo {
    struct SmartDNS {
        std::vector<std::string> lan;
        std::string host;
    };

    SmartDNS smartdns;
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6;
    int32_t httpPort = 0;
    int32_t httpsPort = 0;
    std::vector<std::string> ddns;
};

struct NodeInfo {
    std::string alias;
    NodeNetInfo netInfo;
    std::string relayDomain;
};
