// The TCP client under the signalling transports: its connect, receive and
// error events go to callbacks that the signalling client sets. The
// WebSocket client template runs it over a WebSocket (one message per
// receive call, one frame per send).
#pragma once

#include <functional>
#include <memory>

#include "Network/TcpClient.h"

namespace p2sp {

class P2PTcpClient : public toolkit::TcpClient {
public:
    using Ptr = std::shared_ptr<P2PTcpClient>;
    using ConnectCallback = std::function<void(const toolkit::SockException &)>;
    using RecvCallback = std::function<void(const toolkit::Buffer::Ptr &)>;
    using ErrorCallback = std::function<void(const toolkit::SockException &)>;

    explicit P2PTcpClient(const toolkit::EventPoller::Ptr &poller) : toolkit::TcpClient(poller) {}
    ~P2PTcpClient() override = default;

    void setConnectCallback(ConnectCallback cb) { m_on_connect = std::move(cb); }
    void setRecvCallback(RecvCallback cb) { m_on_recv = std::move(cb); }
    void setErrorCallback(ErrorCallback cb) { m_on_error = std::move(cb); }

protected:
    void onConnect(const toolkit::SockException &ex) override;
    void onRecv(const toolkit::Buffer::Ptr &buf) override;
    void onError(const toolkit::SockException &ex) override;
    void onFlush() override {}
    void onManager() override {}

    ConnectCallback m_on_connect;
    RecvCallback m_on_recv;
    ErrorCallback m_on_error;
};

} // namespace p2sp
