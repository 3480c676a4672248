/*
 * Passes sends, errors and address queries on to one shared socket, and tasks to a poller that
 * setSock takes from that socket. The socket calls test m_sock and fall back to a fixed result,
 * while async and async_first dereference m_poller unchecked, so a non-empty socket or setPoller
 * must come before them.
 */
#include "Network/SocketHelper.h"

namespace toolkit {

SocketHelper::SocketHelper(const Socket::Ptr &sock) {
    setSock(sock);
    setOnCreateSocket(nullptr);
}

void SocketHelper::setSock(const Socket::Ptr &sock) {
    m_sock = sock;
    // An empty sock drops the old socket but keeps its poller, so tasks and createSocket go on
    // using the same thread.
    if (m_sock) {
        m_poller = m_sock->getPoller();
    }
}

void SocketHelper::setOnCreateSocket(Socket::onCreateSocket cb) {
    if (cb) {
        m_on_create_socket = std::move(cb);
    } else {
        m_on_create_socket = [](const EventPoller::Ptr &poller) {
            return Socket::createSocket(poller, false);
        };
    }
}

Socket::Ptr SocketHelper::createSocket() {
    // The result is only returned; it becomes the helper's own socket once passed to setSock.
    return m_on_create_socket(m_poller);
}

ssize_t SocketHelper::send(Buffer::Ptr buf) {
    if (!m_sock) {
        return -1;
    }
    return m_sock->send(std::move(buf), nullptr, 0, m_try_flush);
}

void SocketHelper::shutdown(const SockException &ex) {
    if (m_sock) {
        m_sock->emitErr(ex);
    }
}

void SocketHelper::setSendFlags(int flags) {
    if (m_sock) {
        m_sock->setSendFlags(flags);
    }
}

bool SocketHelper::isSocketBusy() const {
    return m_sock ? m_sock->isSocketBusy() : true;
}

std::string SocketHelper::get_local_ip() {
    return m_sock ? m_sock->get_local_ip() : "";
}

uint16_t SocketHelper::get_local_port() {
    return m_sock ? m_sock->get_local_port() : 0;
}

std::string SocketHelper::get_peer_ip() {
    return m_sock ? m_sock->get_peer_ip() : "";
}

uint16_t SocketHelper::get_peer_port() {
    return m_sock ? m_sock->get_peer_port() : 0;
}

const struct sockaddr *SocketHelper::get_peer_addr() {
    return m_sock ? m_sock->get_peer_addr() : nullptr;
}

Task::Ptr SocketHelper::async(TaskIn task, bool may_sync) {
    return m_poller->async(std::move(task), may_sync);
}

Task::Ptr SocketHelper::async_first(TaskIn task, bool may_sync) {
    return m_poller->async_first(std::move(task), may_sync);
}

} // namespace toolkit
