// The gateway's P2P access configuration: start and retry timings, heartbeat
// limits, stream-priority lists and the STUN, NAT-detection, hole-punching
// and port-scan parameters. Plain copyable records; each field is named
// after the reply key that fills it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "interface/Config.h"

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

struct P2PAccessConfig {
    uint64_t server_time = 0;
    P2PSDKConfig p2p_sdk_config;
    // The operator's STUN server: the deployment setting.
    std::string p2p_stun_url = p2sp::Config::Instance().defaultStunHost();
    int32_t p2p_stun_port = 3478;
    int32_t p2p_session_expiry_time = 60000;
    int32_t p2p_nat_detect_total_interval = 15000;
    int32_t p2p_nat_detect_total_timeout = 4000;
    int32_t p2p_nat_keepalive_interval = 5000;
    int32_t p2p_nat_keepalive_timeout = 20000;
    int32_t p2p_nat_detect_retry_interval = 100;
    int32_t p2p_nat_detect_retry_count = 5;
    int32_t p2p_hole_punch_total_interval = 12000;
    int32_t p2p_hole_punch_total_timeout = 8000;
    int32_t p2p_hole_punch_retry_interval = 100;
    int32_t p2p_hole_punch_retry_count = 5;
    int32_t p2p_hole_punch_low_ttl = 4;
    int32_t p2p_hole_punch_high_ttl = 64;
    int32_t p2p_port_scan_remote_start = 2000;
    int32_t p2p_port_scan_remote_start_step = 10;
    int32_t p2p_port_scan_remote_step = 380;
    int32_t p2p_port_scan_remote_count = 20;
    int32_t p2p_port_scan_remote_interval = 300;
    int32_t p2p_port_scan_local_start = 0;
    int32_t p2p_port_scan_local_num = 380;
    int32_t p2p_port_scan_local_step = 1;
    int32_t p2p_port_scan_local_interval = 3000;
};
