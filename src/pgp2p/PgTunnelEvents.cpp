/*
 * Turns an event code and its JSON text into a typed call on one of the caller's handlers.
 * dispatchPgEvent is the entry: parsePgEvent filters by code and parses, applyPgEvent picks the
 * parameter struct for the code, a readPgEventParam overload fills it, and the handler runs before
 * dispatchPgEvent returns. Unreadable parameters travel back as false and become one error line.
 * The event itself is logged last, with its code turned into text by a constant table.
 */
#include "pgp2p/PgTunnelEvents.h"

#include <iterator>
#include <utility>

#include "Util/SpdLogStream.h"
#include "interface/JsonUtil.h"

namespace ZVN {

namespace {

// The position is the event code, counted from 0: entry 10 is CONNECT_UP and entry 22 is
// PEER_STATISTIC. Inserting or removing an entry in the middle would shift the text of every later
// code.
const char *const kEventTexts[] = {
    "PG_TUNNEL_EVENT_EXIT (Tunnel SDK 退出)",
    "PG_TUNNEL_EVENT_ERROR (系统错误)",
    "PG_TUNNEL_EVENT_LOGIN (登录结果)",
    "PG_TUNNEL_EVENT_LOGOUT (注销登录)",
    "PG_TUNNEL_EVENT_KICKOUT (用户名冲突被踢下线)",
    "PG_TUNNEL_EVENT_PEER_UP (P2P通道已连接)",
    "PG_TUNNEL_EVENT_PEER_DOWN (P2P通道已断开)",
    "PG_TUNNEL_EVENT_PEER_OFFLINE (对端已离线)",
    "PG_TUNNEL_EVENT_CONNECT_ADD (隧道映射添加)",
    "PG_TUNNEL_EVENT_CONNECT_DELETE (隧道映射删除)",
    "PG_TUNNEL_EVENT_CONNECT_UP (隧道映射已连接)",
    "PG_TUNNEL_EVENT_CONNECT_DOWN (隧道映射已断开)",
    "PG_TUNNEL_EVENT_SERVER_PUSH (P2P服务器推送消息)",
    "PG_TUNNEL_EVENT_PEER_INFO (P2P连接通道信息)",
    "PG_TUNNEL_EVENT_CONNECT_USED (隧道映射端口已被使用)",
    "PG_TUNNEL_EVENT_PEER_FWD_STATUS (节点转发状态信息)",
    "PG_TUNNEL_EVENT_PEER_FWD_STATISTIC (节点转发贡献统计)",
    "PG_TUNNEL_EVENT_PEER_FWD_STAT_USED (节点转发消费统计)",
    "PG_TUNNEL_EVENT_SESSION_FAILED (TCP会话连接请求失败)",
    "PG_TUNNEL_EVENT_PEER_AUTH_REQUEST (对端连接认证请求)",
    "PG_TUNNEL_EVENT_PEER_AUTH_RESULT (对端连接认证结果)",
    "PG_TUNNEL_EVENT_SESSION_STATISTIC (TCP会话状态统计)",
    "PG_TUNNEL_EVENT_PEER_STATISTIC (P2P通道统计信息)",
    "PG_TUNNEL_EVENT_RELAY_ERROR (中继连接错误)",
};

// Stored as pairs because the codes have gaps, such as 8 to 12 and 131 to 65535, so a position
// could not stand for the code.
const std::pair<unsigned int, const char *> kCnntTexts[] = {
    {0, "PG_TUNNEL_CNNT_Unknown (未知连接类型)"},
    {4, "PG_TUNNEL_CNNT_IPV4_Pub (公网IPv4地址)"},
    {5, "PG_TUNNEL_CNNT_IPV4_NATConeFull (完全锥形NAT)"},
    {6, "PG_TUNNEL_CNNT_IPV4_NATConeHost (主机限制锥形NAT)"},
    {7, "PG_TUNNEL_CNNT_IPV4_NATConePort (端口限制锥形NAT)"},
    {8, "PG_TUNNEL_CNNT_IPV4_NATSymmet (对称NAT)"},
    {12, "PG_TUNNEL_CNNT_IPV4_Private (私网直连)"},
    {13, "PG_TUNNEL_CNNT_IPV4_NATLoop (私网NAT环回)"},
    {16, "PG_TUNNEL_CNNT_IPV4_TunnelTCP (TCPv4转发)"},
    {17, "PG_TUNNEL_CNNT_IPV4_TunnelHTTP (HTTPv4转发)"},
    {24, "PG_TUNNEL_CNNT_IPV4_PeerFwd (借助P2P节点转发)"},
    {32, "PG_TUNNEL_CNNT_IPV6_Pub (公网IPv6地址)"},
    {36, "PG_TUNNEL_CNNT_IPV6_Local (私网IPv6地址)"},
    {40, "PG_TUNNEL_CNNT_IPV6_TunnelTCP (TCPv6转发)"},
    {41, "PG_TUNNEL_CNNT_IPV6_TunnelHTTP (HTTPv6转发)"},
    {128, "PG_TUNNEL_CNNT_P2P (P2P连接)"},
    {129, "PG_TUNNEL_CNNT_Local (私网连接)"},
    {130, "PG_TUNNEL_CNNT_PeerForward (节点转发连接)"},
    {131, "PG_TUNNEL_CNNT_RelayForward (中继转发连接)"},
    {65535, "PG_TUNNEL_CNNT_Offline (对端不在线)"},
};

// The object must be a JSON object or null, since a lookup by key in another kind is an error in
// the JSON library. A missing key and an explicit null look the same here, and both clear out.
// Arrays and objects are refused first because asString would throw on them.
bool readText(const Json::Value &object, const char *key, std::string &out) {
    const Json::Value &value = object[key];
    if (value.isNull()) {
        out.clear();
        return true;
    }
    if (value.isArray() || value.isObject()) {
        return false;
    }
    out = value.asString();
    return true;
}

// A figure sent as quoted text, such as "5", is refused, unlike "type" and "ipver", which go
// through readDecimal.
bool readUInt(const Json::Value &object, const char *key, uint32_t &out) {
    const Json::Value &value = object[key];
    if (value.isNull()) {
        out = 0;
        return true;
    }
    if (!value.isUInt()) {
        return false;
    }
    out = value.asUInt();
    return true;
}

bool readInt(const Json::Value &object, const char *key, int &out) {
    const Json::Value &value = object[key];
    if (value.isNull()) {
        // A missing "errcode" therefore cannot be told from one that was sent as 0.
        out = 0;
        return true;
    }
    if (!value.isInt()) {
        return false;
    }
    out = value.asInt();
    return true;
}

// A decimal text: nothing when empty, false when it is not a number that
// fits 32 bits.
bool readDecimal(const Json::Value &object, const char *key, std::optional<uint32_t> &out) {
    std::string text;
    // Going through readText means that the JSON number 4 and the text "4" both give 4.
    if (!readText(object, key, text)) {
        return false;
    }
    // Clears what an earlier read left, so an empty text really yields no value.
    out.reset();
    if (text.empty()) {
        return true;
    }
    // Ten digits is the length of 4294967295, the largest 32-bit value, and the limit keeps stoull
    // from throwing on overflow. The digit test refuses signs and blanks, which stoull would
    // accept.
    if (text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long value = std::stoull(text);
    // Ten digits can still be too large: 4294967296 passes the length test and is refused here.
    if (value > UINT32_MAX) {
        return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

std::string PGEventtoString(unsigned int code) {
    // The bound follows the table's size: 23 is the last code with a text, and 24 gets the
    // fallback.
    if (code < std::size(kEventTexts)) {
        return kEventTexts[code];
    }
    return "PG_TUNNEL_EVENT_UNKNOWN (未知事件类型: " + std::to_string(code) + ")";
}

std::string PGCnnttoString(unsigned int code) {
    for (const auto &[value, text] : kCnntTexts) {
        if (value == code) {
            return text;
        }
    }
    return "PG_TUNNEL_CNNT_UNKNOWN (未知连接类型: " + std::to_string(code) + ")";
}

// This set has to agree with the cases in applyPgEvent. A code added only here is parsed and then
// ignored; one added only there is never reached through parsePgEvent.
bool pgEventIsApplied(unsigned int event) {
    return event == 10 || event == 11 || event == 13 || event == 20 || event == 22;
}

// Filtering by code comes first, so the text of other events is not parsed. Both reasons for an
// empty result look alike to the caller.
std::optional<PGMsgInfo> parsePgEvent(unsigned int event, const char *paramText) {
    if (!pgEventIsApplied(event)) {
        return std::nullopt;
    }
    PGMsgInfo info;
    info.event = event;
    if (!parseJsonText(paramText ? paramText : "", info.param)) {
        return std::nullopt;
    }
    return info;
}

std::string pgEventLogLine(unsigned int event, const char *paramText) {
    const bool withheld = event == 19 || event == 20;
    // The null test has to precede the conversion, because building a std::string from a null
    // pointer is undefined.
    return "pgProxy Callback: uEvent=" + PGEventtoString(event) +
           ", sParam=" + (withheld || !paramText ? std::string() : std::string(paramText));
}

// isObject stands first so that the short-circuit keeps the key lookups away from arrays and plain
// values.
bool readPgEventParam(const Json::Value &param, PgConnectParam &out) {
    return param.isObject() && readText(param, "clientaddr", out.clientaddr);
}

// Reading stops at the first unreadable key, so out may be partly filled when the result is false.
// A malformed "type" fails the event even for a peer whose type is not used.
bool readPgEventParam(const Json::Value &param, PgPeerInfoParam &out) {
    return param.isObject() && readText(param, "peerid", out.peerid) &&
           readDecimal(param, "type", out.natType) && readDecimal(param, "ipver", out.ipVersion);
}

bool readPgEventParam(const Json::Value &param, PgAuthResultParam &out) {
    return param.isObject() && readText(param, "peerid", out.peerid) &&
           readInt(param, "errcode", out.errcode) && readText(param, "param", out.param);
}

bool readPgEventParam(const Json::Value &param, PgStatisticParam &out) {
    return param.isObject() && readText(param, "peerid", out.peerid) &&
           readUInt(param, "lclpend", out.lclpend) && readUInt(param, "rmtpend", out.rmtpend) &&
           readUInt(param, "sendspeed", out.sendspeed) && readUInt(param, "recvspeed", out.recvspeed) &&
           readUInt(param, "recvbytes", out.recvbytes) && readUInt(param, "sendbytes", out.sendbytes);
}

// False means unreadable parameters and nothing else: an empty peer or address, or an unset
// handler, still returns true. An exception from a handler passes through to the caller.
bool applyPgEvent(const PGMsgInfo &info, const PgEventHandlers &handlers) {
    switch (info.event) {
    case 10:
    case 11: {
        PgConnectParam p;
        if (!readPgEventParam(info.param, p)) {
            return false;
        }
        // Both events share one parameter struct, and the code alone decides the handler. It is
        // tested before the call because calling an empty std::function throws.
        const auto &handler = info.event == 10 ? handlers.onConnectUp : handlers.onConnectDown;
        if (!p.clientaddr.empty() && handler) {
            handler(p.clientaddr);
        }
        return true;
    }
    case 13: {
        PgPeerInfoParam p;
        if (!readPgEventParam(info.param, p)) {
            return false;
        }
        // The sender decides which figure counts. From "pgTunnelSvr0", type "8" gives
        // onLocalNatType(8) and ipver is ignored; from another peer, ipver "6" gives
        // onIpVersion(6) and type is ignored. A missing peerid reads as empty and takes the second
        // path.
        if (p.peerid == "pgTunnelSvr0") {
            // The optional is tested for presence, not for its number, so a type of "0" is still
            // delivered.
            if (p.natType && handlers.onLocalNatType) {
                handlers.onLocalNatType(*p.natType);
            }
        } else if (p.ipVersion && handlers.onIpVersion) {
            handlers.onIpVersion(*p.ipVersion);
        }
        return true;
    }
    case 20: {
        PgAuthResultParam p;
        if (!readPgEventParam(info.param, p)) {
            return false;
        }
        if (!p.peerid.empty() && handlers.onAuthResult) {
            // The handler gets a reference to a local struct, so it must copy whatever it needs
            // after returning.
            handlers.onAuthResult(p);
        }
        return true;
    }
    case 22: {
        PgStatisticParam p;
        if (!readPgEventParam(info.param, p)) {
            return false;
        }
        if (!p.peerid.empty() && handlers.onStatistic) {
            handlers.onStatistic(p);
        }
        return true;
    }
    default:
        return true;
    }
}

void dispatchPgEvent(unsigned int event, const char *paramText, const PgEventHandlers &handlers) {
    try {
        // The two tests stay separate so that a skipped event or a text that is not JSON passes
        // without an error line, while unreadable parameters are logged.
        if (auto info = parsePgEvent(event, paramText)) {
            if (!applyPgEvent(*info, handlers)) {
                ErrorL << "TfnTunnelEventProc json error";
            }
        }
    } catch (...) {
        ErrorL << "TfnTunnelEventProc json error";
    }
    // A block of its own, so the event is recorded even after a handler threw, and a failure while
    // building or writing the line does not reach the library's calling thread.
    try {
        InfoL << pgEventLogLine(event, paramText);
    } catch (...) {
    }
}

} // namespace ZVN
