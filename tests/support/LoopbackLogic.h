// Pieces of the tests that run real P2P logics on 127.0.0.1: the start
// values of one side that signals through the relay (tests/peers/
// signal_relay.py), and the outcomes its handler receives on the logic's
// poller.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "p2p/P2PRecords.h"

// Binds to 127.0.0.1 (the detector then sees no NAT), IPv4 only.
inline p2sp::P2PLogicConfig loopbackLogicConfig(int side, const std::string &id, const std::string &peer,
                                                int relayPort, bool quic) {
    p2sp::P2PLogicConfig c;
    c.client_type = side;
    c.local_id = id;
    c.remote_id = peer;
    c.ipv4_address = "127.0.0.1";
    c.enable_ipv6 = false;
    c.enable_xquic = quic;
    c.signaling_protocol = p2sp::P2P_SIGNALING_WEBSOCKET;
    c.signaling_host = "127.0.0.1";
    c.signaling_port = static_cast<uint16_t>(relayPort);
    return c;
}

struct LogicOutcomes {
    void add(const p2sp::P2PLogicEvent &ev) {
        std::lock_guard<std::mutex> lk(m);
        list.push_back(ev);
    }
    size_t size() {
        std::lock_guard<std::mutex> lk(m);
        return list.size();
    }
    p2sp::P2PLogicEvent at(size_t i) {
        std::lock_guard<std::mutex> lk(m);
        return list.at(i);
    }
    std::mutex m;
    std::vector<p2sp::P2PLogicEvent> list;
};
