// A listening TCP server that makes a session of the caller's type for every
// accepted connection, sweeps its sessions every two seconds and tells them
// "Server shutdown" when it goes away.
//
// Made without a poller, it serves on every shared poller of the pool: one
// clone per poller, all waiting on the one listening descriptor (shared, not
// SO_REUSEPORT), so the kernel's accept queue is common to all of them. Every
// instance, its session table, timer and sessions belong to one poller thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <unordered_map>

#include "Network/Server.h"
#include "Network/Session.h"
#include "Network/Socket.h"
#include "Poller/Timer.h"
#include "Util/ObjectStatistic.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"

namespace toolkit {

class TcpServer : public Server {
public:
    using Ptr = std::shared_ptr<TcpServer>;
    using SocketFactory = std::function<Socket::Ptr(const EventPoller::Ptr &poller)>;

    // A null poller means multi-poller mode.
    explicit TcpServer(const EventPoller::Ptr &poller = nullptr);
    ~TcpServer() override;

    // Listens on host:port (0: the system picks) and serves SessionType
    // (constructible from a Socket::Ptr) on every connection; cb sees each new
    // session before it receives data. Throws std::runtime_error "Listen on
    // ..." when it cannot listen. Call once, on any thread, before the server
    // is shared with other threads.
    template <typename SessionType>
    void start(uint16_t port, const std::string &host = "::", uint32_t backlog = 1024,
               const std::function<void(std::shared_ptr<SessionType> &)> &cb = nullptr) {
        static const std::string cls_name = demangle(typeid(SessionType).name());
        m_sessionAlloc = [cb](const TcpServer::Ptr &server, const Socket::Ptr &sock) {
            auto session = std::shared_ptr<SessionType>(new SessionType(sock), [](SessionType *ptr) {
                TraceL << ptr->getIdentifier() << "(" << ptr->get_peer_ip() << ":" << ptr->get_peer_port()
                       << ") ~" << cls_name;
                delete ptr;
            });
            if (cb) {
                cb(session);
            }
            TraceL << session->getIdentifier() << "(" << session->get_peer_ip() << ":"
                   << session->get_peer_port() << ") " << cls_name;
            session->setOnCreateSocket(server->m_onCreateSocket);
            return std::make_shared<SessionHelper>(server, std::move(session), cls_name);
        };
        start_l(port, host, backlog);
    }

    // The listening socket's local port, 0 when not listening.
    uint16_t getPort();

    // Factory of the sockets of accepted connections (and of the listener),
    // for this server and its clones; empty restores the default. Call
    // before start.
    void setOnCreateSocket(SocketFactory cb);

    // The instance that serves connections on that poller.
    Ptr serverForPoller(const EventPoller *poller);

protected:
    virtual void cloneFrom(const TcpServer &that);
    virtual Ptr createServer(const EventPoller::Ptr &poller);
    virtual Session::Ptr onAcceptConnection(const Socket::Ptr &sock);
    virtual Socket::Ptr createAcceptSocket(const EventPoller::Ptr &poller);

    void start_l(uint16_t port, const std::string &host, uint32_t backlog);
    void onManagerSession();

private:
    void setupEvent();
    void startTimer();

    bool m_multiPoller;
    bool m_isOnManager = false;
    bool m_mainServer = true;
    std::weak_ptr<TcpServer> m_parent;
    Socket::Ptr m_socket;
    std::shared_ptr<Timer> m_timer;
    SocketFactory m_onCreateSocket;
    std::unordered_map<SessionHelper *, SessionHelper::Ptr> m_sessionMap;
    std::function<SessionHelper::Ptr(const TcpServer::Ptr &server, const Socket::Ptr &)> m_sessionAlloc;
    std::unordered_map<const EventPoller *, Ptr> m_clonedServer;
    ObjectStatistic<TcpServer> m_statistic;
};

} // namespace toolkit
