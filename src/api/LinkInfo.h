// The link information that the cloud hands out for one NAS: the relay
// tunnel's parameters, the P2P servers and the link-decision thresholds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct LinkInfo {
    struct ZvP2pConfig {
        std::string stunServerHost;
        int32_t stunServerPort = 0;
        std::string signalServerHost;
        int32_t signalServerPort = 0;
        std::string configServerHost;
        int32_t configServerPort = 0;
        std::string p2pId;
        std::string authKey;
        int32_t startType = 0;
    };

    std::string authKey;
    // 0 means no port.
    int32_t httpPort = 0;
    int32_t httpsPort = 0;
    std::string clientId;
    std::string svrAddr;
    std::string svrName;
    std::string relayAddr;
    int32_t congestionCloseTunnel = 0;
    int32_t maxRecordCount = 6;
    int32_t congestionCount = 4;
    int32_t bwSamplesTime = 10000;
    int32_t lowestBw = 1048576;
    double bufUsePercent = 80.0;
    int32_t disableTime = 1800000;
    int32_t fileMinSize = 0;
    std::vector<std::string> pathWhitelist;
    ZvP2pConfig zvP2pConfig;
};
