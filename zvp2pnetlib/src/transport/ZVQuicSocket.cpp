#include "transport/ZVQuicSocket.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "Util/SpdLogStream.h"

namespace ZVQuic {

ZVQuicSocket::ZVQuicSocket(std::shared_ptr<toolkit::EventPoller> poller,
                           std::shared_ptr<toolkit::Socket> socket, std::shared_ptr<ZVSocketNotify> notify)
    : m_socket(std::move(socket)), m_notify(notify), m_poller(std::move(poller)) {
    int fd = getFD();
    socklen_t len = sizeof(m_local_addr);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&m_local_addr), &len) != 0) {
        PrintE("getsockname failed");
        m_local_addr_len = 0;
    } else {
        m_local_addr_len = static_cast<int>(len);
    }
    len = sizeof(m_peer_addr);
    if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&m_peer_addr), &len) != 0) {
        PrintE("getpeername failed");
        m_peer_addr_len = 0;
    } else {
        m_peer_addr_len = static_cast<int>(len);
    }
    if (m_socket) {
        m_socket->resetSendTotalBytes();
    }
}

ZVQuicSocket::~ZVQuicSocket() {
    clearSocketCallbacks();
    m_poller.reset();
    m_socket.reset();
}

ZVQuicSocket::Ptr ZVQuicSocket::createConnectionSocket(std::shared_ptr<toolkit::Socket> socket) {
    auto poller = socket ? socket->getPoller() : nullptr;
    auto ret = std::make_shared<ZVQuicSocket>(poller, socket, nullptr);
    ret->bindSocketCallbacks();
    return ret;
}

ZVQuicSocket::Ptr ZVQuicSocket::createListenSocket(std::shared_ptr<ZVSocketNotify> notify,
                                                   std::shared_ptr<toolkit::EventPoller> poller,
                                                   std::shared_ptr<toolkit::Socket> socket) {
    auto ret = std::make_shared<ZVQuicSocket>(std::move(poller), std::move(socket), std::move(notify));
    ret->bindSocketCallbacks();
    return ret;
}

namespace {

void installReader(const ZVQuicSocket::Ptr &quic) {
    std::weak_ptr<ZVQuicSocket> weak = quic;
    quic->getSocket()->setOnRead([weak](toolkit::Buffer::Ptr &buf, sockaddr *addr, int addrLen) {
        if (auto strong = weak.lock()) {
            strong->socketRecv(buf, addr, addrLen);
        }
    });
}

} // namespace

ZVQuicSocket::Ptr ZVQuicSocket::createConnectionSocket(std::shared_ptr<ZVSocketNotify> notify,
                                                       std::shared_ptr<toolkit::EventPoller> poller,
                                                       std::string localIp, uint16_t localPort,
                                                       std::string peerIp, uint16_t peerPort) {
    auto sock = toolkit::Socket::createSocket(poller, true);
    if (!sock->bindUdpSock(localPort, localIp, true)) {
        PrintE("创建socket失败");
        return nullptr;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(peerPort);
    if (inet_pton(AF_INET, peerIp.c_str(), &peer.sin_addr) != 1) {
        throw std::runtime_error("Invalid address");
    }
    if (!sock->bindPeerAddr(reinterpret_cast<sockaddr *>(&peer), sizeof(peer), false)) {
        PrintE("绑定udp 目标地址失败");
        return nullptr;
    }
    auto ret = std::make_shared<ZVQuicSocket>(poller, sock, notify);
    ret->bindSocketCallbacks();
    installReader(ret);
    return ret;
}

ZVQuicSocket::Ptr ZVQuicSocket::createListenSocket(std::shared_ptr<ZVSocketNotify> notify,
                                                   std::shared_ptr<toolkit::EventPoller> poller,
                                                   std::string ip, uint16_t port) {
    auto sock = toolkit::Socket::createSocket(poller, true);
    if (!sock->bindUdpSock(port, ip, true)) {
        PrintE("创建socket失败");
        return nullptr;
    }
    auto ret = std::make_shared<ZVQuicSocket>(poller, sock, notify);
    ret->bindSocketCallbacks();
    installReader(ret);
    return ret;
}

int64_t ZVQuicSocket::sendMsg(const uint8_t *data, size_t len) const {
    return sendMsg(data, len, nullptr, 0);
}

int64_t ZVQuicSocket::sendMsg(const uint8_t *data, size_t len, const sockaddr *addr, uint32_t addrLen) const {
    if (!m_socket) {
        return 0;
    }
    uint64_t total = m_socket->getSendTotalBytes();
    uint64_t backlog = total > m_sent_bytes ? total - m_sent_bytes : 0;
    if (backlog > kMaxBacklog) {
        return -2;
    }
    return m_socket->send(reinterpret_cast<const char *>(data), len, const_cast<sockaddr *>(addr),
                          static_cast<socklen_t>(addrLen), true);
}

void ZVQuicSocket::socketRecv(std::shared_ptr<toolkit::Buffer> buffer, sockaddr *peerAddr,
                              int peerAddrLen) const {
    if (auto notify = m_notify.lock()) {
        notify->onRecv(std::move(buffer),
                       reinterpret_cast<sockaddr *>(const_cast<sockaddr_storage *>(&m_local_addr)),
                       m_local_addr_len, peerAddr, peerAddrLen);
    }
}

bool ZVQuicSocket::postTask(std::function<void()> task) {
    if (!m_poller) {
        return false;
    }
    m_poller->async(std::move(task), false);
    return true;
}

int ZVQuicSocket::getFD() const {
    return m_socket ? m_socket->rawFD() : -1;
}

const sockaddr *ZVQuicSocket::getLocalAddr() const {
    return m_local_addr_len ? reinterpret_cast<const sockaddr *>(&m_local_addr) : nullptr;
}

const sockaddr *ZVQuicSocket::getPeerAddr() const {
    return m_peer_addr_len ? reinterpret_cast<const sockaddr *>(&m_peer_addr) : nullptr;
}

std::string ZVQuicSocket::getLocalHostIp() const {
    return m_socket ? m_socket->get_local_ip() : std::string();
}

void ZVQuicSocket::bindSocketCallbacks() {
    if (m_socket) {
        setSendResultHandle(m_socket);
    }
}

void ZVQuicSocket::clearSocketCallbacks() {
    if (m_socket) {
        m_socket->setOnSendResult(nullptr);
    }
}

void ZVQuicSocket::setSendResultHandle(std::shared_ptr<toolkit::Socket> socket) {
    std::weak_ptr<ZVQuicSocket> weak = shared_from_this();
    // A datagram that could not be sent has left the socket as surely as
    // one that was: both leave the backlog, or 40 KB of failed sends would
    // stall the link for good.
    socket->setOnSendResult([weak](const toolkit::Buffer::Ptr &buffer, bool) {
        if (auto strong = weak.lock()) {
            strong->m_sent_bytes += buffer->size();
        }
    });
}

} // namespace ZVQuic
