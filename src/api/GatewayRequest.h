// What the gateway clients share: the expire-time clock, the checks of the
// hosts and addresses that the cloud and the gateway hand us, sealed JSON
// bodies and one-shot requests with a deadline of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "Http/HttpRequester.h"
#include "Network/SockException.h"

namespace ZVN {
class AES256GCM;
}

namespace ZVN::gateway {

// Anti-replay lifetime of a request, in milliseconds.
constexpr uint64_t kExpireWindowMs = 300000;
// Gateway replies larger than this fail the request.
constexpr size_t kMaxReplyBytes = 4 * 1024 * 1024;

// The one expire-time formula: local wall-clock ms - offset + 300000, where
// offset = local ms - the gateway's clock in ms (0 while unknown).
uint64_t expireTime(uint64_t nowMs, int64_t offsetMs);
// The offset that a "server_time" in seconds, seen at nowMs, gives.
int64_t clockOffset(uint64_t nowMs, uint64_t serverTimeSeconds);

// Wall-clock milliseconds since 1970.
uint64_t wallClockMs();

// An IPv4 literal, or an IPv6 literal with or without brackets.
bool isIpLiteral(const std::string &text);
// "host", "host:port", "a.b.c.d[:port]" or "[v6][:port]" with a port of
// 1..65535; labels of letters, digits, "-" and "_".
bool isHostPort(const std::string &text);
// An optional "http://" or "https://" (any letter case), then isHostPort,
// then an optional path; no user part, query or fragment.
bool isGatewayUrl(const std::string &text);
// True when text begins with "http://" or "https://" (any letter case).
bool hasHttpScheme(const std::string &text);
// ip and port joined, an IPv6 address in brackets.
std::string joinHostPort(const std::string &ip, uint16_t port);

// Bytes as a string, copied in one go.
inline std::string bytesText(const std::vector<uint8_t> &bytes) {
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

// Standard Base64 with padding, in one pass (the headers of every request).
std::string base64(const uint8_t *data, size_t length);
inline std::string base64(const std::string &bytes) {
    return base64(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}
inline std::string base64(const std::vector<uint8_t> &bytes) {
    return base64(bytes.data(), bytes.size());
}

// The compact JSON text of value sealed under cipher (nonce, ciphertext,
// tag), as raw bytes in a string; empty when sealing fails.
std::string sealJson(ZVN::AES256GCM &cipher, const Json::Value &value);

// Opens sealed bytes (nonce, ciphertext, tag) under cipher; empty when they
// do not open. A failed open leaves nothing on this thread's TLS error
// queue, where the next TLS read on the same poller would take it for its
// own failure.
std::string open(ZVN::AES256GCM &cipher, const std::string &sealed);

using RequestDone = std::function<void(const toolkit::SockException &ex, const p2sp::Parser &response)>;

// A requester on a poller of the pool, not yet started.
std::shared_ptr<p2sp::HttpRequester> newRequester();

// Starts requester on url on its poller. done runs exactly once, on that
// poller and never inside this call: with the outcome, with a time-out of
// its own after timeoutSeconds (the stack checks only every two seconds), or
// with the reason when the request cannot be started.
void start(std::shared_ptr<p2sp::HttpRequester> requester, const std::string &url, float timeoutSeconds,
           RequestDone done);

// Runs task on a poller of the pool, never inside the call.
void post(std::function<void()> task);

} // namespace ZVN::gateway
