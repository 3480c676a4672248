// The gateway's P2P access configuration: start and retry timings, heartbeat
// limits, stream-priority lists and the STUN, NAT-detection, hole-punching
// and port-scan parameters. Plain copyable records; each field is named
// after the reply key that fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interface/Config.h"
#include "p2p/controller/P2PAccessSettings.h"

struct P2PSDKConfig {
    int32_t p2p_start_interval = 30000;
    int32_t p2p_start = 0;
    int32_t pg_p2p_start = 0;
    int32_t p2p_hole_check_interval = 30000;
    int32_t p2p_heart_interval = 1500;
    int32_t p2p_link_strategy = 0;
    int32_t check_heart_timeout = 5000;
    int32_t p2p_heart_fail_max = 3;
    int32_t data_report_mute = 0;
    // No reply key sets it.
    int32_t pg_p2p_start_delay = 25000;
    std::vector<std::string> high_level;
    std::vector<std::string> normal_level;
    std::vector<std::string> low_level;
    std::vector<std::string> lowest_level;
};

// The P2P layer's settings (STUN, NAT detection, hole punching, port scans)
// with the fields only the agent reads.
struct P2PAccessConfig : p2sp::P2PAccessSettings {
    // The operator's STUN server: the deployment setting.
    P2PAccessConfig() { p2p_stun_url = p2sp::Config::Instance().defaultStunHost(); }

    P2PSDKConfig p2p_sdk_config;
    int32_t p2p_port_scan_local_start = 0;
    int32_t p2p_port_scan_local_step = 1;
};
