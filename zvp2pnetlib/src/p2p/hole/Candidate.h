// One path of a hole-punch attempt: one local UDP socket and one remote
// address, with the message that sends and retransmits the attempt's
// hole-punch requests on it. The candidate turns the message's datagrams
// into sends through the hole puncher (which seals them and gives each its
// own TTL), hands datagrams read on its own socket back to the puncher, and
// reports the completed path.
//
// Threading: everything runs on the hole puncher's poller; no locks. Socket
// callbacks and the posted result hold the candidate weakly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "Network/Buffer.h"
#include "Network/SockException.h"
#include "Network/Socket.h"
#include "Poller/EventPoller.h"
#include "p2p/P2PTimeSource.h"
#include "p2p/hole/StunMessage.h"

namespace p2sp {

// 1 the peer's LAN address, 2 its IPv4 mapped address, 3 IPv6.
enum IPAddressType : int32_t {
    IP_ADDRESS_NONE = 0,
    IP_ADDRESS_LOCAL = 1,
    IP_ADDRESS_IPV4 = 2,
    IP_ADDRESS_IPV6 = 3,
};

// A completed path.
struct P2PHolePunchResult {
    IPAddressType address_type = IP_ADDRESS_NONE;
    std::string local_ip;
    uint16_t local_port = 0;
    std::string remote_ip;
    uint16_t remote_port = 0;
    std::shared_ptr<toolkit::Socket> socket;
};

// The hole puncher as its candidates see it.
class P2PHolePunchNotify {
public:
    // Sends this datagram on this socket with this IP time-to-live (hop
    // limit for IPv6), for this datagram only.
    virtual void onSocketSend(const std::shared_ptr<toolkit::Socket> &socket,
                              const std::shared_ptr<toolkit::Buffer> &packet, sockaddr *peer, int peerLength,
                              unsigned int ttl) = 0;
    virtual void onSocketRead(const std::shared_ptr<toolkit::Buffer> &packet, int descriptor, sockaddr *peer,
                              int peerLength) = 0;
    virtual void onSocketError(const toolkit::SockException &error) = 0;
    virtual void onHolePunchingResult(std::string sessionId, const P2PHolePunchResult &result) = 0;

protected:
    ~P2PHolePunchNotify() = default;
};

class Candidate : public StunInterface, public std::enable_shared_from_this<Candidate> {
public:
    using Ptr = std::shared_ptr<Candidate>;

    // With an empty socket the candidate binds its own in init; otherwise it
    // shares the given one (whose datagrams reach the puncher elsewhere).
    Candidate(std::shared_ptr<toolkit::EventPoller> poller, bool ipv6,
              std::shared_ptr<toolkit::Socket> socket);
    ~Candidate() override;

    // An own socket is bound to localIp:localPort without address reuse, so
    // a port in use by anyone else fails instead of being shared.
    bool init(std::string localIp, unsigned short localPort, std::string remoteIp, unsigned short remotePort,
              const std::weak_ptr<P2PHolePunchNotify> &notify);

    int sendHolePunchingRequest(const std::string &id, unsigned int magic);
    // count responses in a row; the first negative result, else 0.
    int sendHolePunchingResponse(const std::string &id, unsigned char *transactionId, int count,
                                 unsigned int magic);
    void onHolePunchingComplete(const std::string &sessionId);

    void setTimeout(unsigned int ms);
    void setMaxRetryCount(unsigned int count);
    void setTTL(unsigned char ttl);
    void setAddressType(IPAddressType type);
    void setRemoteAddr(std::string ip, unsigned short port);
    void setRemoteTransactionId(const unsigned char *id12);
    void getRemoteTransactionId(unsigned char *out12) const;
    // Before init; the message made there uses it.
    void setTimeSource(P2PTimeSource::Ptr source) { m_time = std::move(source); }

    const std::string &getLocalIp() const { return m_local_ip; }
    unsigned short getLocalPort() const { return m_local_port; }
    const std::string &getRemoteIp() const { return m_remote_ip; }
    unsigned short getRemotePort() const { return m_remote_port; }
    // The socket's descriptor; -1 without a socket.
    int getSocket() const;
    const std::shared_ptr<toolkit::Socket> &socket() const { return m_socket; }
    bool isValidId(const unsigned char *id12) const;
    StunMessageState state() const { return m_message ? m_message->getState() : STUN_STATE_IDLE; }

    // StunInterface
    void onStunSend(const std::string &id, const std::shared_ptr<toolkit::BufferRaw> &packet,
                    unsigned int ttl) override;
    void onStunRecv(StunMessageState state, const StunMessageInfo &info) override;

private:
    std::shared_ptr<StunMessage> m_message;
    std::weak_ptr<P2PHolePunchNotify> m_notify;
    bool m_ipv6;
    std::shared_ptr<toolkit::Socket> m_socket;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    P2PTimeSource::Ptr m_time;
    IPAddressType m_address_type = IP_ADDRESS_NONE;
    std::string m_local_ip;
    std::string m_remote_ip;
    unsigned short m_local_port = 0;
    unsigned short m_remote_port = 0;
    unsigned char m_remote_transaction_id[kStunTransactionIdSize] = {};
};

// A sockaddr for ip:port of the family; false when the text does not parse.
bool makeP2PSockaddr(bool ipv6, const std::string &ip, uint16_t port, sockaddr_storage &out, int &length);

} // namespace p2sp
