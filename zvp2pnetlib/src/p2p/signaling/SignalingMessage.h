// The signalling message format: registration, the envelope of the plain
// signalling server, the data objects of the P2P messages, and the reading
// of a received data object into a P2PSignalingInfo. Free functions without
// state; any thread.
#pragma once

#include <string>

#include <json/value.h>

#include "p2p/P2PRecords.h"

namespace p2sp {

// {"type":"register","id": localId}
Json::Value buildRegister(const std::string &localId);
// {"type", "id", "remote_id", "data"} around a data object.
Json::Value buildEnvelope(const P2PSignalingInfo &info, const Json::Value &data);
// The data object of "get-nas-config-response".
Json::Value buildNasConfigData(const P2PSignalingInfo &info);
// The data object of every other message type. withIpv6 is the logic's IPv6
// switch; withKey false leaves "aes_key" empty (a transport in the clear).
Json::Value buildSignalingData(const P2PSignalingInfo &info, bool withIpv6, bool withKey);

// Reads a data object. False, with the reason, when a present key holds a
// value that does not convert to its field (the message is to be dropped).
bool parseSignaling(const Json::Value &data, P2PSignalingInfo &info, std::string &why);

// One line of compact JSON ending in a line feed.
std::string writeCompact(const Json::Value &value);
// The indented form for logs, with the value of every "aes_key" left out.
std::string logForm(const Json::Value &value);

} // namespace p2sp
