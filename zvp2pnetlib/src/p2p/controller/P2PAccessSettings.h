// The part of the gateway's P2P access configuration that the P2P layer
// reads: STUN server, NAT-detection, hole-punching and port-scan timings.
// The cloud layer's record (P2PAccessConfig) derives from it and adds what only
// the agent reads; from() copies these fields out of any record with the same
// field names. Defaults are those of the access configuration.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/P2PNatTraversal.h"

namespace p2sp {

struct P2PAccessSettings {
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
    int32_t p2p_port_scan_local_num = 380;
    int32_t p2p_port_scan_local_interval = 3000;
    // The built-in STUN host (the "defaultStunHost" setting), for the
    // detector's fallback.
    std::string stun_fallback_host;

    template <typename AccessConfig>
    static P2PAccessSettings from(const AccessConfig &c, const std::string &fallbackHost = std::string()) {
        P2PAccessSettings s;
        s.server_time = c.server_time;
        s.p2p_stun_url = c.p2p_stun_url;
        s.p2p_stun_port = c.p2p_stun_port;
        s.p2p_session_expiry_time = c.p2p_session_expiry_time;
        s.p2p_nat_detect_total_interval = c.p2p_nat_detect_total_interval;
        s.p2p_nat_detect_total_timeout = c.p2p_nat_detect_total_timeout;
        s.p2p_nat_keepalive_interval = c.p2p_nat_keepalive_interval;
        s.p2p_nat_keepalive_timeout = c.p2p_nat_keepalive_timeout;
        s.p2p_nat_detect_retry_interval = c.p2p_nat_detect_retry_interval;
        s.p2p_nat_detect_retry_count = c.p2p_nat_detect_retry_count;
        s.p2p_hole_punch_total_interval = c.p2p_hole_punch_total_interval;
        s.p2p_hole_punch_total_timeout = c.p2p_hole_punch_total_timeout;
        s.p2p_hole_punch_retry_interval = c.p2p_hole_punch_retry_interval;
        s.p2p_hole_punch_retry_count = c.p2p_hole_punch_retry_count;
        s.p2p_hole_punch_low_ttl = c.p2p_hole_punch_low_ttl;
        s.p2p_hole_punch_high_ttl = c.p2p_hole_punch_high_ttl;
        s.p2p_port_scan_remote_start = c.p2p_port_scan_remote_start;
        s.p2p_port_scan_remote_start_step = c.p2p_port_scan_remote_start_step;
        s.p2p_port_scan_remote_step = c.p2p_port_scan_remote_step;
        s.p2p_port_scan_remote_count = c.p2p_port_scan_remote_count;
        s.p2p_port_scan_remote_interval = c.p2p_port_scan_remote_interval;
        s.p2p_port_scan_local_num = c.p2p_port_scan_local_num;
        s.p2p_port_scan_local_interval = c.p2p_port_scan_local_interval;
        s.stun_fallback_host = fallbackHost;
        return s;
    }

    // What the NAT detector reads (the same field names).
    P2PStunSettings stunSettings() const { return P2PStunSettings::from(*this, stun_fallback_host); }
};

} // namespace p2sp
