// The value records that the P2P parts hand to each other and to their
// owner: NAT detection results, hole-punch parameters, signalling messages in
// memory, the controller's status texts, the start values of one P2P logic
// and the outcome of one connection attempt. Plain copyable structures.
#pragma once

#include <cstdint>
#include <string>

namespace p2sp {

// NAT types as the detector, the signalling messages and the connection
// strategy number them. 2 or more counts as detected.
enum P2PNatType : int32_t {
    NAT_DNS_ERROR = 0,
    NAT_UDP_BLOCKING = 1,
    NAT_NONE = 2,
    NAT_FULL_CONE = 3,
    NAT_RESTRICTED_CONE = 4,
    NAT_PORT_RESTRICTED_CONE = 5,
    NAT_SYMMETRIC = 6,
};

// The side of a P2P link.
enum P2PClientType : int32_t {
    P2P_CLIENT_APP = 0, // asks for connections, QUIC client
    P2P_CLIENT_NAS = 1, // answers, accepts QUIC connections
};

// Signalling events of P2PSignalingNotify::onSignalingEvent.
enum P2PEventType : int32_t {
    P2P_EVENT_SIGNALING_ERROR = 4, // connection or request failure
    P2P_EVENT_REFUSED = 5,         // the gateway refused a message with code 2050
};

// The NAT detection result of one address family.
struct P2PNatInfo {
    int32_t nat_type = NAT_UDP_BLOCKING;
    std::string map_ip1;
    uint16_t map_port1 = 0;
    std::string map_ip2;
    uint16_t map_port2 = 0;
    std::string local_ip;
    uint16_t local_port = 0;
    std::string lan_local_ip;
    uint16_t lan_local_port = 0;
};

// The two ends of one hole-punch attempt of one family.
struct P2PHolePunchInfo {
    std::string local_id;
    P2PNatInfo local_nat;
    std::string remote_id;
    P2PNatInfo remote_nat;
};

// Per-message punching parameters ("ipv4_config" / "ipv6_config").
struct P2PHolePunchConfig {
    std::string p2p_signaling; // the message type that carried it
    uint16_t ttl = 0;
    bool enable_random_port = false;
    bool enable_local_multiport = false;
    bool enable_remote_multiport = false;
};

// One signalling message in memory. On receipt the ids are swapped: local id
// from "remote_id", remote id from "local_id".
struct P2PSignalingInfo {
    std::string type;
    std::string local_id;
    std::string remote_id;
    std::string session_id;
    std::string aes_key; // raw bytes; Base64 on the wire
    std::string proxy_ip;
    uint16_t proxy_port = 0;
    bool enable_ipv4 = false;
    bool enable_ipv6 = false;
    P2PNatInfo ipv4_nat;
    P2PNatInfo ipv6_nat;
    P2PHolePunchConfig ipv4_config;
    P2PHolePunchConfig ipv6_config;
    std::string sdk_version;
    int32_t build = 0;
    bool enable_p2p = true;
    bool enable_xquic = false;
};

// The controller's status texts, "0" until it fills them.
struct P2PControllerStatus {
    std::string stun_status = "0";
    std::string ip_pair = "0";
    std::string ipv4_nat = "0";
    std::string ipv4_hole_result = "0";
    std::string ipv6_nat = "0";
    std::string ipv6_hole_result = "0";
};

// Signalling transports of P2PLogicConfig::signaling_protocol.
enum P2PSignalingProtocol : int32_t {
    P2P_SIGNALING_GATEWAY = 0,
    P2P_SIGNALING_WEBSOCKET = 2,
};

// The start values of one P2P logic.
struct P2PLogicConfig {
    std::string platform = "unknown";
    std::string sdk_version = "V2.2.0";
    int32_t build = 22;
    int32_t client_type = P2P_CLIENT_APP;
    std::string local_id;
    std::string ipv4_address = "0.0.0.0";
    std::string ipv6_address = "::";
    std::string remote_id;
    std::string proxy_host;
    uint16_t proxy_port = 0;
    int32_t signaling_protocol = P2P_SIGNALING_GATEWAY;
    std::string access_url;
    int64_t server_time = 0;
    std::string signaling_host;
    uint16_t signaling_port = 0;
    bool https = true;
    std::string account_key;
    std::string gateway_public_key;
    bool enable_ipv6 = true;
    bool enable_p2p = true;
    bool enable_xquic = true;
};

// Outcome of one connection attempt, for the owner's event handler.
struct P2PLogicEvent {
    int32_t type = 0; // 0 none, 1 punched, 2 punch time-out, 3 NAT detection, 4 signalling, 5 refused
    std::string message;
    std::string local_id;
    std::string remote_id;
    int64_t hole_time = 0;
    bool ipv6 = false;
    P2PNatInfo local_nat;
    P2PNatInfo remote_nat;
    std::string stun_status;
    std::string signal_status;
    std::string nas_status;
    std::string ipv4_nat;
    std::string ipv4_hole_result;
    std::string ipv6_nat;
    std::string ipv6_hole_result;
    std::string ip_pair;
};

} // namespace p2sp
