// What the P2P logic and the parts below it read of the gateway's P2P access
// configuration: the server time, the STUN server, the session expiry, and
// the NAT-detection, hole-punching and port-scan parameters. The SDK's own
// access record lives above this library; from() copies the fields of any
// record with the same field names, so a caller passes that record straight in.
#pragma once

#include <cstdint>
#include <string>

namespace p2sp {

struct P2PLogicAccessConfig {
    uint64_t server_time = 0;
    std::string p2p_stun_url;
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

    // Copies between this record and another with the same field names
    // (either direction).
    template <typename From, typename To> static void copyFields(const From &f, To &t) {
        t.server_time = f.server_time;
        t.p2p_stun_url = f.p2p_stun_url;
        t.p2p_stun_port = f.p2p_stun_port;
        t.p2p_session_expiry_time = f.p2p_session_expiry_time;
        t.p2p_nat_detect_total_interval = f.p2p_nat_detect_total_interval;
        t.p2p_nat_detect_total_timeout = f.p2p_nat_detect_total_timeout;
        t.p2p_nat_keepalive_interval = f.p2p_nat_keepalive_interval;
        t.p2p_nat_keepalive_timeout = f.p2p_nat_keepalive_timeout;
        t.p2p_nat_detect_retry_interval = f.p2p_nat_detect_retry_interval;
        t.p2p_nat_detect_retry_count = f.p2p_nat_detect_retry_count;
        t.p2p_hole_punch_total_interval = f.p2p_hole_punch_total_interval;
        t.p2p_hole_punch_total_timeout = f.p2p_hole_punch_total_timeout;
        t.p2p_hole_punch_retry_interval = f.p2p_hole_punch_retry_interval;
        t.p2p_hole_punch_retry_count = f.p2p_hole_punch_retry_count;
        t.p2p_hole_punch_low_ttl = f.p2p_hole_punch_low_ttl;
        t.p2p_hole_punch_high_ttl = f.p2p_hole_punch_high_ttl;
        t.p2p_port_scan_remote_start = f.p2p_port_scan_remote_start;
        t.p2p_port_scan_remote_start_step = f.p2p_port_scan_remote_start_step;
        t.p2p_port_scan_remote_step = f.p2p_port_scan_remote_step;
        t.p2p_port_scan_remote_count = f.p2p_port_scan_remote_count;
        t.p2p_port_scan_remote_interval = f.p2p_port_scan_remote_interval;
        t.p2p_port_scan_local_start = f.p2p_port_scan_local_start;
        t.p2p_port_scan_local_num = f.p2p_port_scan_local_num;
        t.p2p_port_scan_local_step = f.p2p_port_scan_local_step;
        t.p2p_port_scan_local_interval = f.p2p_port_scan_local_interval;
    }
    template <typename AccessConfig> static P2PLogicAccessConfig from(const AccessConfig &config) {
        P2PLogicAccessConfig out;
        copyFields(config, out);
        return out;
    }
};

} // namespace p2sp
