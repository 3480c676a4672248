// The client ("app") end of a P2P link: a QUIC client engine and one
// connection over the punched UDP socket, the key proof over the command
// stream, and streams for proxied requests.
//
// Threading rule: engine and connection work runs on the socket's poller;
// the public operations may be called from any thread and post to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Poller/EventPoller.h"
#include "transport/ZVQuicDefine.h"
#include "transport/ZVQuicEngine.h"
#include "transport/ZVPeerReadFilter.h"
#include "link/ZVUDPConnection.h"

namespace ZVQuic {
class ZVQuicConnection;
}

namespace ZVN {

// Wraps a punched socket whose peer is peerKey (toolkit::makeSockIdHex form).
std::shared_ptr<toolkit::Session> createClientConnection(const std::shared_ptr<toolkit::Socket> &socket,
                                                         std::string peerKey);

class ZVTransportClient : public ZVUDPConnection, public ZVQuic::ZVQuicConnectionNotify {
public:
    enum Status : uint32_t { kMade = 0, kInitialised = 1, kConnecting = 2, kConnected = 3, kClosed = 4 };
    static constexpr uint64_t kAuthTimeoutMs = 10000;

    explicit ZVTransportClient(const std::shared_ptr<toolkit::Socket> &socket);
    ~ZVTransportClient() override;

    // Before init: the one server certificate accepted (PEM file), and the
    // engine settings.
    void setCertFile(std::string certFile) { m_cert_file = std::move(certFile); }
    void setEngineOptions(const ZVQuic::ZVQuicEngineOptions &options) { m_engine_options = options; }
    // Before connect: the wait for a verdict (tests shorten it).
    void setAuthTimeoutMs(uint64_t ms) { m_auth_timeout_ms = ms; }

    // toolkit::Session
    void onRecv(const toolkit::Buffer::Ptr &buffer) override;
    void onError(const toolkit::SockException &err) override;
    void onFlush() override;
    void onManager() override {}
    int writeDataBuffer(const char *, size_t) override { return 0; }

    // ZVUDPConnection
    bool init(std::weak_ptr<ZVUDPConnectionNotify> notify) override;
    bool connect(std::string authKey) override;
    bool isLive() override;
    bool close() override;
    void createStream(std::weak_ptr<ZVStreamNotify> notify) override;
    void destroyStream(std::shared_ptr<ZVUDPStream> stream) override;
    bool getConnStats(ZVConnectionStats &stats) override;

    // ZVQuic::ZVQuicConnectionNotify
    void onConnect(std::shared_ptr<ZVQuic::ZVQuicConnection> connection) override;
    void onClose(std::shared_ptr<ZVQuic::ZVQuicConnection> connection) override;
    void onAuth(ZVQuic::P2PAuthResult result) override;

    uint32_t getStatus() const { return m_status; }
    // The QUIC connection; empty before doConnect and after doClose.
    std::shared_ptr<ZVQuic::ZVQuicConnection> connection();

private:
    std::shared_ptr<ZVTransportClient> self();
    void doConnect();
    void postClose();
    void doClose();

    std::string m_auth_key;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    toolkit::EventPoller::DelayTask::Ptr m_auth_timer;
    std::shared_ptr<ZVQuic::ZVQuicEngine> m_engine;
    std::shared_ptr<ZVQuic::ZVQuicConnection> m_connection;
    std::weak_ptr<ZVUDPConnectionNotify> m_notify;
    std::atomic<uint32_t> m_status{kMade};
    // Guards engine and connection for the operations of other threads.
    std::mutex m_mtx;
    std::string m_cert_file;
    ZVQuic::ZVQuicEngineOptions m_engine_options;
    uint64_t m_auth_timeout_ms = kAuthTimeoutMs;
};

} // namespace ZVN
