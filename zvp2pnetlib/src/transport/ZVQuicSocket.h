// One UDP toolkit socket as the QUIC layer sees it: its poller, its local and
// peer addresses for the library, the notify that gets its datagrams, and a
// send path that tells the library to wait while too much is queued.
//
// Threading rule: everything but the constructor and the accessors runs on
// the socket's poller.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <sys/socket.h>

#include "Network/Socket.h"
#include "Poller/EventPoller.h"
#include "transport/ZVQuicDefine.h"

namespace ZVQuic {

class ZVQuicSocket : public std::enable_shared_from_this<ZVQuicSocket> {
public:
    using Ptr = std::shared_ptr<ZVQuicSocket>;
    // Bytes queued in the toolkit socket and not yet written beyond which
    // the library is told to wait.
    static constexpr uint64_t kMaxBacklog = 40960;

    ZVQuicSocket(std::shared_ptr<toolkit::EventPoller> poller, std::shared_ptr<toolkit::Socket> socket,
                 std::shared_ptr<ZVSocketNotify> notify);
    ~ZVQuicSocket();

    // Takes over a client's punched socket; its owner's read filter stays.
    static Ptr createConnectionSocket(std::shared_ptr<toolkit::Socket> socket);
    // Takes over a server's punched socket with the engine as notify.
    static Ptr createListenSocket(std::shared_ptr<ZVSocketNotify> notify,
                                  std::shared_ptr<toolkit::EventPoller> poller,
                                  std::shared_ptr<toolkit::Socket> socket);
    // A new client socket bound to the local address and connected to the
    // peer (IPv4 text; anything else throws std::runtime_error "Invalid
    // address"); it reads by itself. Empty on failure.
    static Ptr createConnectionSocket(std::shared_ptr<ZVSocketNotify> notify,
                                      std::shared_ptr<toolkit::EventPoller> poller, std::string localIp,
                                      uint16_t localPort, std::string peerIp, uint16_t peerPort);
    // A new server socket bound to ip and port that reads by itself.
    static Ptr createListenSocket(std::shared_ptr<ZVSocketNotify> notify,
                                  std::shared_ptr<toolkit::EventPoller> poller, std::string ip,
                                  uint16_t port);

    // The library's write path: the result of the toolkit send, or -2 (would
    // block) while more than kMaxBacklog bytes wait.
    int64_t sendMsg(const uint8_t *data, size_t len) const;
    int64_t sendMsg(const uint8_t *data, size_t len, const sockaddr *addr, uint32_t addrLen) const;
    // Datagrams of `segment` bytes (the last may be shorter) back to back:
    // the bytes taken (whole datagrams from the front), or -2 when none.
    // With nothing queued in the toolkit socket they leave in one system
    // call (UDP segmentation offload) where the kernel has it; otherwise
    // each goes the way of sendMsg.
    int64_t sendBatch(const uint8_t *data, size_t len, size_t segment, const sockaddr *addr,
                      uint32_t addrLen) const;
    void socketRecv(std::shared_ptr<toolkit::Buffer> buffer, sockaddr *peerAddr, int peerAddrLen) const;
    // Queues the task on the poller (never inline); false without a poller.
    bool postTask(std::function<void()> task);

    int getFD() const;
    const sockaddr *getLocalAddr() const;
    const sockaddr *getPeerAddr() const;
    int getLocalAddrLen() const { return m_local_addr_len; }
    int getPeerAddrLen() const { return m_peer_addr_len; }
    std::string getLocalHostIp() const;
    const std::shared_ptr<toolkit::EventPoller> &getPoller() const { return m_poller; }
    const std::shared_ptr<toolkit::Socket> &getSocket() const { return m_socket; }
    // Bytes the toolkit socket reported as written.
    uint64_t getSentBytes() const { return m_sent_bytes; }

private:
    void bindSocketCallbacks();
    void clearSocketCallbacks();
    void setSendResultHandle(std::shared_ptr<toolkit::Socket> socket);

    std::shared_ptr<toolkit::Socket> m_socket;
    sockaddr_storage m_local_addr{};
    int m_local_addr_len = 128;
    sockaddr_storage m_peer_addr{};
    int m_peer_addr_len = 128;
    std::weak_ptr<ZVSocketNotify> m_notify;
    std::shared_ptr<toolkit::EventPoller> m_poller;
    std::atomic<uint64_t> m_sent_bytes{0};
    // Cleared when the kernel refuses segmentation offload.
    mutable bool m_gso = true;
};

} // namespace ZVQuic
