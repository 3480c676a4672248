// The head rules of the local proxy: small free functions on message heads,
// kept apart from the sockets so that they can be tested by table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Http/StrCaseMap.h"

namespace ZVN {

// Whether a "Connection" field lists token (comma-separated, case ignored).
bool hasConnectionToken(const p2sp::StrCaseMap &headers, const char *token);

// Whether a Host value names the proxy itself: "127.0.0.1:port" or
// "localhost:port", case ignored. Any other name may be a rebinding attack.
bool isProxyHost(const std::string &host, int port);

// Whether targetHost lies in the relay domain: it ends in "." + relayDomain
// (":port" included) and its first label is a valid alias.
bool isRelayMoveTarget(const std::string &targetHost, const std::string &relayDomain);

// A printable extract of wire bytes for logs: at most 512 bytes, values of
// Cookie, Set-Cookie and Authorization fields replaced.
std::string logDump(const char *data, size_t len);

// "HTTP/1.1 <code> <reason>" with Connection: close, Date (RFC 9110 form, for
// the time nowSeconds), Server: ZVAgent and, when msg is not empty, a JSON
// body {"msg":msg}.
std::string buildErrorResponse(int code, const std::string &msg, int64_t nowSeconds);

// "HTTP/1.1 <status> <standard reason>" and every field in map order.
std::string buildResponseHead(const std::string &status, const p2sp::StrCaseMap &headers);

} // namespace ZVN
