// The accepted side of the transport library's TCP endpoints: a session
// that turns the toolkit's callbacks into notifications for a derived class,
// a variant with a byte budget per second in each direction, and the TLS
// set-up of a server of such sessions.
//
// Threading rule: everything runs on the socket's poller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Network/Session.h"
#include "Network/TcpServer.h"
#include "transport/client/ZVTcpRateControl.h"

namespace ZVN {

class ZVTcpSession : public toolkit::Session {
public:
    static constexpr uint64_t kQueueHigh = 16383;
    static constexpr uint64_t kQueueLow = 8192;

    explicit ZVTcpSession(const std::shared_ptr<toolkit::Socket> &socket) : toolkit::Session(socket) {}
    ~ZVTcpSession() override = default;

    int64_t send(std::shared_ptr<toolkit::Buffer> buffer) override;
    virtual uint64_t getQueueSize();
    bool isBusy() const;
    // The owner calls it once the session is attached.
    virtual void setOnSendResult();

    void onRecv(const toolkit::Buffer::Ptr &buffer) override;
    void onError(const toolkit::SockException &err) override;
    void onManager() override {}

protected:
    virtual void onSendReady(bool ready) = 0;
    virtual void onDataWrote(uint64_t bytes) = 0;
    virtual void onDataRecv(std::shared_ptr<toolkit::Buffer> buffer) = 0;
    virtual void onDisconnected(const toolkit::SockException &err) = 0;
    virtual void onSessionAttached() = 0;

    // Counts a finished buffer; send-ready(true) once the queue is short.
    void countWritten(uint64_t bytes);

    uint64_t m_bytes_written = 0;
};

class ZVTcpSessionWithRateControl : public ZVTcpSession {
public:
    using ZVTcpSession::ZVTcpSession;

    int64_t send(std::shared_ptr<toolkit::Buffer> buffer) override;
    void setOnSendResult() override;
    void onRecv(const toolkit::Buffer::Ptr &buffer) override;

protected:
    void onDataWroteWithReentrantCallCheck(uint64_t bytes);

    // Bytes per window in each direction; 0: no rate control.
    uint64_t m_budget = 0;
    ZVTcpRateWindow m_recv_window;
    ZVTcpRateWindow m_send_window;

private:
    std::weak_ptr<ZVTcpSessionWithRateControl> weakSelf();
};

class ZVTcpServer : public toolkit::TcpServer {
public:
    using toolkit::TcpServer::TcpServer;

    // certificate: chain and key (a path when isFile, else PEM text);
    // trustCertificate: added to the server role's trust store.
    bool initSSL(const std::string &certificate, const std::string &trustCertificate, bool ignoreInvalid,
                 bool isFile);
    bool sslEnabled() const { return m_ssl; }

private:
    bool m_ssl = false;
};

} // namespace ZVN
