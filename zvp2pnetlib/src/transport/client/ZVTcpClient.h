// TCP endpoints for hosts of the transport library: the toolkit's socket
// callbacks turned into a few notifications for a derived class, with a
// watch on the send queue, and a variant with a byte budget per second in
// each direction.
//
// Threading rule: everything runs on the socket's poller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Network/TcpClient.h"
#include "transport/client/ZVTcpRateControl.h"

namespace ZVN {

class ZVTcpClient : public toolkit::TcpClient {
public:
    // send reports not-ready above this many queued bytes; ready again below
    // kQueueLow.
    static constexpr uint64_t kQueueHigh = 16383;
    static constexpr uint64_t kQueueLow = 8192;
    // The error the toolkit reports for a failed TLS session, and the code
    // the owner is told instead.
    static constexpr int kTlsErrorCode = 255;
    static constexpr int kTlsDisconnectCode = 240;

    explicit ZVTcpClient(const std::shared_ptr<toolkit::EventPoller> &poller = nullptr)
        : toolkit::TcpClient(poller) {}
    ~ZVTcpClient() override = default;

    void startConnect(const std::string &host, uint16_t port, float timeoutSec = 5,
                      uint16_t localPort = 0) override;
    int64_t send(std::shared_ptr<toolkit::Buffer> buffer) override;
    virtual uint64_t getQueueSize();
    bool isBusy() const;
    bool getEnableRecv() const;
    void setEnableRecv(bool enable);
    void setTag(std::string tag) { m_tag = std::move(tag); }

protected:
    virtual void onSendReady(bool ready) = 0;
    virtual void onDataWrote(uint64_t bytes) = 0;
    virtual void onDataRecv(std::shared_ptr<toolkit::Buffer> buffer) = 0;
    virtual void onDisconnected(int code) = 0;
    virtual void onConnected() = 0;

    void onConnect(const toolkit::SockException &err) override;
    void onRecv(const toolkit::Buffer::Ptr &buffer) override;
    void onError(const toolkit::SockException &err) override;

    uint64_t m_bytes_written = 0;
    std::string m_tag;
};

class ZVTcpClientWithRateControl : public ZVTcpClient {
public:
    using ZVTcpClient::ZVTcpClient;

    int64_t send(std::shared_ptr<toolkit::Buffer> buffer) override;

protected:
    void onConnect(const toolkit::SockException &err) override;
    void onRecv(const toolkit::Buffer::Ptr &buffer) override;
    void onDataWroteWithReentrantCallCheck(uint64_t bytes);

    // Bytes per window in each direction; 0: no rate control.
    uint64_t m_budget = 0;
    ZVTcpRateWindow m_recv_window;
    ZVTcpRateWindow m_send_window;

private:
    std::weak_ptr<ZVTcpClientWithRateControl> weakSelf();
};

} // namespace ZVN
