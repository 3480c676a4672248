// The one socket object of the system: an outgoing or accepted TCP
// connection, a TCP listener or a UDP socket, registered with exactly one
// event poller, whose readiness events become callbacks.
//
// Threading rule: every event and every callback except the send-result
// callback runs on the owning poller's thread. Methods marked "any thread"
// may be called from anywhere. A socket made with enable_mutex false (the
// server side and the socket helpers choose this) is confined to its
// poller: its send and flushAll called from another thread are posted to
// the poller; nothing else of it may be used from another thread.
//
// Locks, where they nest, are taken in one order: the event mutex (held
// while callbacks run), then the descriptor mutex (held through a flush),
// then one of the two queue mutexes. An error is reported once per
// descriptor; the report removes the descriptor from the poller and keeps it
// open until the socket is reset, so the owner can still read addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <sys/socket.h>

#include "Network/BufferList.h"
#include "Network/SockException.h"
#include "Network/SockInfo.h"
#include "Network/SocketRecvBuffer.h"
#include "Poller/EventPoller.h"
#include "Poller/Timer.h"
#include "Util/List.h"
#include "Util/ObjectStatistic.h"
#include "Util/TimeTicker.h"
#include "Util/noncopyable.h"

namespace toolkit {

// One open descriptor; shut down and closed when the last holder lets go.
class SockNum {
public:
    using Ptr = std::shared_ptr<SockNum>;
    enum SockType { Sock_Invalid = -1, Sock_TCP = 0, Sock_UDP = 1, Sock_TCP_Server = 2 };

    SockNum(int fd, SockType type) : m_fd(fd), m_type(type) {}
    ~SockNum();
    SockNum(const SockNum &) = delete;
    SockNum &operator=(const SockNum &) = delete;

    int rawFd() const { return m_fd; }
    SockType type() const { return m_type; }

private:
    int m_fd;
    SockType m_type;
};

// A descriptor as registered with a poller. Removing it from the poller
// keeps the descriptor open until the poller has dropped it.
class SockFD : public noncopyable {
public:
    using Ptr = std::shared_ptr<SockFD>;

    SockFD(SockNum::Ptr num, EventPoller::Ptr poller) : m_num(std::move(num)), m_poller(std::move(poller)) {}
    ~SockFD() { delEvent(); }

    // Asks the poller to drop the descriptor; afterwards no poller is set.
    void delEvent();

    int rawFd() const { return m_num->rawFd(); }
    const SockNum::Ptr &sockNum() const { return m_num; }
    SockNum::SockType type() const { return m_num->type(); }
    const EventPoller::Ptr &getPoller() const { return m_poller; }

private:
    SockNum::Ptr m_num;
    EventPoller::Ptr m_poller;
};

// A recursive mutex that does nothing when made disabled.
template <class Mtx = std::recursive_mutex> class MutexWrapper {
public:
    explicit MutexWrapper(bool enable) : m_enable(enable) {}
    void lock() {
        if (m_enable) {
            m_mtx.lock();
        }
    }
    void unlock() {
        if (m_enable) {
            m_mtx.unlock();
        }
    }

private:
    bool m_enable;
    Mtx m_mtx;
};

class Socket : public std::enable_shared_from_this<Socket>, public noncopyable, public SockInfo {
public:
    using Ptr = std::shared_ptr<Socket>;
    using onReadCB = std::function<void(Buffer::Ptr &buf, struct sockaddr *addr, int addr_len)>;
    using onMultiReadCB = std::function<void(Buffer::Ptr *buf, struct sockaddr_storage *addr, size_t count)>;
    using onErrCB = std::function<void(const SockException &err)>;
    using onAcceptCB = std::function<void(Socket::Ptr &sock, std::shared_ptr<void> &complete)>;
    using onFlush = std::function<bool()>;
    using onCreateSocket = std::function<Ptr(const EventPoller::Ptr &poller)>;

    // Bytes one TCP socket reads in one pass of its poller before the others
    // get their turn.
    static constexpr size_t kReadBudget = 64 * 1024;
    // Connections a listener accepts in one pass of its poller.
    static constexpr size_t kAcceptBudget = 4;
    using onSendResult = BufferList::SendResult;

    // Any thread. A null poller means the calling thread's own poller, or a
    // shared one. The object is destroyed on its poller's thread.
    static Ptr createSocket(const EventPoller::Ptr &poller = nullptr, bool enable_mutex = true);
    ~Socket() override;

    // ---- descriptor set-up (each resets the socket first) -------------------

    // Asynchronous TCP connect. on_connected gets the result once, on the
    // poller thread: success, the mapped pending error (a refused connect
    // is Err_refused), Err_dns when the host does not resolve, or Err_timeout
    // "connection timed out" after timeout_sec. A reset or a new connect
    // drops an attempt in progress without calling its callback.
    void connect(const std::string &url, uint16_t port, const onErrCB &on_connected, float timeout_sec = 5,
                 const std::string &local_ip = "::", uint16_t local_port = 0);
    bool listen(uint16_t port, const std::string &local_ip = "::", int backlog = 1024);
    bool bindUdpSock(uint16_t port, const std::string &local_ip = "::", bool enable_reuse = true);
    // Adopts a descriptor (made non-blocking).
    bool fromSock(int fd, SockNum::SockType type);
    // Shares the other socket's descriptor on this socket's poller.
    bool cloneSocket(const Socket &other);
    // Any thread. UDP only. Soft: dst becomes the default destination of
    // sends without an address. Hard: the descriptor is connected to dst.
    // addr_len 0 means the length of dst's family.
    bool bindPeerAddr(const struct sockaddr *dst_addr, socklen_t addr_len = 0, bool soft_bind = false);

    // ---- callbacks (an empty argument restores the default) ---------------

    void setOnRead(onReadCB cb);
    void setOnMultiRead(onMultiReadCB cb);
    void setOnErr(onErrCB cb);
    void setOnAccept(onAcceptCB cb);
    // Runs when both send queues have drained after the socket was busy;
    // returning false uninstalls it.
    void setOnFlush(onFlush cb);
    // Makes the socket object of an accepted connection (null: a default one).
    void setOnBeforeAccept(onCreateSocket cb);
    // Told for every queued buffer whether it was written or dropped, on the
    // thread that writes or drops it. A batch keeps the callback that was set
    // when it was made. A write holds the descriptor mutex meanwhile, so the
    // callback may send but must not set this socket's callbacks.
    void setOnSendResult(onSendResult cb);
    // UDP: runs after each read pass.
    void setOnReadCompleteCB(const std::function<void()> &cb);

    // ---- sending (any thread) ----------------------------------------------

    // Copies size bytes and queues them. Size 0 sends nothing and returns 0
    // (binary data has no length of its own).
    ssize_t send(const char *buf, size_t size, struct sockaddr *addr = nullptr, socklen_t addr_len = 0,
                 bool try_flush = true);
    // Queues the buffer (with addr, or the soft-bound destination, as a
    // datagram's address) and, with try_flush, writes at once when the
    // socket is writable. Returns the size queued, 0 for nothing to send,
    // -1 when the flush failed (no descriptor, write error, send time-out);
    // a -1 leaves the buffer queued.
    ssize_t send(Buffer::Ptr buf, struct sockaddr *addr = nullptr, socklen_t addr_len = 0,
                 bool try_flush = true);
    // Writes what is queued when writable; while busy checks the send
    // time-out. 0, or -1 on failure.
    int flushAll();
    // Not writable: the kernel buffer was full and write interest is on.
    bool isSocketBusy() const { return !m_sendable.load(); }
    size_t getSendBufferCount();
    // Longest time queued data may wait while the socket is busy.
    void setSendTimeOutSecond(uint32_t second);
    void setSendFlags(int flags) { m_sock_flags = flags; }
    uint64_t getSendTotalBytes() const { return m_bytes_sent.load(); }
    void resetSendTotalBytes() { m_bytes_sent = 0; }

    // ---- control and state -------------------------------------------------

    // Any thread. Reports err once per descriptor through the error callback
    // on the poller thread (at once when called there); always true.
    bool emitErr(const SockException &err) noexcept;
    // Any thread. Drops queued data (reported as not sent), a pending
    // connect and the poller registration. close_fd also releases the
    // descriptor and clears the error mark, so the socket can be set up
    // again; without it the descriptor and the addresses stay.
    void closeSock(bool close_fd = true);
    // Any thread. Read interest on or off (flow control).
    void enableRecv(bool enabled);
    bool getEnableRecv() const { return m_enable_recv.load(); }
    // Any thread: a descriptor exists and no error was emitted.
    bool alive() const;
    // Any thread: the descriptor number, -1 without one.
    int rawFD() const;
    // Any thread: the descriptor's SockNum::SockType, -1 without one.
    int sockType() const;
    const EventPoller::Ptr &getPoller() const { return m_poller; }
    // A new descriptor (addresses cached), or null to release it.
    void setSock(SockNum::Ptr sock);

    // ---- SockInfo (any thread; empty values without a descriptor) ----------

    std::string get_local_ip() override;
    uint16_t get_local_port() override;
    std::string get_peer_ip() override;
    uint16_t get_peer_port() override;
    const struct sockaddr *get_peer_addr() override;
    std::string getIdentifier() const override;

private:
    Socket(EventPoller::Ptr poller, bool enable_mutex);

    using ConnectTask = std::function<void(const SockNum::Ptr &sock, const std::string &err_text)>;

    void connect_l(const std::string &url, uint16_t port, const onErrCB &on_connected, float timeout_sec,
                   const std::string &local_ip, uint16_t local_port);
    void onConnected(const SockNum::Ptr &sock, const onErrCB &cb);
    bool fromSock_l(SockNum::Ptr sock);
    bool attachEvent(const SockNum::Ptr &sock);
    ssize_t onRead(const SockNum::Ptr &sock, const SocketRecvBuffer::Ptr &buffer) noexcept;
    void onWriteAble(const SockNum::Ptr &sock);
    int onAccept(const SockNum::Ptr &sock, int event) noexcept;
    void onFlushed();
    ssize_t send_l(Buffer::Ptr buf, bool is_buf_sock, bool try_flush);
    // Descriptor mutex held. Writes queued batches; false on a TCP write
    // error (err set). drained: the poller thread found both queues empty.
    bool flushData(const SockNum::Ptr &sock, bool poller_thread, SockException &err, bool &drained);
    // Descriptor mutex held.
    void startWriteAbleEvent(const SockNum::Ptr &sock);
    void stopWriteAbleEvent(const SockNum::Ptr &sock);
    // Poller thread: the send time-out while busy, checked without a send.
    uint64_t checkSendTimeout();
    // Confined sockets: true when the call must be posted to the poller.
    bool mustPost() const { return !m_enable_mutex && !m_poller->isCurrentThread(); }

    const bool m_enable_mutex;
    std::function<void()> m_on_read_complete;
    std::atomic<int> m_sock_flags{0};
    std::atomic<uint32_t> m_max_send_buffer_ms{10000};
    std::atomic<bool> m_enable_recv{true};
    std::atomic<bool> m_sendable{true};
    std::atomic<bool> m_err_emit{false};

    // Guarded by the descriptor mutex.
    std::shared_ptr<struct sockaddr_storage> m_udp_send_dst;
    std::shared_ptr<Timer> m_con_timer;
    std::shared_ptr<ConnectTask> m_async_con_cb;
    EventPoller::DelayTask::Ptr m_send_timeout_task;
    Ticker m_send_flush_ticker;
    SockFD::Ptr m_sock_fd;
    struct sockaddr_storage m_local_addr;
    struct sockaddr_storage m_peer_addr;
    mutable MutexWrapper<std::recursive_mutex> m_mtx_sock_fd;

    EventPoller::Ptr m_poller;

    // Guarded by the event mutex.
    onErrCB m_on_err;
    onMultiReadCB m_on_multi_read;
    onFlush m_on_flush;
    onAcceptCB m_on_accept;
    onCreateSocket m_on_before_accept;
    MutexWrapper<std::recursive_mutex> m_mtx_event;

    // Guarded by the waiting-queue mutex (the send-result callback too, so a
    // flush copies it without the event mutex).
    List<BufferList::Item> m_send_buf_waiting;
    onSendResult m_send_cb;
    MutexWrapper<std::recursive_mutex> m_mtx_send_buf_waiting;
    List<BufferList::Ptr> m_send_buf_sending;
    MutexWrapper<std::recursive_mutex> m_mtx_send_buf_sending;

    ObjectStatistic<Socket> m_statistic;
    std::atomic<uint64_t> m_bytes_sent{0};
};

} // namespace toolkit
