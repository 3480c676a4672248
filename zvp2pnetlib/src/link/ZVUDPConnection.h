// A P2P link as the SDK sees it: one QUIC connection over a punched UDP
// socket, its key check, its streams and its statistics.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Network/Session.h"
#include "link/ZVUDPStream.h"

namespace ZVN {

// Outcome of the key check: the numbers of ZVQuic::P2PAuthResult.
enum P2PAuthResult { P2P_AUTH_SUCCEED = 1, P2P_AUTH_FAILED = 2, P2P_AUTH_TIMEOUT = 3 };

// What the link decision reads of a link.
struct ZVConnectionStats {
    uint32_t rtt = 0;                // ms
    uint32_t local_send_bitrate = 0; // kbit per sample period
    uint32_t local_recv_bitrate = 0;
    uint32_t local_send_queue = 0; // %
    uint32_t peer_send_bitrate = 0;
    uint32_t peer_recv_bitrate = 0;
    uint32_t peer_send_queue = 0; // %
};

class ZVUDPConnectionNotify {
public:
    virtual ~ZVUDPConnectionNotify() = default;
    virtual void onConnect() = 0;
    // May come more than once for one link.
    virtual void onClose() = 0;
    virtual void onAuth(P2PAuthResult result) = 0;
};

class ZVUDPConnection : public toolkit::Session {
public:
    explicit ZVUDPConnection(const std::shared_ptr<toolkit::Socket> &socket) : toolkit::Session(socket) {}
    ~ZVUDPConnection() override = default;

    virtual bool init(std::weak_ptr<ZVUDPConnectionNotify> notify) = 0;
    virtual bool connect(std::string authKey) = 0;
    virtual bool isLive() = 0;
    virtual bool close() = 0;
    // The stream arrives through the notify's onCreate (empty: none made).
    virtual void createStream(std::weak_ptr<ZVStreamNotify> notify) = 0;
    virtual void destroyStream(std::shared_ptr<ZVUDPStream> stream) = 0;
    virtual bool getConnStats(ZVConnectionStats &stats) = 0;
};

} // namespace ZVN
