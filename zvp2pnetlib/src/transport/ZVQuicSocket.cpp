/*
 * Wraps one UDP toolkit socket for the QUIC layer. The factories create or adopt a socket and hook
 * its send results, sendMsg and sendBatch put datagrams on it, and socketRecv passes received ones
 * to the notify together with the local address. Flow control rests on two running totals: the
 * bytes handed to the toolkit socket, and m_sent_bytes, raised by the send-result callback. Their
 * difference is the backlog. The callbacks are bound after make_shared has returned, because
 * binding needs shared_from_this, which does not work inside the constructor.
 */
#include "transport/ZVQuicSocket.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/udp.h>

#include "Util/SpdLogStream.h"

namespace ZVQuic {

// Both addresses are read from the descriptor once and kept. A failed lookup sets the length to 0,
// which getLocalAddr and getPeerAddr turn into nullptr. For a listening socket with no fixed peer,
// getpeername fails as a matter of course, and sending then needs an explicit address.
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
    // The toolkit's total has to start at zero together with m_sent_bytes. Otherwise bytes that
    // went through an adopted socket earlier would count as backlog from the first send.
    if (m_socket) {
        m_socket->resetSendTotalBytes();
    }
}

ZVQuicSocket::~ZVQuicSocket() {
    // Others may hold the toolkit socket too and keep it beyond this object, so the callback is
    // taken off before the reference is dropped.
    clearSocketCallbacks();
    m_poller.reset();
    m_socket.reset();
}

// No reader is installed here and the notify is null, so socketRecv on this object would drop what
// it is given. Incoming datagrams are the business of whoever set the socket's read callback.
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
    // The toolkit socket stores this callback and this object owns the socket, so a strong capture
    // would form a cycle and neither would be freed.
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
    // Built only after the local bind and the peer binding, since the constructor reads both
    // addresses from the descriptor.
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
    // With 100000 bytes handed over and 50000 reported, the backlog is 50000, above 40960, so the
    // caller gets -2. A backlog of exactly 40960 still sends. The comparison first keeps the
    // unsigned subtraction from wrapping if the reported bytes are ahead.
    uint64_t backlog = total > m_sent_bytes ? total - m_sent_bytes : 0;
    if (backlog > kMaxBacklog) {
        return -2;
    }
    return m_socket->send(reinterpret_cast<const char *>(data), len, const_cast<sockaddr *>(addr),
                          static_cast<socklen_t>(addrLen), true);
}

int64_t ZVQuicSocket::sendBatch(const uint8_t *data, size_t len, size_t segment, const sockaddr *addr,
                                uint32_t addrLen) const {
    // Reports the whole batch as taken, so the caller does not wait for a socket that is absent. A
    // segment of 0 must not reach the loop below, where taken would never grow.
    if (!m_socket || segment == 0) {
        return static_cast<int64_t>(len);
    }
    int fd = getFD();
    uint64_t total = m_socket->getSendTotalBytes();
    // Only with nothing queued in the toolkit socket, or the datagrams would
    // overtake the queued ones.
    if (m_gso && fd >= 0 && total == m_sent_bytes && (addrLen > 0 || m_peer_addr_len > 0)) {
#ifdef UDP_SEGMENT
        // One iovec spans the whole batch; the kernel cuts it into datagrams of the size given in
        // the UDP_SEGMENT control message.
        iovec iov{const_cast<uint8_t *>(data), len};
        msghdr msg{};
        if (addrLen > 0) {
            msg.msg_name = const_cast<sockaddr *>(addr);
            msg.msg_namelen = addrLen;
        }
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The buffer is accessed through a cmsghdr pointer, hence the alignment. CMSG_SPACE
        // includes the trailing padding and sizes the buffer, while CMSG_LEN leaves it out and
        // goes into the header.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr *cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        auto seg = static_cast<uint16_t>(segment);
        memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
        for (int attempt = 0; attempt < 2; ++attempt) {
            ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
            // These bytes bypass the toolkit socket, so neither total moves and the backlog stays
            // at zero for the next batch.
            if (n >= 0) {
                return static_cast<int64_t>(len);
            }
            if (errno == EINTR || (errno == ECONNREFUSED && attempt == 0)) {
                // A pending ICMP refusal of an earlier datagram was reported:
                // these were not sent yet.
                continue;
            }
            if (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
                m_gso = false; // no offload here: one datagram at a time from now on
            }
            // Other errors, such as a full kernel buffer, leave m_gso set. The batch then goes
            // through the loop below, where the toolkit socket can queue it.
            break;
        }
#else
        m_gso = false;
#endif
    }
    // For 3000 bytes in segments of 1200 the sends are 1200, 1200 and 600. If the third meets the
    // backlog limit, the result is 2400 and the caller offers the last 600 again. Only -2 stops
    // the loop: a datagram that failed in another way counts as taken, like one lost on the
    // network.
    size_t taken = 0;
    while (taken < len) {
        size_t n = std::min(segment, len - taken);
        if (sendMsg(data + taken, n, addrLen > 0 ? addr : nullptr, addrLen) == -2) {
            break;
        }
        taken += n;
    }
    return taken ? static_cast<int64_t>(taken) : -2;
}

void ZVQuicSocket::socketRecv(std::shared_ptr<toolkit::Buffer> buffer, sockaddr *peerAddr,
                              int peerAddrLen) const {
    // The notify is held weakly, so datagrams that arrive after it has gone are dropped here.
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
