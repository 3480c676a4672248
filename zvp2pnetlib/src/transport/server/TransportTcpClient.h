// The NAS end of one proxied conversation: joins a QUIC stream the peer
// opened to a new TCP connection to the local HTTP port and copies bytes
// both ways, pausing each reader while a handful of packets wait for the
// other side. The bytes are not looked into.
//
// Threading rule: everything runs on the link's QUIC poller; no locks.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "Network/TcpClient.h"
#include "link/ZVUDPStream.h"

namespace ZVN {

class TransportTcpClient;

// The owning link: told when a bridge carries bytes and when it ends.
class TcpQuicLinkEvent {
public:
    virtual ~TcpQuicLinkEvent() = default;
    virtual void createLink(std::shared_ptr<TransportTcpClient> bridge) = 0;
    virtual void destroyLink(std::shared_ptr<TransportTcpClient> bridge) = 0;
};

class TransportTcpClient : public toolkit::TcpClient, public ZVStreamNotify {
public:
    using Ptr = std::shared_ptr<TransportTcpClient>;
    // The stream's reads pause at this many packets waiting for TCP; TCP
    // reads pause above kTcpPauseAbove waiting for the stream.
    static constexpr size_t kQuicPauseAt = 5;
    static constexpr size_t kTcpPauseAbove = 4;
    static constexpr float kConnectTimeoutSec = 1.0f;

    TransportTcpClient(const std::shared_ptr<toolkit::EventPoller> &poller,
                       const std::shared_ptr<TcpQuicLinkEvent> &linkEvent);
    ~TransportTcpClient() override = default;

    // Stores the target; the TCP connection starts once the peer's key is
    // accepted. A port above 65535 is refused (false) and the stream closed.
    bool init(std::string host, uint32_t port);
    void onAuth(bool authenticated);

    // ZVStreamNotify
    void onCreate(std::shared_ptr<ZVUDPStream> stream) override;
    bool onWrite(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) override;
    bool onRead(std::shared_ptr<ZVUDPStream> stream, std::shared_ptr<toolkit::Buffer> buffer) override;
    void onClose(std::shared_ptr<ZVUDPStream> stream) override;

    // Whether a TCP connection was ever started.
    bool tcpStarted() const { return m_tcp_started; }

protected:
    void onRecv(const toolkit::Buffer::Ptr &buffer) override;
    void onError(const toolkit::SockException &err) override;
    void onFlush() override;
    void onConnect(const toolkit::SockException &err) override;

private:
    Ptr self();
    void startTcp();
    void pushTcpToQuic();
    void pushQuicToTcp();
    void resumeStreamRead();
    void announceLink();
    void closeQuic();
    void closeTcp();
    void releaseLink();

    std::list<std::shared_ptr<toolkit::Buffer>> m_tcp_recv_list;
    std::list<std::shared_ptr<toolkit::Buffer>> m_quic_recv_list;
    std::string m_proxy_host;
    uint32_t m_proxy_port = 0;
    std::weak_ptr<ZVUDPStream> m_stream;
    std::weak_ptr<TcpQuicLinkEvent> m_link_event;
    bool m_authenticated = false;
    bool m_link_announced = false;
    int64_t m_link_time = 0;
    uint64_t m_stream_id = 0;
    bool m_tcp_has_close = false;
    bool m_target_set = false;
    bool m_target_refused = false;
    bool m_tcp_started = false;
    bool m_tcp_connected = false;
    bool m_quic_closed = false;
};

} // namespace ZVN
