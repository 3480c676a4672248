/*
 * Builds the strings a client needs for the WebSocket upgrade: the random key, the answer expected
 * to it, and the URL in its ws and http forms.
 */
#include "Http/WebSocketHandshake.h"

#include <strings.h>

#include "Util/SHA1.h"
#include "Util/base64.h"
#include "Util/util.h"

namespace p2sp {

namespace {

constexpr const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool startsWithNoCase(const std::string &text, const char *prefix, size_t len) {
    return text.size() >= len && strncasecmp(text.data(), prefix, len) == 0;
}

} // namespace

std::string makeWebSocketAccept(const std::string &sec_key) {
    // The raw digest of 20 bytes is encoded, not its hexadecimal text, which gives 28 characters.
    return toolkit::encodeBase64(toolkit::SHA1::encode_bin(sec_key + kWebSocketGuid));
}

std::string makeWebSocketKey() {
    return toolkit::encodeBase64(toolkit::makeRandStr(16, false));
}

std::string makeWebSocketUrl(const std::string &host, uint16_t port, bool wss) {
    std::string url = wss ? "wss://" : "ws://";
    // An IPv6 address needs brackets, or its colons would read as a port.
    if (host.find(':') != std::string::npos && host.front() != '[') {
        url += "[" + host + "]";
    } else {
        url += host;
    }
    if (port) {
        url += ":" + std::to_string(port) + "/";
    }
    return url;
}

std::string webSocketHttpUrl(const std::string &ws_url) {
    if (startsWithNoCase(ws_url, "ws://", 5)) {
        return "http://" + ws_url.substr(5);
    }
    if (startsWithNoCase(ws_url, "wss://", 6)) {
        return "https://" + ws_url.substr(6);
    }
    // Other schemes pass through unchanged, left for the HTTP client to judge.
    return ws_url;
}

} // namespace p2sp
