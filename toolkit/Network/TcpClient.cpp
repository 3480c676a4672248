/*
 * Runs an outgoing connection as a chain of callbacks: startConnect makes a timer and a new
 * socket, onSockConnect adds the flush and read handlers after success, and the error handler ends
 * it. The timer also marks the client as alive, so it exists before connecting and is dropped on
 * failure, error or shutdown. Callbacks hold the client weakly, so neither timer nor socket
 * prolongs its life.
 */
#include "Network/TcpClient.h"

#include <atomic>
#include <typeinfo>

#include "Poller/EventPollerPool.h"
#include "Util/SpdLogStream.h"

namespace toolkit {

TcpClient::TcpClient(const EventPoller::Ptr &poller) : SocketHelper(nullptr) {
    // The base got no socket and so has no poller yet; createSocket and the timer both need this
    // one.
    setPoller(poller ? poller : EventPollerPool::Instance().getPoller());
    // Clients may be sent to from other threads: their sockets keep the mutex.
    setOnCreateSocket([](const EventPoller::Ptr &poller) { return Socket::createSocket(poller, true); });
}

TcpClient::~TcpClient() {
    // The subclass part is already destroyed, so an identifier first made here would name
    // TcpClient; one made earlier is cached.
    TraceL << "~" << getIdentifier();
}

void TcpClient::shutdown(const SockException &ex) {
    m_timer.reset();
    SocketHelper::shutdown(ex);
}

bool TcpClient::alive() const {
    if (m_timer) {
        // Connecting, or connected.
        return true;
    }
    auto sock = getSock();
    return sock && sock->alive();
}

void TcpClient::setNetAdapter(const std::string &local_ip) {
    m_netAdapter = local_ip;
}

void TcpClient::startConnect(const std::string &host, uint16_t port, float timeout_sec, uint16_t local_port) {
    std::weak_ptr<TcpClient> weak_self = std::static_pointer_cast<TcpClient>(shared_from_this());
    m_timer = std::make_shared<Timer>(
        2.0f,
        [weak_self]() {
            auto strong_self = weak_self.lock();
            if (!strong_self) {
                return false;
            }
            strong_self->onManager();
            return true;
        },
        getPoller());

    setSock(createSocket());
    auto sock = getSock();
    // Weak, because the socket stores this handler: a strong pointer would make the socket own
    // itself.
    std::weak_ptr<Socket> weak_sock = sock;
    sock->setOnErr([weak_self, weak_sock](const SockException &ex) {
        auto strong_self = weak_self.lock();
        if (!strong_self) {
            return;
        }
        auto current = strong_self->getSock();
        if (!current || current != weak_sock.lock()) {
            // An error of a socket that a later connect replaced.
            return;
        }
        // Dropped before onError, which may call startConnect again: a reset afterwards would
        // destroy the new connection's timer.
        strong_self->m_timer.reset();
        TraceL << strong_self->getIdentifier() << " on err: " << ex;
        strong_self->onError(ex);
    });

    TraceL << getIdentifier() << " start connect " << host << ":" << port;
    sock->connect(
        host, port,
        [weak_self](const SockException &err) {
            if (auto strong_self = weak_self.lock()) {
                strong_self->onSockConnect(err);
            }
        },
        timeout_sec, m_netAdapter, local_port);
}

void TcpClient::onSockConnect(const SockException &ex) {
    TraceL << getIdentifier() << " connect result: " << ex;
    if (ex) {
        m_timer.reset();
        onConnect(ex);
        return;
    }
    auto sock = getSock();
    std::weak_ptr<TcpClient> weak_self = std::static_pointer_cast<TcpClient>(shared_from_this());
    std::weak_ptr<Socket> weak_sock = sock;
    // Both handlers are set before onConnect runs, so they are in place for whatever the subclass
    // sends from there.
    sock->setOnFlush([weak_self, weak_sock]() {
        auto strong_self = weak_self.lock();
        if (!strong_self || strong_self->getSock() != weak_sock.lock()) {
            return false;
        }
        strong_self->onFlush();
        return true;
    });
    sock->setOnRead([weak_self, weak_sock](Buffer::Ptr &buf, struct sockaddr *, int) {
        auto strong_self = weak_self.lock();
        if (!strong_self || strong_self->getSock() != weak_sock.lock()) {
            return;
        }
        try {
            strong_self->onRecv(buf);
        } catch (std::exception &ex) {
            // A standard exception from onRecv ends this connection with its text instead of
            // unwinding into the socket's read code.
            strong_self->shutdown(SockException(Err_other, ex.what()));
        }
    });
    onConnect(ex);
}

std::string TcpClient::getIdentifier() const {
    if (m_id.empty()) {
        static std::atomic<uint64_t> s_clientIndex{0};
        m_id = demangle(typeid(*this).name()) + "-" + std::to_string(++s_clientIndex);
    }
    return m_id;
}

} // namespace toolkit
