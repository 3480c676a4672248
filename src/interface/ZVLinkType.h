// Kinds of link, and the host's notices that every agent is told about.
#pragma once

// The link type: 0 none, 1 local network, 2 relay, 3 DDNS, 4 P2P over QUIC,
// 5 relay tunnel.
enum ZVLINKTYPE : int {
    ZVLINK_NONE = 0,
    ZVLINK_LOCAL = 1,
    ZVLINK_RELAY = 2,
    ZVLINK_DDNS = 3,
    ZVLINK_P2P = 4,
    ZVLINK_PG_TUNNEL = 5,
};

// The host's network-change value, passed on unread.
using NETWORKTYPE = int;
// The host's application status; 1 is the one value the agents tell apart.
using APPSTATUSTYPE = int;
