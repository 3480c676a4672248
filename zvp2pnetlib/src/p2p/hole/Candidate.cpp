/*
 * Represents one local and remote address pair being punched, and links a StunMessage to the owner
 * behind P2PHolePunchNotify. init settles the socket and creates the message, so it must come
 * before the sends and the tuning setters. Outgoing packets come back from the message through
 * onStunSend, which adds the current remote address and lets the owner transmit. On completion
 * onStunRecv posts a result that carries the socket itself. The owner is held weakly, and when it
 * is gone packets and results are dropped.
 */
#include "p2p/hole/Candidate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "Network/sockutil.h"
#include "Util/SpdLogStream.h"

namespace p2sp {

// Takes numeric addresses only, with no name lookup. On false, length is left untouched and out
// must not be used.
bool makeP2PSockaddr(bool ipv6, const std::string &ip, uint16_t port, sockaddr_storage &out, int &length) {
    std::memset(&out, 0, sizeof(out));
    if (ipv6) {
        auto a6 = reinterpret_cast<sockaddr_in6 *>(&out);
        if (inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) {
            return false;
        }
        a6->sin6_family = AF_INET6;
        // Ports travel in network byte order: 3478 is 0x0D96 and is stored as the bytes 0D 96 on
        // any machine.
        a6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
        return true;
    }
    auto a4 = reinterpret_cast<sockaddr_in *>(&out);
    if (inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) {
        return false;
    }
    a4->sin_family = AF_INET;
    a4->sin_port = htons(port);
    length = sizeof(sockaddr_in);
    return true;
}

// A null socket tells init to open one of its own; a given one is shared with its owner.
Candidate::Candidate(std::shared_ptr<toolkit::EventPoller> poller, bool ipv6,
                     std::shared_ptr<toolkit::Socket> socket)
    : m_ipv6(ipv6), m_socket(std::move(socket)), m_poller(std::move(poller)) {}

Candidate::~Candidate() {
    // An own socket closes with the candidate; a shared one stays with its
    // owner, and a selected path holds its socket through the result.
}

// Needs the candidate to be owned by a shared_ptr. False means the own socket could not be bound;
// no message exists then, and later sends return -1.
bool Candidate::init(std::string localIp, unsigned short localPort, std::string remoteIp,
                     unsigned short remotePort, const std::weak_ptr<P2PHolePunchNotify> &notify) {
    m_local_ip = std::move(localIp);
    m_local_port = localPort;
    m_remote_ip = std::move(remoteIp);
    m_remote_port = remotePort;
    m_notify = notify;
    // Handlers are installed on an own socket only. On a shared socket they would replace the
    // owner's, and its other traffic would be lost.
    if (!m_socket) {
        auto sock = toolkit::Socket::createSocket(m_poller, true);
        if (!sock->bindUdpSock(m_local_port, m_local_ip, false)) {
            PrintE("Create udp socket failed, %s:%hu", m_local_ip.c_str(), m_local_port);
            return false;
        }
        int fd = sock->rawFD();
        std::weak_ptr<Candidate> weak = shared_from_this();
        sock->setOnRead([weak, fd](toolkit::Buffer::Ptr &buf, struct sockaddr *addr, int len) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (auto n = self->m_notify.lock()) {
                n->onSocketRead(buf, fd, addr, len);
            }
        });
        sock->setOnErr([weak](const toolkit::SockException &err) {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (auto n = self->m_notify.lock()) {
                n->onSocketError(err);
            }
        });
        m_socket = std::move(sock);
    }
    // Read back from the socket because the arguments may not be what is in use: port 0 becomes
    // the port the kernel chose, and a shared socket ignores both arguments.
    m_local_ip = m_socket->get_local_ip();
    m_local_port = m_socket->get_local_port();
    // The candidate owns the message, so the message gets a weak reference back to avoid a cycle.
    // A time source has to be set before this point to reach it.
    m_message = std::make_shared<StunMessage>(m_poller, std::weak_ptr<StunInterface>(shared_from_this()));
    if (m_time) {
        m_message->setTimeSource(m_time);
    }
    return true;
}

int Candidate::sendHolePunchingRequest(const std::string &id, unsigned int magic) {
    return m_message ? m_message->sendHolePunchingRequest(id, magic) : -1;
}

// Sends count copies, since single datagrams may be lost, and stops at the first error. With a
// count of 3 and a failure on the second, one copy has gone out and the error is returned. A count
// of 0 sends nothing and returns 0.
int Candidate::sendHolePunchingResponse(const std::string &id, unsigned char *transactionId, int count,
                                        unsigned int magic) {
    if (!m_message) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        int r = m_message->sendHolePunchingResponse(id, transactionId, magic);
        if (r < 0) {
            return r;
        }
    }
    return 0;
}

void Candidate::onHolePunchingComplete(const std::string &sessionId) {
    if (!m_message) {
        PrintE("stun message was empty!!!");
        return;
    }
    m_message->onHolePunchingComplete(sessionId);
}

// Like the retry and TTL setters, this is dropped without a trace before init, because the value
// is kept in the message and not here.
void Candidate::setTimeout(unsigned int ms) {
    if (m_message) {
        m_message->setTimeout(ms);
    }
}

void Candidate::setMaxRetryCount(unsigned int count) {
    if (m_message) {
        m_message->setMaxRetryCount(count);
    }
}

void Candidate::setTTL(unsigned char ttl) {
    if (m_message) {
        m_message->setTTL(ttl);
    }
}

// Also ignored before init, although the value is stored in the candidate; the result then reports
// the earlier type.
void Candidate::setAddressType(IPAddressType type) {
    if (m_message) {
        m_address_type = type;
    }
}

// Applies from the next packet on, because onStunSend builds the peer address anew for each send.
// A later result reports this address too.
void Candidate::setRemoteAddr(std::string ip, unsigned short port) {
    m_remote_ip = std::move(ip);
    m_remote_port = port;
}

// The caller's buffer must hold kStunTransactionIdSize bytes; the same goes for the output of
// getRemoteTransactionId.
void Candidate::setRemoteTransactionId(const unsigned char *id12) {
    std::memcpy(m_remote_transaction_id, id12, kStunTransactionIdSize);
}

void Candidate::getRemoteTransactionId(unsigned char *out12) const {
    std::memcpy(out12, m_remote_transaction_id, kStunTransactionIdSize);
}

int Candidate::getSocket() const {
    return m_socket ? m_socket->rawFD() : -1;
}

bool Candidate::isValidId(const unsigned char *id12) const {
    return m_message && m_message->isValidId(id12);
}

// Called by the message for each packet it wants out. An address that does not parse is logged and
// the packet dropped, with no error returned to the message.
void Candidate::onStunSend(const std::string &, const std::shared_ptr<toolkit::BufferRaw> &packet,
                           unsigned int ttl) {
    if (!m_socket) {
        return;
    }
    sockaddr_storage peer;
    int length = 0;
    if (!makeP2PSockaddr(m_ipv6, m_remote_ip, m_remote_port, peer, length)) {
        if (m_ipv6) {
            PrintE("%s Invalid ipv6 address, address not supported", m_remote_ip.c_str());
        } else {
            PrintE("Invalid ipv4 address, address not supported");
        }
        return;
    }
    // The TTL travels with the datagram: the socket's own TTL stays as it
    // is for every other path and for the QUIC link on it.
    if (auto n = m_notify.lock()) {
        // peer lives on this stack frame, so the receiver must finish with the address before it
        // returns.
        n->onSocketSend(m_socket, packet, reinterpret_cast<sockaddr *>(&peer), length, ttl);
    }
}

// States other than completed are logged and otherwise ignored.
void Candidate::onStunRecv(StunMessageState state, const StunMessageInfo &info) {
    PrintI("Candidate::onStunResult local:%s:%hu remote_addr:%s:%hu", m_local_ip.c_str(), m_local_port,
           m_remote_ip.c_str(), m_remote_port);
    if (state != STUN_STATE_COMPLETED) {
        return;
    }
    // Copied now, so a setRemoteAddr before the task runs cannot change what is reported. The
    // shared_ptr keeps the socket open for whoever takes the result.
    P2PHolePunchResult result;
    result.address_type = m_address_type;
    result.local_ip = m_local_ip;
    result.local_port = m_local_port;
    result.remote_ip = m_remote_ip;
    result.remote_port = m_remote_port;
    result.socket = m_socket;
    // If the owner drops the candidate before the task runs, the result is discarded.
    std::weak_ptr<Candidate> weak = shared_from_this();
    std::string sessionId = info.session_id;
    // After the receive path that completed the message has returned.
    m_poller->async(
        [weak, sessionId, result]() {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            if (auto n = self->m_notify.lock()) {
                n->onHolePunchingResult(sessionId, result);
            }
        },
        false);
}

} // namespace p2sp
