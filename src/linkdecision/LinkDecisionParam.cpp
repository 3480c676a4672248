/*
 * Takes the link decision's thresholds from a received link information and prints them as one log
 * line. Values are copied unchecked, so a caller can't rely on their ranges here;
 * LinkDecision::updateParam is where unusable ones are refused.
 */
#include "linkdecision/LinkDecisionParam.h"

#include <iomanip>
#include <sstream>

std::string LinkDecisionParam::toString() const {
    std::ostringstream out;
    out << "LinkDecisionParam {"
        << " congestion_close_tunnel=" << congestion_close_tunnel << " max_record_count=" << max_record_count
        << " congestion_count=" << congestion_count << ", bw_samples_time=" << bw_samples_time << "ms"
        << ", lowest_bw=" << lowest_bw << "bps"
        << ", buffer_usage_percentage=" << std::fixed << std::setprecision(2) << buffer_usage_percentage
        << "%"
        << ", disable_tm=" << disable_tm << "ms"
        << ", file_min_size=" << file_min_size << ", path_white_list=[";
    // The separator goes before each entry but the first: two paths print as [a, b], an empty list
    // as [].
    for (size_t i = 0; i < path_white_list.size(); ++i) {
        out << (i ? ", " : "") << path_white_list[i];
    }
    out << "] }";
    return out.str();
}

// Replaces the whole set, white list included, so no earlier value survives.
bool LinkDecisionParam::updataParam(const LinkInfo &info) {
    congestion_close_tunnel = info.congestionCloseTunnel;
    max_record_count = info.maxRecordCount;
    congestion_count = info.congestionCount;
    bw_samples_time = info.bwSamplesTime;
    lowest_bw = info.lowestBw;
    buffer_usage_percentage = info.bufUsePercent;
    disable_tm = info.disableTime;
    path_white_list = info.pathWhitelist;
    file_min_size = static_cast<uint32_t>(info.fileMinSize);
    return true;
}
