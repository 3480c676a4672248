// The base of the TCP client and the server-side session: owns one socket,
// forwards to it, and runs work on the socket's poller.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Network/SockInfo.h"
#include "Network/Socket.h"
#include "Thread/TaskExecutor.h"

namespace toolkit {

class SocketHelper : public SockSender,
                     public SockInfo,
                     public TaskExecutorInterface,
                     public std::enable_shared_from_this<SocketHelper> {
public:
    using Ptr = std::shared_ptr<SocketHelper>;

    // sock may be empty; its poller becomes the helper's.
    explicit SocketHelper(const Socket::Ptr &sock);
    ~SocketHelper() override = default;

    // ---- SockSender ----------------------------------------------------------

    using SockSender::send;
    // Queues on the socket (flushing at once when the try-flush flag is set);
    // -1 without a socket.
    ssize_t send(Buffer::Ptr buf) override;
    // Emits err on the socket; nothing without one.
    void shutdown(const SockException &ex) override;

    virtual bool overSsl() const { return false; }
    virtual void onRecv(const Buffer::Ptr &buf) = 0;
    virtual void onError(const SockException &err) = 0;
    virtual void onFlush() {}
    virtual void onManager() = 0;

    // ---- the socket ------------------------------------------------------------

    void setSock(const Socket::Ptr &sock);
    const Socket::Ptr &getSock() const { return m_sock; }
    void setPoller(const EventPoller::Ptr &poller) { m_poller = poller; }
    const EventPoller::Ptr &getPoller() const { return m_poller; }
    // The factory of new sockets; empty restores the default (a socket
    // without mutexes on the helper's poller).
    void setOnCreateSocket(Socket::onCreateSocket cb);
    Socket::Ptr createSocket();

    void setSendFlags(int flags);
    // True without a socket.
    bool isSocketBusy() const;

    // ---- SockInfo (empty values without a socket) ------------------------------

    std::string get_local_ip() override;
    uint16_t get_local_port() override;
    std::string get_peer_ip() override;
    uint16_t get_peer_port() override;
    const struct sockaddr *get_peer_addr() override;

    // ---- TaskExecutorInterface: the poller's -----------------------------------

    Task::Ptr async(TaskIn task, bool may_sync = true) override;
    Task::Ptr async_first(TaskIn task, bool may_sync = true) override;

private:
    bool m_try_flush = true;
    Socket::Ptr m_sock;
    EventPoller::Ptr m_poller;
    Socket::onCreateSocket m_on_create_socket;
};

} // namespace toolkit
