// The records of the gateway's common requests: the NAS's SDK information
// and the figures of the congestion and hole-punch reports.
#pragma once

#include <cstdint>
#include <string>

namespace ZVN {

struct SDKInfo {
    bool enableP2p = false;   // "enable_p2p"
    bool enableXquic = false; // "enable_xquic"
    std::string sdkVersion;   // "sdk_version"
};

// Reported as one "zv_agent_link_change" event.
struct P2PCongestionData {
    std::string id;          // "zv_agent_id"
    std::string pid;         // "zv_agent_pid"
    int32_t ptype = 0;       // "zv_agent_ptype"
    int32_t linkEtype = 0;   // "zv_agent_link_etype"
    std::string linkReason;  // "zv_agent_link_reason"
    int32_t appSendRate = 0; // "zv_agent_link_app_send_rate"
    int32_t nasSendRate = 0; // "zv_agent_link_nas_send_rate"
    int32_t rtt = 0;         // "zv_agent_link_rtt"
    int32_t sendBw = 0;      // "zv_agent_link_send_bw"
    int32_t recvBw = 0;      // "zv_agent_link_recv_bw"
};

// Reported as one "zv_agent_p_hole" event per row.
struct P2PHolePunchingData {
    std::string id;             // "zv_agent_id"
    std::string pid;            // "zv_agent_pid"
    int32_t ptype = 0;          // "zv_agent_ptype"
    int32_t nat = 0;            // "zv_agent_nat"
    int32_t rnat = 0;           // "zv_agent_rnat"
    int32_t flag = 0;           // "zv_agent_flag"
    int32_t holeTime = 0;       // "zv_agent_hole_time"
    int32_t ipVersion = 0;      // "zv_agent_ip_version"
    int32_t event = 0;          // "zv_agent_event"
    std::string errcode;        // "zv_agent_errcode"
    std::string stunStatus;     // "zv_agent_stun_status"
    std::string signalStatus;   // "zv_agent_signal_status"
    std::string nasStatus;      // "zv_agent_nas_status"
    std::string ipv4Nat;        // "zv_agent_ipv4_nat"
    std::string ipv4HoleResult; // "zv_agent_ipv4_hole_result"
    std::string ipv6Nat;        // "zv_agent_ipv6_nat"
    std::string ipv6HoleResult; // "zv_agent_ipv6_hole_result"
    std::string ipPair;         // "zv_agent_ip_pair"
};

} // namespace ZVN
