// The relay-tunnel library's events as the SDK reads them: the texts of the
// event codes and connection types, and the parameters of the events it
// applies (connection up and down, peer information, the peer's
// authentication result and statistics).
//
// Free functions, no state; any thread (the library calls back on its own).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <json/json.h>

namespace ZVN {

// One event as the dispatcher takes it.
struct PGMsgInfo {
    uint32_t event = 0;
    Json::Value param; // the parsed parameter text; null when default-made
};

// "PG_TUNNEL_EVENT_..." with its description; unknown codes as
// "PG_TUNNEL_EVENT_UNKNOWN (未知事件类型: <code>)".
std::string PGEventtoString(unsigned int code);

// "PG_TUNNEL_CNNT_..." with its description; unknown codes as
// "PG_TUNNEL_CNNT_UNKNOWN (未知连接类型: <code>)".
std::string PGCnnttoString(unsigned int code);

// True for the events whose parameters are applied: 10, 11, 13, 20 and 22.
bool pgEventIsApplied(unsigned int event);

// The event with its parsed parameter text (null counts as empty), for the
// events that are applied; nothing for the others and for a text that is not
// JSON.
std::optional<PGMsgInfo> parsePgEvent(unsigned int event, const char *paramText);

// The callback's record of every event: "pgProxy Callback: uEvent=<text>,
// sParam=<parameter text>". The authentication events 19 and 20 are recorded
// without their parameter, which may carry key material.
std::string pgEventLogLine(unsigned int event, const char *paramText);

// The parameters of the applied events. A missing key reads as an empty text
// or 0; texts are read like the JSON library's string conversion (numbers and
// booleans as their text), figures as unsigned and "errcode" as signed 32-bit
// integers.

// 10 CONNECT_UP, 11 CONNECT_DOWN.
struct PgConnectParam {
    std::string clientaddr; // the tunnel's local address
};

// 13 PEER_INFO. "type" and "ipver" are decimal numbers as text; empty ones
// give nothing.
struct PgPeerInfoParam {
    std::string peerid;
    std::optional<uint32_t> natType;
    std::optional<uint32_t> ipVersion;
};

// 20 PEER_AUTH_RESULT.
struct PgAuthResultParam {
    std::string peerid;
    int errcode = 0;
    std::string param; // "success" when the peer was authenticated
};

// 22 PEER_STATISTIC.
struct PgStatisticParam {
    std::string peerid;
    uint32_t lclpend = 0; // local send-buffer use, percent
    uint32_t rmtpend = 0; // the peer's send-buffer use, percent
    uint32_t sendspeed = 0;
    uint32_t recvspeed = 0;
    uint32_t recvbytes = 0;
    uint32_t sendbytes = 0;
};

// False when the parameter is not an object or a key holds a value of
// another kind (an object for a text, a negative or fractional figure, a
// "type" that is not a decimal number): the dispatcher's "TfnTunnelEventProc
// json error".
bool readPgEventParam(const Json::Value &param, PgConnectParam &out);
bool readPgEventParam(const Json::Value &param, PgPeerInfoParam &out);
bool readPgEventParam(const Json::Value &param, PgAuthResultParam &out);
bool readPgEventParam(const Json::Value &param, PgStatisticParam &out);

// Where the applied events go. An empty handler drops its events.
struct PgEventHandlers {
    // 10 and 11, only with a non-empty "clientaddr".
    std::function<void(const std::string &clientaddr)> onConnectUp;
    std::function<void(const std::string &clientaddr)> onConnectDown;
    // 13 from the library's own server ("pgTunnelSvr0") with a non-empty
    // "type": this side's NAT type.
    std::function<void(uint32_t natType)> onLocalNatType;
    // 13 from any other peer with a non-empty "ipver": the path's IP version.
    std::function<void(uint32_t ipVersion)> onIpVersion;
    // 20 and 22, only with a non-empty "peerid".
    std::function<void(const PgAuthResultParam &)> onAuthResult;
    std::function<void(const PgStatisticParam &)> onStatistic;
};

// Applies one parsed event to its handler; false when its parameters cannot
// be read (see readPgEventParam). Events that are not applied do nothing.
bool applyPgEvent(const PGMsgInfo &info, const PgEventHandlers &handlers);

// The library's event callback with its handlers: applies the events of
// pgEventIsApplied whose text is JSON (a text that is not is dropped
// silently), records "TfnTunnelEventProc json error" when the parameters
// cannot be read or a handler throws, then records every event with
// pgEventLogLine. Never throws.
void dispatchPgEvent(unsigned int event, const char *paramText, const PgEventHandlers &handlers);

} // namespace ZVN
