// The texts of the WebSocket opening handshake (RFC 6455, section 4) that a
// client makes and checks: key, expected accept value and URLs.
#pragma once

#include <cstdint>
#include <string>

namespace p2sp {

// The Sec-WebSocket-Accept value a server must answer to sec_key: Base64 of
// the SHA-1 of the key followed by the protocol's GUID.
std::string makeWebSocketAccept(const std::string &sec_key);

// A fresh Sec-WebSocket-Key: Base64 of 16 random bytes (24 characters).
std::string makeWebSocketKey();

// "wss://" or "ws://", the host (an IPv6 address in brackets), then ":port/"
// when port is not 0.
std::string makeWebSocketUrl(const std::string &host, uint16_t port, bool wss);

// The HTTP URL of the handshake: a leading "ws://" becomes "http://" and
// "wss://" becomes "https://" (scheme compared without case); the rest of
// the URL, query included, is kept as it is.
std::string webSocketHttpUrl(const std::string &ws_url);

} // namespace p2sp
