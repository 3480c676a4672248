// One data-centre report: common information about the SDK and a list of
// named events with JSON data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

struct ReportData {
    // "unkonwn" is what the gateway receives for a field left unset.
    std::string deviceType = "unkonwn";
    std::string platform = "unkonwn";
    std::string sdkVersion = "V2.2.0";
    std::string osVersion = "0";
    // Seconds since 1970; not sent (the reporter sends its own "date").
    int32_t reportTime = 0;
    int32_t networkType = 0;
    int32_t build = 22;
    // (event type, data) in order.
    std::vector<std::pair<std::string, Json::Value>> events;
};
