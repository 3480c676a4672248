// Opens a direct UDP path to one peer per remote id and hands the punched
// socket on. One hole puncher per P2P context (address family): it shares
// the context's main socket (and, for IPv4, the LAN socket) with the NAT
// detector and makes candidates with sockets of their own for port scans.
//
// Answers and selection: the side "app" selects a path once it has both
// received a request and a response on it, and confirms it with responses
// of magic 0x021279E2; the side "nas" selects only the path on which such a
// confirmation arrives, so both ends settle on the app's choice.
//
// With a 32-byte key every hole-punch datagram is sealed (HolePunchCipher)
// and anything that does not open under the key is dropped.
//
// Threading: the controller calls from its poller, which is the sockets'
// poller; candidates, timers and callbacks run there. The connection lock
// guards the table, the key lock the key; neither is held while the other
// is taken or while a candidate runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include <unordered_map>

#include "Network/Session.h"
#include "Network/Socket.h"
#include "Poller/EventPoller.h"
#include "p2p/P2PRecords.h"
#include "p2p/P2PTimeSource.h"
#include "p2p/controller/P2PAccessSettings.h"
#include "p2p/controller/P2PController.h"
#include "p2p/hole/Candidate.h"
#include "p2p/hole/StunMessage.h"

namespace p2sp {

// One attempt towards one remote id.
struct HolePunchConnection {
    std::string session_id;
    P2PHolePunchInfo info;
    std::string proxy_ip;
    uint16_t proxy_port = 0;
    bool ipv6 = false;
    bool remote_punching = false;
    std::set<std::string> requests_seen;
    std::set<std::string> responses_seen;
    bool done = false;
    bool scanned = false; // a local or remote scan ran: one per attempt
    int remote_sweeps = 0;
    uint32_t retry_count = 5;
    std::shared_ptr<Candidate> selected;
    std::list<std::shared_ptr<Candidate>> candidates;
    // The peer of the QUIC link: fixed at selection from the chosen path.
    std::string socket_id;
    std::shared_ptr<toolkit::Session> session;
    // The peer's first link datagrams, read after the selection but before
    // the session exists (the selecting confirmation and the peer's first
    // QUIC packet can come in one read): handed to the session once made.
    std::vector<toolkit::Buffer::Ptr> early;
    toolkit::EventPoller::DelayTask::Ptr timeout_task;
    toolkit::EventPoller::DelayTask::Ptr remote_scan_task;
    toolkit::EventPoller::DelayTask::Ptr local_scan_task;

    ~HolePunchConnection();
};

class P2PHolePuncher : public P2PHolePunchNotify, public std::enable_shared_from_this<P2PHolePuncher> {
public:
    using Ptr = std::shared_ptr<P2PHolePuncher>;
    using HolePunchCallback =
        std::function<void(uint64_t id, P2PControllerEventType type, const P2PHolePunchInfo &info)>;
    // The server end of a punched path (side "nas"): socket, peer socket id,
    // session id, proxy host and port. Registered by the transfer service.
    using ServerConnectionFactory = std::function<std::shared_ptr<toolkit::Session>(
        const std::shared_ptr<toolkit::Socket> &, const std::string &, const std::string &,
        const std::string &, uint16_t)>;
    // The client end (side "app"): socket and peer socket id. Registered by
    // whoever builds the P2P logic's hooks (the agent).
    using ClientConnectionFactory = std::function<std::shared_ptr<toolkit::Session>(
        const std::shared_ptr<toolkit::Socket> &, const std::string &)>;

    P2PHolePuncher(uint64_t id, const std::shared_ptr<toolkit::Socket> &socket,
                   std::shared_ptr<toolkit::Socket> &lanSocket, bool ipv6);
    virtual ~P2PHolePuncher();

    void init(P2PClientType type, bool createSession);
    void setAccessConfig(const P2PAccessSettings &config);
    // Only a 32-byte key is taken; any other non-empty key is refused and
    // changes nothing. An empty key changes nothing.
    void setAESKey(std::string key);
    void setHolePunchCallback(const HolePunchCallback &callback);

    bool startConnect(const std::string &remoteId, const std::string &sessionId,
                      const P2PHolePunchInfo &info);
    bool onConnect(const std::string &remoteId, const std::string &sessionId, const P2PHolePunchInfo &info,
                   std::string proxyIp, unsigned short proxyPort);
    bool setHolePunchInfo(const std::string &remoteId, const P2PHolePunchInfo &info);
    bool getHolePunchInfo(const std::string &remoteId, P2PHolePunchInfo &out);
    void setRemoteHolePunchingFlag(const std::string &remoteId);
    bool getRemoteHolePunchingFlag(const std::string &remoteId);
    // To the peer's LAN address on the LAN socket (IPv4).
    bool startDirectConnect(const std::string &remoteId);
    bool startP2PConnect(const std::string &remoteId, IPAddressType type, unsigned char ttl,
                         bool localMultiPort, bool remoteMultiPort);
    void onHolePunchingPacket(unsigned char *data, unsigned int length, int descriptor, std::string peerIp,
                              unsigned short peerPort);
    std::weak_ptr<toolkit::Session> getSessionByRemoteId(const std::string &remoteId);
    std::weak_ptr<toolkit::Session> getSessionBySocketId(const std::string &socketId);

    // P2PHolePunchNotify
    void onSocketSend(const std::shared_ptr<toolkit::Socket> &socket,
                      const std::shared_ptr<toolkit::Buffer> &packet, sockaddr *peer, int peerLength,
                      unsigned int ttl) override;
    void onSocketRead(const std::shared_ptr<toolkit::Buffer> &packet, int descriptor, sockaddr *peer,
                      int peerLength) override;
    void onSocketError(const toolkit::SockException &) override {}
    void onHolePunchingResult(std::string sessionId, const P2PHolePunchResult &result) override;

    // Answers and selection.
    void onBindingRequest(std::shared_ptr<StunMessage> request, int descriptor, std::string peerIp,
                          unsigned short peerPort);
    void onBindingResponse(std::shared_ptr<StunMessage> response, std::string peerIp,
                           unsigned short peerPort);
    void onSelectCandidate(std::shared_ptr<StunMessage> message,
                           std::shared_ptr<HolePunchConnection> connection,
                           std::shared_ptr<Candidate> candidate, std::string key);

    static void setServerConnectionFactory(ServerConnectionFactory factory);
    static void setClientConnectionFactory(ClientConnectionFactory factory);
    // A datagram of the link's peer (socket id) that no session took: kept
    // for the session when the connection has selected its path and the
    // session is still to be made (at most kEarlyDatagrams); false when it
    // is not kept.
    bool holdForSession(const std::string &socketId, const toolkit::Buffer::Ptr &packet);
    static constexpr size_t kEarlyDatagrams = 16;

    // ---- for tests and measurements ----------------------------------------
    void setTimeSource(P2PTimeSource::Ptr source) { m_time = std::move(source); }
    std::shared_ptr<HolePunchConnection> getConnectionByRemoteId(const std::string &remoteId);
    // Datagrams handed to the kernel, and those the kernel refused.
    uint64_t datagramsSent() const { return m_sent.load(); }
    uint64_t datagramsFailed() const { return m_send_failed.load(); }

private:
    bool startAttempt(const std::string &key, const std::string &sessionId, const P2PHolePunchInfo &info,
                      const std::string &proxyIp, unsigned short proxyPort, bool responder);
    bool sendBindingRequest(const std::string &remoteId, std::string ip, unsigned short port,
                            unsigned char ttl, unsigned short localPort);
    std::shared_ptr<HolePunchConnection> getConnectionBySessionId(const std::string &sessionId);
    std::shared_ptr<HolePunchConnection> getConnectionBySocketId(const std::string &socketId);
    void removeConnection(const std::string &remoteId);
    int createSession(const std::string &socketId, std::shared_ptr<toolkit::Socket> socket,
                      const std::string &sessionId, const std::string &localIp, unsigned short localPort,
                      const sockaddr *peer, int peerLength);
    void onHolePunchTimeout(const std::string &remoteId);
    bool onLocalPortScan(const std::string &remoteId);
    bool onRemotePortScan(const std::string &remoteId);
    bool mayScan(const std::shared_ptr<HolePunchConnection> &connection, const std::string &remoteId);
    toolkit::EventPoller::DelayTask::Ptr delay(uint64_t ms, std::function<uint64_t()> task);
    std::shared_ptr<Candidate> makeCandidate(const std::shared_ptr<toolkit::Socket> &shared);
    const char *family() const { return m_ipv6 ? "ipv6" : "ipv4"; }

    uint64_t m_id;
    bool m_ipv6;
    bool m_create_session = false;
    std::shared_ptr<toolkit::Socket> m_socket;
    std::shared_ptr<toolkit::Socket> m_lan_socket;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    P2PTimeSource::Ptr m_time;
    P2PClientType m_client_type = P2P_CLIENT_APP;
    P2PAccessSettings m_config;
    std::mutex m_connection_lock;
    std::unordered_map<std::string, std::shared_ptr<HolePunchConnection>> m_connections;
    std::mutex m_key_lock;
    std::string m_aes_key;
    HolePunchCallback m_callback;
    std::atomic<uint64_t> m_sent{0};
    std::atomic<uint64_t> m_send_failed{0};
};

// Targets that a port scan may be aimed at: a unicast IPv4 address that is
// neither unspecified, loopback, multicast nor broadcast.
bool isScanTarget(const std::string &ip);
// RFC 1918 private IPv4 (10/8, 172.16/12, 192.168/16) or link-local.
bool isPrivateLanAddress(const std::string &ip);
// Sends one datagram with its own TTL (IPv4) or hop limit (IPv6); the
// result of sendmsg.
ssize_t sendDatagramWithTtl(int fd, const void *data, size_t size, const sockaddr *peer, int peerLength,
                            unsigned int ttl);

} // namespace p2sp
