/*
 * Forwards the connection's connect, receive and error events to the callbacks set by the owner;
 * an event without a callback is dropped.
 */
#include "p2p/signaling/P2PTcpClient.h"

namespace p2sp {

void P2PTcpClient::onConnect(const toolkit::SockException &ex) {
    if (m_on_connect) {
        m_on_connect(ex);
    }
}

void P2PTcpClient::onRecv(const toolkit::Buffer::Ptr &buf) {
    if (m_on_recv) {
        m_on_recv(buf);
    }
}

void P2PTcpClient::onError(const toolkit::SockException &ex) {
    if (m_on_error) {
        m_on_error(ex);
    }
}

} // namespace p2sp
