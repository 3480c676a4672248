// The settings of the HTTP server sessions, one instance per process. Sessions
// read them without a lock: change them before any session runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace p2sp {

class HttpConfig : public std::enable_shared_from_this<HttpConfig> {
public:
    // Made on first use (any thread); the reference stays valid until exit.
    static HttpConfig &Instance();

    // Idle limit of a session, the "timeout=" of "Keep-Alive" and the socket's
    // send time-out, in seconds.
    uint32_t idleSeconds = 30;
    // Bytes asked of a response body per read while streaming it.
    uint32_t bodyPieceSize = 65536;
    // Largest request body collected in memory; larger ones stream.
    uint32_t maxBodySize = 40960;
    // Cross-origin answers are off by default: when on, only an "Origin" on
    // corsOrigins (exact match) gets the cross-origin headers, never a
    // wildcard, since the answers allow credentials.
    bool corsAllowed = false;
    // Not 0: bodies larger than bodyPieceSize go out with TCP_NODELAY off and
    // send flags 0.
    uint32_t batchWrites = 0;
    // A request header that carries the client's real address (set it only
    // behind a proxy that writes it); empty means none.
    std::string clientIpHeader;
    // The origins that cross-origin answers are given to, such as
    // "https://nas.example".
    std::vector<std::string> corsOrigins;

    // Whether corsAllowed is on and origin is on corsOrigins.
    bool corsOriginAllowed(const std::string &origin) const;

private:
    HttpConfig() = default;
};

} // namespace p2sp
