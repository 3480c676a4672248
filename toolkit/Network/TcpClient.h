// The base of every outgoing TCP connection: owns one socket at a time,
// connects it with a time-out, feeds received data and errors to the
// subclass and calls its housekeeping every two seconds while connecting or
// connected. TcpClientWithSSL puts any such client behind a client-mode TLS
// engine.
//
// Threading: a client and all its callbacks run on its poller's thread; it
// must be owned by a shared pointer before startConnect.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Network/SSLBox.h"
#include "Network/Socket.h"
#include "Network/SocketHelper.h"
#include "Poller/Timer.h"
#include "Util/ObjectStatistic.h"
#include "Util/util.h"

namespace toolkit {

class TcpClient : public SocketHelper {
public:
    using Ptr = std::shared_ptr<TcpClient>;

    // A null poller means the pool's poller, the calling thread's preferred.
    explicit TcpClient(const EventPoller::Ptr &poller = nullptr);
    ~TcpClient() override;

    // Connects to host (name or address) and port; the result comes to
    // onConnect. Abandons a current connection silently. local_port 0 lets
    // the system choose.
    virtual void startConnect(const std::string &host, uint16_t port, float timeout_sec = 5,
                              uint16_t local_port = 0);
    // Connects to the proxy, naming host as the target (TLS clients use it as
    // the server name). Nothing here.
    virtual void startConnectWithProxy(const std::string &host, const std::string &proxy_host,
                                       uint16_t proxy_port, float timeout_sec = 5, uint16_t local_port = 0) {
        (void)host;
        (void)proxy_host;
        (void)proxy_port;
        (void)timeout_sec;
        (void)local_port;
    }

    // True from startConnect until the connect fails or the connection ends.
    virtual bool alive() const;
    // Local address to bind later connections to ("::" by default).
    virtual void setNetAdapter(const std::string &local_ip);

    // Ends the connection; the error reaches onError once.
    void shutdown(const SockException &ex = SockException(Err_shutdown, "self shutdown")) override;

    // "<type name>-<process-wide counter>", made on first call and kept.
    std::string getIdentifier() const override;

protected:
    // The connect result, success or failure.
    virtual void onConnect(const SockException &ex) = 0;
    void onManager() override {}

private:
    void onSockConnect(const SockException &ex);

    mutable std::string m_id;
    std::string m_netAdapter = "::";
    std::shared_ptr<Timer> m_timer;
    ObjectStatistic<TcpClient> m_statistic;
};

// ClientType: a TcpClient subclass. The TLS engine is made on every successful
// connect; the handshake starts with the first data sent.
template <typename ClientType> class TcpClientWithSSL : public ClientType {
public:
    using Ptr = std::shared_ptr<TcpClientWithSSL>;

    template <typename... Args> TcpClientWithSSL(Args &&...args) : ClientType(std::forward<Args>(args)...) {}

    ~TcpClientWithSSL() override {
        if (m_sslBox) {
            // Only pending cipher bytes still go out: decrypted data would
            // reach an object being destroyed, and errors an owner that is gone.
            m_sslBox->setOnDecData(nullptr);
            m_sslBox->setOnError(nullptr);
            m_sslBox->setOnClose(nullptr);
            m_sslBox->flush();
        }
    }

    void onRecv(const Buffer::Ptr &buf) override {
        if (m_sslBox) {
            m_sslBox->onRecv(buf);
        } else {
            ClientType::onRecv(buf);
        }
    }

    using SockSender::send;
    ssize_t send(Buffer::Ptr buf) override {
        if (m_sslBox) {
            auto size = buf ? buf->size() : 0;
            m_sslBox->onSend(std::move(buf));
            return static_cast<ssize_t>(size);
        }
        return ClientType::send(std::move(buf));
    }

    // Plain data to the client type; plain data to the socket.
    inline void public_onRecv(const Buffer::Ptr &buf) { ClientType::onRecv(buf); }
    inline ssize_t public_send(const Buffer::Ptr &buf) { return SocketHelper::send(buf); }

    bool overSsl() const override { return m_sslBox != nullptr; }

    void startConnect(const std::string &host, uint16_t port, float timeout_sec = 5,
                      uint16_t local_port = 0) override {
        m_host = host;
        ClientType::startConnect(host, port, timeout_sec, local_port);
    }

    // The TCP connection goes to the proxy; the TLS server name stays host.
    void startConnectWithProxy(const std::string &host, const std::string &proxy_host, uint16_t proxy_port,
                               float timeout_sec = 5, uint16_t local_port = 0) override {
        m_host = host;
        TcpClient::startConnect(proxy_host, proxy_port, timeout_sec, local_port);
    }

    // From now on the connection carries plain data.
    void setDoNotUseSSL() { m_sslBox.reset(); }

    // Plain buffers waiting in the engine to be encrypted.
    int public_get_sendCache() { return m_sslBox ? static_cast<int>(m_sslBox->getSendCacheSize()) : 0; }

protected:
    void onConnect(const SockException &ex) override {
        if (!ex) {
            m_sslBox = std::make_shared<SSL_Box>(false, true, 32 * 1024);
            m_sslBox->setOnDecData([this](const Buffer::Ptr &buf) { public_onRecv(buf); });
            m_sslBox->setOnEncData([this](const Buffer::Ptr &buf) { public_send(buf); });
            // A refused handshake or certificate ends the connection at once,
            // with the TLS library's text.
            m_sslBox->setOnError(
                [this](const std::string &err) { this->shutdown(SockException(Err_other, err)); });
            // The peer's close notice ends the stream as a plain close would,
            // so a body read until close ends there.
            m_sslBox->setOnClose([this]() { this->shutdown(SockException(Err_eof, "end of file")); });
            // Names are sent as SNI; an address literal is not sent but checked
            // against the certificate all the same.
            if (!m_host.empty()) {
                m_sslBox->setHost(m_host.c_str());
            }
        }
        ClientType::onConnect(ex);
    }

private:
    std::string m_host;
    std::shared_ptr<SSL_Box> m_sslBox;
};

} // namespace toolkit
