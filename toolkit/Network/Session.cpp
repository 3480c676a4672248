/*
 * Counts a session as TCP or UDP by its socket's type and names it on demand.
 */
#include "Network/Session.h"

#include <atomic>

namespace toolkit {

Session::Session(const Socket::Ptr &sock) : SocketHelper(sock) {
    if (sock && sock->sockType() == SockNum::Sock_TCP) {
        m_tcpStatistic = std::make_unique<ObjectStatistic<TcpSession>>();
    } else {
        m_udpStatistic = std::make_unique<ObjectStatistic<UdpSession>>();
    }
}

std::string Session::getIdentifier() const {
    if (m_id.empty()) {
        static std::atomic<uint64_t> s_sessionIndex{0};
        auto sock = getSock();
        // The first session on descriptor 25 becomes "1-25"; caching keeps that name after the
        // descriptor is gone.
        m_id = std::to_string(++s_sessionIndex) + "-" + std::to_string(sock ? sock->rawFD() : -1);
    }
    return m_id;
}

} // namespace toolkit
