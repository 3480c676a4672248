// Types shared by the QUIC engine, socket, connection, stream and command
// stream.
#pragma once

#include <cstdint>
#include <memory>

#include "link/ZVUDPStream.h"

namespace toolkit {
class Buffer;
}

// Statistics of one QUIC connection; the first seven fields travel to the
// peer in the command stream's "qos" message.
struct ZVQuicConnectionStats {
    uint32_t rtt = 0;          // ms
    uint32_t send_bitrate = 0; // bytes of the sample x 8 / 1000
    uint32_t recv_bitrate = 0;
    uint32_t send_pkts = 0;
    uint32_t recv_pkts = 0;
    uint64_t sndq_used = 0;
    uint64_t sndq_used_max = 0;
    uint64_t duration = 0; // s, filled when read after the close
    uint64_t total_send_bytes = 0;
    uint64_t total_recv_bytes = 0;
};

namespace ZVQuic {

constexpr uint64_t ZVQUIC_ERROR_ID = UINT64_MAX;

class ZVQuicConnection;
class ZVQuicSocket;

// Outcome of the key check: 1 accepted, 2 refused (also before any check),
// 3 no verdict in time (the client link's own timer).
enum P2PAuthResult { P2P_AUTH_SUCCEED = 1, P2P_AUTH_FAILED = 2, P2P_AUTH_TIMEOUT = 3 };

// The events of one connection.
class ZVQuicConnectionNotify {
public:
    virtual void onConnect(std::shared_ptr<ZVQuicConnection> connection) = 0;
    virtual void onClose(std::shared_ptr<ZVQuicConnection> connection) = 0;
    virtual void onAuth(P2PAuthResult result) = 0;

protected:
    virtual ~ZVQuicConnectionNotify() = default;
};

// A server's connections, and the callbacks of streams a peer opens (empty:
// the stream is not taken).
class ZVQuicServerNotify : public ZVQuicConnectionNotify {
public:
    virtual std::shared_ptr<ZVN::ZVStreamNotify> serverCreateStreamNotify() = 0;

protected:
    ~ZVQuicServerNotify() override = default;
};

// Receives the datagrams of a ZVQuicSocket.
class ZVSocketNotify {
public:
    virtual void onRecv(std::shared_ptr<toolkit::Buffer> buffer, struct sockaddr *localAddr, int localAddrLen,
                        struct sockaddr *peerAddr, int peerAddrLen) = 0;
    virtual void onFlush() = 0;

protected:
    virtual ~ZVSocketNotify() = default;
};

// The library's transport user data of one connection.
struct ConnectionUserData {
    std::shared_ptr<ZVQuicSocket> socket;
    std::shared_ptr<ZVQuicConnection> connection;
};

} // namespace ZVQuic
