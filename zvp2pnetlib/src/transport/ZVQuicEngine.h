// One QUIC engine, client or server, on one event poller: it creates the
// library engine with the system's TLS and connection settings, registers
// the application protocol, drives the library's timer from the poller,
// feeds received datagrams in, and makes a ZVQuicConnection for every
// connection (the one it opens as a client, each one a peer opens on a
// server).
//
// Threading rule: everything runs on the poller of the UDP socket served.
// An engine must be destroyed explicitly: the library holds it alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Network/Socket.h"
#include "Poller/EventPoller.h"
#include "transport/XqcAdapter.h"
#include "transport/ZVQuicDefine.h"

namespace ZVQuic {

class ZVQuicConnection;
class ZVQuicSocket;

// Settings a deployment leaves alone and tests shorten or vary.
struct ZVQuicEngineOptions {
    std::string alpn = "transport";
    uint32_t handshakeTimeoutMs = 5000;
    uint32_t idleTimeoutMs = 30000;
    uint32_t keepAliveMs = 15000;
    bool pacing = false;
};

class ZVQuicEngine : public ZVSocketNotify, public std::enable_shared_from_this<ZVQuicEngine> {
public:
    using Ptr = std::shared_ptr<ZVQuicEngine>;
    static constexpr const char *kCiphers =
        "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
    static constexpr const char *kGroups = "P-256:X25519:P-384:P-521";

    ZVQuicEngine() = default;
    virtual ~ZVQuicEngine();

    // Before init.
    void setOptions(const ZVQuicEngineOptions &options) { m_options = options; }
    const ZVQuicEngineOptions &getOptions() const { return m_options; }
    // The connection settings of the table, with the send-queue cap of the type.
    xqc_conn_settings_t connSettings(xqc_engine_type_t type) const;

    // A client engine keeps certFile as the one certificate a server may
    // present.
    bool init(xqc_engine_type_t type, std::shared_ptr<toolkit::EventPoller> poller,
              std::string privateKeyFile, std::string certFile);
    std::shared_ptr<ZVQuicConnection> connect(std::shared_ptr<toolkit::Socket> socket,
                                              std::shared_ptr<ZVQuicConnectionNotify> notify);
    std::shared_ptr<ZVQuicConnection> connect(std::string localIp, uint16_t localPort, std::string peerIp,
                                              uint16_t peerPort);
    bool listen(std::shared_ptr<toolkit::Socket> socket, std::shared_ptr<ZVQuicServerNotify> notify);
    bool listen(const std::string &ip, uint16_t port, std::shared_ptr<ZVQuicServerNotify> notify);

    int acceptConnection(xqc_connection_t *conn, const xqc_cid_t *cid);
    // A datagram of the listen socket (the server link's read filter).
    void onRecv(std::shared_ptr<toolkit::Buffer> buffer);
    std::shared_ptr<ZVN::ZVStreamNotify> serverCreateStreamNotify();
    // Server: a packet of no connection to peerAddr through the listen socket.
    ssize_t sendStateless(const unsigned char *buf, size_t size, const struct sockaddr *peerAddr,
                          socklen_t peerAddrLen);
    void startEventTimer(uint16_t ms);
    uint64_t onEventTimer();
    std::shared_ptr<toolkit::EventPoller> getEventPoller() const { return m_poller; }
    xqc_engine_t *getEngine() const { return m_engine; }
    xqc_engine_type_t getType() const { return m_type; }
    // The configured certificate as DER (empty when unreadable).
    const std::string &getCertDer() const { return m_cert_der; }
    uint16_t getTimerPeriod() const { return m_timer_period; }
    // The library's wake-up request as it reaches the engine (microseconds).
    void onLibraryTimer(uint64_t wakeAfterUs);
    bool hasPendingTimer() const { return m_timer != nullptr; }
    void destroy();

    void onRecv(std::shared_ptr<toolkit::Buffer> buffer, struct sockaddr *localAddr, int localAddrLen,
                struct sockaddr *peerAddr, int peerAddrLen) override;
    void onFlush() override;

private:
    void onRecvComplete();
    std::shared_ptr<ZVQuicConnection> openConnection(std::shared_ptr<ZVQuicConnection> connection,
                                                     std::shared_ptr<ZVQuicSocket> wrapped,
                                                     std::shared_ptr<ZVQuicConnectionNotify> notify);

    xqc_engine_type_t m_type = XQC_ENGINE_CLIENT;
    std::shared_ptr<ZVQuicEngine> *m_engine_user_data = nullptr;
    std::string m_private_key_file;
    std::string m_cert_file;
    std::string m_cert_der;
    xqc_engine_t *m_engine = nullptr;
    uint16_t m_timer_period = 10;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    toolkit::EventPoller::DelayTask::Ptr m_timer;
    std::shared_ptr<ZVQuicSocket> m_listen_socket;
    std::weak_ptr<ZVQuicServerNotify> m_server_notify;
    ZVQuicEngineOptions m_options;
};

// For the owner of a link dropped without an explicit destroy: the library
// still holds connection and engine, so they are destroyed on their poller
// (connection first).
void destroyOnPoller(const std::shared_ptr<toolkit::EventPoller> &poller,
                     std::shared_ptr<ZVQuicConnection> connection, std::shared_ptr<ZVQuicEngine> engine);

} // namespace ZVQuic
