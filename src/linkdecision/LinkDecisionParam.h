// The link-decision thresholds, with the defaults an agent starts with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/LinkInfo.h"

struct LinkDecisionParam {
    int congestion_close_tunnel = 0;
    int max_record_count = 6;
    int congestion_count = 4;
    int bw_samples_time = 10000; // ms
    int lowest_bw = 1048576;     // bytes per second
    double buffer_usage_percentage = 80.0;
    int64_t disable_tm = 1800000; // ms
    uint32_t file_min_size = 2097152;
    // URL path fragments whose large transfers count for the link statistics.
    std::vector<std::string> path_white_list;

    // One line with every field, for the logs.
    std::string toString() const;
    // The thresholds of a link information; true.
    bool updataParam(const LinkInfo &info);
};
