/*
 * Drives one descriptor from an event poller and turns its events into callbacks. Incoming data
 * goes from the poller through onRead to the read callback. Outgoing buffers wait in one list, are
 * grouped into batches by flushData, and batches that the descriptor did not take stay in a second
 * list until it is writable again. Errors pass through emitErr, which reports one on the poller
 * and then withdraws the events. Where locks nest, the event mutex comes first, then the
 * descriptor mutex, then the two buffer mutexes, so callbacks are invoked with the descriptor
 * mutex released.
 */
#include "Network/Socket.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <unistd.h>

#include "Network/BufferSock.h"
#include "Network/sockutil.h"
#include "Poller/EventPollerPool.h"
#include "Thread/WorkThreadPool.h"
#include "Util/SpdLogStream.h"
#include "Util/util.h"
#include "Util/uv_errno.h"

namespace toolkit {

namespace {

constexpr int kWouldBlock = -4088;
constexpr int kInterrupted = -4072;

// Holds a mutex for one scope. The mutex is recursive because methods lock again what they already
// hold: get_peer_ip calls get_peer_addr under the descriptor mutex, and onFlushed calls setOnFlush
// under the event mutex.
template <class M> class LockGuard {
public:
    explicit LockGuard(M &m) : m_m(m) { m_m.lock(); }
    ~LockGuard() { m_m.unlock(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    M &m_m;
};
using Lock = LockGuard<MutexWrapper<std::recursive_mutex>>;

// The error of an error event: the pending socket error, else the thread's
// last one; with neither the peer is taken to have closed.
SockException eventError(int fd) {
    auto err = getSockErr(fd, true);
    // toSockException maps "would block" to success, so a leftover error of that kind also ends up
    // as end of file.
    if (!err) {
        return SockException(Err_eof, "end of file");
    }
    return err;
}

} // namespace

// ---- SockNum, SockFD -----------------------------------------------------------

SockNum::~SockNum() {
    ::shutdown(m_fd, SHUT_RDWR);
    // Runs when the last holder lets go. Sockets, their clones and the registered event handlers
    // share the object, so the descriptor number cannot be reused while a handler still refers to
    // it.
    closeSocket(m_fd);
}

void SockFD::delEvent() {
    if (m_poller) {
        auto num = m_num;
        // The descriptor stays open until the poller has dropped it.
        m_poller->delEvent(num->rawFd(), [num](bool) {});
        // Makes a second call do nothing.
        m_poller = nullptr;
    }
}

// ---- creation ------------------------------------------------------------------

Socket::Ptr Socket::createSocket(const EventPoller::Ptr &poller_in, bool enable_mutex) {
    auto poller = poller_in ? poller_in : EventPollerPool::Instance().getPoller();
    std::weak_ptr<EventPoller> weak_poller = poller;
    // Whichever thread drops the last reference, deletion is handed to the socket's poller, where
    // its event handlers run.
    return Socket::Ptr(new Socket(poller, enable_mutex), [weak_poller](Socket *ptr) {
        if (auto poller = weak_poller.lock()) {
            poller->async([ptr]() { delete ptr; });
        } else {
            delete ptr;
        }
    });
}

Socket::Socket(EventPoller::Ptr poller, bool enable_mutex)
    : m_enable_mutex(enable_mutex), m_mtx_sock_fd(enable_mutex), m_poller(std::move(poller)),
      m_mtx_event(enable_mutex), m_mtx_send_buf_waiting(enable_mutex), m_mtx_send_buf_sending(enable_mutex) {
    std::memset(&m_local_addr, 0, sizeof(m_local_addr));
    std::memset(&m_peer_addr, 0, sizeof(m_peer_addr));
    // Null installs a default in each of these slots, so event code can call them without a test.
    // The send-result slot really stays empty and is tested before use.
    setOnRead(nullptr);
    setOnErr(nullptr);
    setOnAccept(nullptr);
    setOnFlush(nullptr);
    setOnBeforeAccept(nullptr);
    setOnSendResult(nullptr);
}

Socket::~Socket() {
    // Also reports buffers that were never sent, through the send-result callback if there is one.
    closeSock(true);
}

// ---- callbacks -----------------------------------------------------------------

void Socket::setOnRead(onReadCB cb) {
    onMultiReadCB multi;
    if (cb) {
        // Splits a batch into one call per buffer. The length passed is that of the storage
        // structure, not of the address family in it. With a null callback nothing is wrapped, and
        // setOnMultiRead then installs its default.
        multi = [cb](Buffer::Ptr *buf, struct sockaddr_storage *addr, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                cb(buf[i], reinterpret_cast<struct sockaddr *>(addr + i), sizeof(struct sockaddr_storage));
            }
        };
    }
    setOnMultiRead(std::move(multi));
}

void Socket::setOnMultiRead(onMultiReadCB cb) {
    // Event code holds this mutex while a callback runs, so a change from another thread waits for
    // the running call to end, while a callback may still replace itself on its own thread.
    Lock lck(m_mtx_event);
    if (cb) {
        m_on_multi_read = std::move(cb);
    } else {
        m_on_multi_read = [](Buffer::Ptr *buf, struct sockaddr_storage *, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                WarnL << "Socket not set read callback, data ignored: " << buf[i]->size();
            }
        };
    }
}

void Socket::setOnErr(onErrCB cb) {
    Lock lck(m_mtx_event);
    if (cb) {
        m_on_err = std::move(cb);
    } else {
        m_on_err = [](const SockException &err) { WarnL << "Socket not set err callback, err: " << err; };
    }
}

void Socket::setOnAccept(onAcceptCB cb) {
    Lock lck(m_mtx_event);
    if (cb) {
        m_on_accept = std::move(cb);
    } else {
        m_on_accept = [](Socket::Ptr &sock, std::shared_ptr<void> &) {
            WarnL << "Socket not set accept callback, peer fd: " << sock->rawFD();
        };
    }
}

void Socket::setOnFlush(onFlush cb) {
    Lock lck(m_mtx_event);
    if (cb) {
        m_on_flush = std::move(cb);
    } else {
        // Returning true keeps this default installed; a callback that returns false is replaced
        // by it in onFlushed.
        m_on_flush = []() { return true; };
    }
}

void Socket::setOnBeforeAccept(onCreateSocket cb) {
    Lock lck(m_mtx_event);
    if (cb) {
        m_on_before_accept = std::move(cb);
    } else {
        // Null tells onAccept to create the socket itself.
        m_on_before_accept = [](const EventPoller::Ptr &) { return nullptr; };
    }
}

void Socket::setOnSendResult(onSendResult cb) {
    // closeSock and flushData read this callback under the waiting-list mutex, so holding the
    // event mutex alone would not protect it.
    Lock lck(m_mtx_event);
    Lock lck_waiting(m_mtx_send_buf_waiting);
    m_send_cb = std::move(cb);
}

void Socket::setOnReadCompleteCB(const std::function<void()> &cb) {
    // onRead uses this without a mutex, so set it before events start or on the poller thread.
    m_on_read_complete = cb;
}

// ---- descriptor set-up ---------------------------------------------------------

void Socket::connect(const std::string &url, uint16_t port, const onErrCB &on_connected, float timeout_sec,
                     const std::string &local_ip, uint16_t local_port) {
    // A weak reference, so that a queued request does not keep the socket alive. The arguments are
    // captured by value because the caller's strings may be gone when the task runs.
    std::weak_ptr<Socket> weak_self = shared_from_this();
    m_poller->async([=]() {
        if (auto strong_self = weak_self.lock()) {
            strong_self->connect_l(url, port, on_connected, timeout_sec, local_ip, local_port);
        }
    });
}

// Runs one connect attempt on the poller. The stored timer and task mark it as pending. The
// descriptor is made directly for an IP literal or on a work thread for a host name, then handed
// to the task, which waits for a write event; onConnected reads the outcome.
void Socket::connect_l(const std::string &url, uint16_t port, const onErrCB &on_connected, float timeout_sec,
                       const std::string &local_ip, uint16_t local_port) {
    // Drops the old descriptor, and with it the timer and task of an attempt still pending.
    closeSock(true);

    std::weak_ptr<Socket> weak_self = shared_from_this();
    // Every outcome goes through here: the first one releases the timer and
    // the task, so later ones find nothing to complete.
    auto con_cb = [on_connected, weak_self](const SockException &err) {
        auto strong_self = weak_self.lock();
        // With the socket gone the attempt ends silently: on_connected is not called.
        if (!strong_self) {
            return;
        }
        std::shared_ptr<Timer> timer;
        std::shared_ptr<ConnectTask> task;
        {
            // Both are taken out under the mutex, so of two outcomes that race only one finds
            // something here. They are released when this function returns, after the callback has
            // run.
            Lock lck(strong_self->m_mtx_sock_fd);
            timer.swap(strong_self->m_con_timer);
            task.swap(strong_self->m_async_con_cb);
        }
        if (!timer && !task) {
            return; // completed, reset or superseded already
        }
        if (err) {
            // The failed descriptor goes before the callback runs, which therefore sees a closed
            // socket and may start another connect.
            strong_self->setSock(nullptr);
        }
        on_connected(err);
    };

    auto async_con_cb = std::make_shared<ConnectTask>([weak_self, con_cb](const SockNum::Ptr &sock,
                                                                          const std::string &err_text) {
        auto strong_self = weak_self.lock();
        // A null descriptor stands for a failed resolution or a socket that could not be made; the
        // text tells which.
        if (!sock || !strong_self) {
            con_cb(SockException(Err_dns, err_text));
            return;
        }
        // A non-blocking connect reports its end by becoming writable. The handler holds the
        // descriptor strongly but the socket weakly, so the pending event does not prolong the
        // socket's life.
        int result = strong_self->m_poller->addEvent(sock->rawFd(),
                                                     EventPoller::Event_Write | EventPoller::Event_Error,
                                                     [weak_self, sock, con_cb](int) {
                                                         if (auto strong_self = weak_self.lock()) {
                                                             strong_self->onConnected(sock, con_cb);
                                                         }
                                                     });
        if (result == -1) {
            con_cb(SockException(Err_other, std::string("add event to poller failed when start connect:") +
                                                get_uv_errmsg()));
        } else {
            // Owned by the socket while the connect is pending.
            strong_self->setSock(sock);
        }
    });

    // Started before the name is resolved, so the limit covers resolution and the connect
    // together.
    auto timer = std::make_shared<Timer>(
        timeout_sec,
        [con_cb]() {
            con_cb(SockException(Err_timeout, "connection timed out"));
            return false;
        },
        m_poller);
    {
        // Must be stored before the attempt starts. An IP literal can fail immediately, and con_cb
        // would take an empty timer and task for an attempt already completed and drop the error.
        Lock lck(m_mtx_sock_fd);
        m_con_timer = timer;
        m_async_con_cb = async_con_cb;
    }

    // A literal needs no blocking lookup, so it is handled right here on the poller.
    if (isIP(url.data())) {
        int fd = SockUtil::connect(url.data(), port, true, local_ip.data(), local_port);
        std::string err_text = fd == -1 ? SockUtil::last_connect_error() : "";
        (*async_con_cb)(fd == -1 ? nullptr : std::make_shared<SockNum>(fd, SockNum::Sock_TCP), err_text);
        return;
    }

    // Blocking resolution runs on a work thread; only the socket holds the
    // task strongly, so a reset or a new connect drops a late result (whose
    // descriptor its SockNum then closes).
    std::weak_ptr<ConnectTask> weak_task = async_con_cb;
    // A copy for the work thread's lambda, which must not touch this socket: it may be gone by
    // then.
    auto poller = m_poller;
    WorkThreadPool::Instance().getPoller()->async([url, port, local_ip, local_port, weak_task, poller]() {
        int fd = SockUtil::connect(url.data(), port, true, local_ip.data(), local_port);
        // A failed resolution leaves errno alone: the connect keeps its own reason.
        std::string err_text = fd == -1 ? SockUtil::last_connect_error() : "";
        auto sock = fd == -1 ? nullptr : std::make_shared<SockNum>(fd, SockNum::Sock_TCP);
        poller->async([sock, weak_task, err_text]() {
            if (auto strong_task = weak_task.lock()) {
                (*strong_task)(sock, err_text);
            }
        });
    });
}

void Socket::onConnected(const SockNum::Ptr &sock, const onErrCB &cb) {
    // Being writable only says that the connect has ended; the pending socket error says how.
    auto err = getSockErr(sock->rawFd(), false);
    if (err) {
        cb(err);
        return;
    }
    // Caches the addresses of the connected socket.
    setSock(sock);
    // The connect handler must be removed before the same descriptor is added again with the
    // handler for reading, writing and errors.
    m_poller->delEvent(sock->rawFd(), [sock](bool) {});
    if (!attachEvent(sock)) {
        cb(SockException(Err_other, "add event to poller failed when connected"));
        return;
    }
    cb(err);
}

bool Socket::listen(uint16_t port, const std::string &local_ip, int backlog) {
    // Whatever the socket held is released first, so a failed listen leaves it closed rather than
    // on its former descriptor.
    closeSock(true);
    int fd = SockUtil::listen(port, local_ip.data(), backlog);
    if (fd == -1) {
        return false;
    }
    return fromSock_l(std::make_shared<SockNum>(fd, SockNum::Sock_TCP_Server));
}

bool Socket::bindUdpSock(uint16_t port, const std::string &local_ip, bool enable_reuse) {
    closeSock(true);
    int fd = SockUtil::bindUdpSock(port, local_ip.data(), enable_reuse);
    if (fd == -1) {
        return false;
    }
    return fromSock_l(std::make_shared<SockNum>(fd, SockNum::Sock_UDP));
}

bool Socket::fromSock(int fd, SockNum::SockType type) {
    closeSock(true);
    // onRead and flushData go on until the descriptor would block, so a blocking one would stall
    // the whole poller. The descriptor belongs to the SockNum made below, even if attaching fails.
    SockUtil::setNoBlocked(fd);
    return fromSock_l(std::make_shared<SockNum>(fd, type));
}

// Shares the source's descriptor, registered here on this socket's own poller; it closes when the
// last holder goes. The source's mutex is released before attaching, so the two sockets' mutexes
// are not nested. Cloning a socket from itself fails, because the reset has already emptied it.
bool Socket::cloneSocket(const Socket &other) {
    closeSock(true);
    SockNum::Ptr sock;
    {
        Lock lck(other.m_mtx_sock_fd);
        if (!other.m_sock_fd) {
            WarnL << "sockfd of src socket is null";
            return false;
        }
        sock = other.m_sock_fd->sockNum();
    }
    return fromSock_l(std::move(sock));
}

bool Socket::fromSock_l(SockNum::Ptr sock) {
    // Attached first and stored only on success, so a failure leaves the socket without a
    // descriptor.
    if (!attachEvent(sock)) {
        return false;
    }
    setSock(std::move(sock));
    return true;
}

// Registers the handler that fits the descriptor's type: a listener goes to onAccept, others to
// onRead, onWriteAble and the error path. The handlers hold the socket weakly and the descriptor
// strongly.
bool Socket::attachEvent(const SockNum::Ptr &sock) {
    std::weak_ptr<Socket> weak_self = shared_from_this();
    if (sock->type() == SockNum::Sock_TCP_Server) {
        return m_poller->addEvent(sock->rawFd(), EventPoller::Event_Read | EventPoller::Event_Error,
                                  [weak_self, sock](int event) {
                                      if (auto strong_self = weak_self.lock()) {
                                          strong_self->onAccept(sock, event);
                                      }
                                  }) != -1;
    }

    auto read_buffer = m_poller->getSharedBuffer();
    // Read interest follows flow control (an accepted socket's owner may have
    // turned it off before the socket is attached).
    int interest = EventPoller::Event_Write | EventPoller::Event_Error;
    if (m_enable_recv) {
        interest |= EventPoller::Event_Read;
    }
    return m_poller->addEvent(sock->rawFd(), interest, [weak_self, sock, read_buffer](int event) {
        auto strong_self = weak_self.lock();
        if (!strong_self) {
            return;
        }
        // Reading comes before the error, so data that arrived ahead of a reset still reaches the
        // callback. The strong reference above keeps the socket alive even if a callback drops the
        // owner's last one.
        if (event & EventPoller::Event_Read) {
            strong_self->onRead(sock, read_buffer);
        }
        if (event & EventPoller::Event_Write) {
            strong_self->onWriteAble(sock);
        }
        if (event & EventPoller::Event_Error) {
            if (sock->type() == SockNum::Sock_UDP) {
                // An ICMP error on a connected UDP socket is not fatal. Reading
                // it clears it, which a level-triggered poller needs.
                auto err = getSockErr(sock->rawFd(), false);
                if (err) {
                    DebugL << "Udp socket[" << sock->rawFd() << "] error ignored: " << err;
                }
            } else {
                strong_self->emitErr(eventError(sock->rawFd()));
            }
        }
    }) != -1;
}

// Fixes the peer of a UDP socket. A soft bind only remembers a destination, which send adds to
// each buffer and get_peer_addr reports. A hard bind connects the descriptor, so the kernel keeps
// the peer.
bool Socket::bindPeerAddr(const struct sockaddr *dst_addr, socklen_t addr_len, bool soft_bind) {
    Lock lck(m_mtx_sock_fd);
    if (!m_sock_fd || !dst_addr || m_sock_fd->type() != SockNum::Sock_UDP) {
        return false;
    }
    // Zero asks for the length to be derived from the address itself.
    if (addr_len == 0) {
        addr_len = SockUtil::get_sock_len(dst_addr);
    }
    // Bounds the copies below, whose targets are one storage structure in size.
    if (addr_len == 0 || addr_len > sizeof(struct sockaddr_storage)) {
        return false;
    }
    if (soft_bind) {
        // A fresh object rather than an overwrite: a send on another thread may still be using the
        // former destination through its own reference.
        auto dst = std::make_shared<struct sockaddr_storage>();
        std::memset(dst.get(), 0, sizeof(*dst));
        std::memcpy(dst.get(), dst_addr, addr_len);
        m_udp_send_dst = std::move(dst);
        return true;
    }
    PrintI("-----------------addr_len=%d, port=%d", static_cast<int>(addr_len),
           SockUtil::inet_port(dst_addr));
    // Without this, send and get_peer_addr would go on preferring the soft destination to the
    // connected one.
    m_udp_send_dst = nullptr;
    if (::connect(m_sock_fd->rawFd(), dst_addr, addr_len) == -1) {
        WarnL << "Connect socket to peer address failed: " << SockUtil::inet_ntoa(dst_addr) << " "
              << get_uv_errmsg();
        return false;
    }
    std::memcpy(&m_peer_addr, dst_addr, addr_len);
    return true;
}

// ---- events --------------------------------------------------------------------

ssize_t Socket::onRead(const SockNum::Ptr &sock, const SocketRecvBuffer::Ptr &buffer) noexcept {
    ssize_t ret = 0;
    int fd = sock->rawFd();
    bool is_udp = sock->type() == SockNum::Sock_UDP;
    // The flag is tested before each read, so a callback that turns receiving off stops the loop
    // before more data is taken.
    while (m_enable_recv) {
        size_t count = 1;
        ssize_t nread = buffer->recvFromSocket(fd, count);
        if (nread == 0) {
            // On TCP zero means that the peer closed; on UDP it does not end the socket and is
            // only logged.
            if (!is_udp) {
                emitErr(SockException(Err_eof, "end of file"));
            } else {
                WarnL << "Recv eof on udp socket[" << fd << "]";
            }
            break;
        }
        if (nread == -1) {
            int err = get_uv_error(true);
            if (err != kWouldBlock) {
                // UDP errors are logged and the socket lives on; a TCP error ends the connection.
                if (!is_udp) {
                    emitErr(toSockException(err));
                } else {
                    WarnL << "Recv err on udp socket[" << fd << "]: " << uv_strerror(err);
                }
            }
            break;
        }
        ret += nread;
        // A TCP read that left room in the buffer took all the socket had:
        // another would only say "would block". Anything that arrives
        // meanwhile is reported by the next pass.
        const auto &got = buffer->getBuffer(0);
        // Worked out before the callback, which may take the buffer away. With a capacity of 1000,
        // a read of 998 bytes counts as drained (999 < 1000), while 999 bytes count as a full
        // buffer and cause another read.
        const bool drained = !is_udp && got && static_cast<size_t>(nread) + 1 < got->getCapacity();
        {
            Lock lck(m_mtx_event);
            // The function is noexcept, so an exception that escaped from the callback would
            // terminate the process.
            try {
                // A copy: the callback may replace itself.
                auto cb = m_on_multi_read;
                cb(&buffer->getBuffer(0), &buffer->getAddress(0), count);
            } catch (std::exception &ex) {
                ErrorL << "Exception occurred when emit on_read: " << ex.what();
            }
        }
        if (drained) {
            break;
        }
        if (!is_udp && static_cast<size_t>(ret) >= kReadBudget) {
            // The rest waits for the next pass (the poller is level
            // triggered), so one busy connection does not starve the others
            // on its poller.
            break;
        }
    }
    if (!m_enable_recv) {
        return 0;
    }
    // Called once per pass, after all datagrams read in it have been delivered.
    if (is_udp && m_on_read_complete) {
        m_on_read_complete();
    }
    return ret;
}

void Socket::onWriteAble(const SockNum::Ptr &sock) {
    SockException err;
    bool drained = false;
    {
        // Checked under the descriptor mutex, so that a flush on another
        // thread cannot queue data between the check and the stop.
        Lock lck(m_mtx_sock_fd);
        bool empty_waiting;
        bool empty_sending;
        {
            Lock lck_waiting(m_mtx_send_buf_waiting);
            empty_waiting = m_send_buf_waiting.empty();
        }
        {
            Lock lck_sending(m_mtx_send_buf_sending);
            empty_sending = m_send_buf_sending.empty();
        }
        // attachEvent asks for write events from the start, and a fresh socket is writable at
        // once. With nothing queued the interest has to go, or the level-triggered poller would
        // report it on every pass.
        if (empty_waiting && empty_sending) {
            stopWriteAbleEvent(sock);
            return;
        }
        flushData(sock, true, err, drained);
    }
    // Both callbacks wait for this point, where the descriptor mutex is free, because they need
    // the event mutex, which comes earlier in the lock order.
    if (err) {
        emitErr(err);
    } else if (drained) {
        onFlushed();
    }
}

void Socket::onFlushed() {
    Lock lck(m_mtx_event);
    auto cb = m_on_flush;
    // False means that the callback wants no further calls, so the default takes its place.
    if (!cb()) {
        setOnFlush(nullptr);
    }
}

int Socket::onAccept(const SockNum::Ptr &sock, int event) noexcept {
    // One connection per round, until the queue is empty, the budget is spent or an error ends the
    // loop. An event without the read flag goes straight to the error branch.
    for (size_t accepted = 0;; ++accepted) {
        if ((event & EventPoller::Event_Read) && accepted == kAcceptBudget) {
            // The rest is reported again on the next pass; meanwhile the
            // listener's clones on other pollers take their share of a burst.
            return 0;
        }
        if (event & EventPoller::Event_Read) {
            struct sockaddr_storage peer_addr;
            socklen_t addr_len = sizeof(peer_addr);
            int fd;
            do {
                // accept4 overwrites the length, so it is set again for each retry after an
                // interrupted call.
                addr_len = sizeof(peer_addr);
                fd = ::accept4(sock->rawFd(), reinterpret_cast<struct sockaddr *>(&peer_addr), &addr_len,
                               SOCK_CLOEXEC);
            } while (fd == -1 && get_uv_error(true) == kInterrupted);

            if (fd == -1) {
                int err = get_uv_error(true);
                // The queue is empty, perhaps because a clone of the listener took the connection
                // first.
                if (err == kWouldBlock) {
                    return 0;
                }
                ErrorL << "Accept socket failed: " << uv_strerror(err);
                // Out of descriptors, say: the poller reports the listener
                // again on its next pass; do not spin.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return -1;
            }

            // accept4 was asked only for close-on-exec, so non-blocking mode has to be set
            // separately, before the first read.
            SockUtil::setNoBlocked(fd);
            SockUtil::setNoDelay(fd);
            SockUtil::setSendBuf(fd);
            SockUtil::setTcpRecvBuf(fd);
            SockUtil::setCloseWait(fd);

            Socket::Ptr peer_sock;
            try {
                Lock lck(m_mtx_event);
                auto cb = m_on_before_accept;
                peer_sock = cb(m_poller);
            } catch (std::exception &ex) {
                ErrorL << "Exception occurred when emit on_before_accept: " << ex.what();
                // No SockNum owns the descriptor yet, so it has to be closed by hand.
                closeSocket(fd);
                continue;
            }
            if (!peer_sock) {
                // Made without mutexes on the listener's poller: sends from other threads are
                // posted there.
                peer_sock = Socket::createSocket(m_poller, false);
            }

            auto sock_num = std::make_shared<SockNum>(fd, SockNum::Sock_TCP);
            peer_sock->setSock(sock_num);
            {
                // Has to follow setSock, which clears the cached address. The one from accept4
                // stays available even if the peer has already gone and the descriptor can no
                // longer be asked.
                Lock lck(peer_sock->m_mtx_sock_fd);
                std::memcpy(&peer_sock->m_peer_addr, &peer_addr, addr_len);
            }

            // The new socket gets events only once every copy of the token is
            // gone, so the accept callback can install its callbacks first.
            // The last copy may go on another thread after the socket's owner
            // has already let it go on its poller; attaching from there would
            // register a descriptor that nothing closes. So the attach runs on
            // the socket's poller, for a socket that still holds it.
            std::weak_ptr<Socket> weak_peer = peer_sock;
            auto peer_poller = peer_sock->getPoller();
            // The pointer is null but the deleter still runs when the last copy goes. That makes
            // the token a completion signal rather than an owner of anything.
            std::shared_ptr<void> completed(nullptr, [weak_peer, peer_poller, sock_num](void *) {
                peer_poller->async([weak_peer, sock_num]() {
                    auto peer = weak_peer.lock();
                    if (!peer) {
                        return;
                    }
                    {
                        // A socket that was closed or given another descriptor in the meantime
                        // must not be attached to this one.
                        Lock lck(peer->m_mtx_sock_fd);
                        if (!peer->m_sock_fd || peer->m_sock_fd->sockNum() != sock_num) {
                            return;
                        }
                    }
                    try {
                        if (!peer->attachEvent(sock_num)) {
                            peer->emitErr(
                                SockException(Err_eof, "add event to poller failed when accept a socket"));
                        }
                    } catch (std::exception &ex) {
                        ErrorL << "Exception occurred: " << ex.what();
                    }
                });
            });

            // If the callback keeps no copy of the token, or throws, the token ends with this
            // round and the attach is posted then. It is declared after peer_sock, so it is
            // destroyed before this function's own reference to the new socket.
            try {
                Lock lck(m_mtx_event);
                auto cb = m_on_accept;
                cb(peer_sock, completed);
            } catch (std::exception &ex) {
                ErrorL << "Exception occurred when emit on_accept: " << ex.what();
            }
        }

        if (event & EventPoller::Event_Error) {
            auto ex = eventError(sock->rawFd());
            emitErr(ex);
            ErrorL << "TCP listener occurred a err: " << ex.what();
            return -1;
        }
    }
}

// ---- errors and reset ----------------------------------------------------------

bool Socket::emitErr(const SockException &err) noexcept {
    // The first error wins. Later ones are swallowed until closeSock(true) clears the flag, so one
    // failing descriptor gives one report even when reading and writing both fail.
    if (m_err_emit.exchange(true)) {
        return true;
    }
    // weak_from_this does not throw, unlike shared_from_this, which this noexcept function could
    // not afford on a socket that is being destroyed.
    std::weak_ptr<Socket> weak_self = weak_from_this();
    m_poller->async([weak_self, err]() {
        auto strong_self = weak_self.lock();
        if (!strong_self) {
            return;
        }
        SockFD::Ptr reported;
        {
            Lock lck(strong_self->m_mtx_sock_fd);
            // Holding the object, not just its address, makes the later comparison sound: a new
            // one cannot be allocated in the same place while this reference lives.
            reported = strong_self->m_sock_fd;
        }
        {
            Lock lck(strong_self->m_mtx_event);
            try {
                auto cb = strong_self->m_on_err;
                cb(err);
            } catch (std::exception &ex) {
                ErrorL << "Exception occurred when emit on_err: " << ex.what();
            }
        }
        // The reset comes after the event mutex is released (one lock order),
        // and leaves alone a descriptor that the callback set up anew.
        bool same;
        {
            Lock lck(strong_self->m_mtx_sock_fd);
            same = strong_self->m_sock_fd == reported;
        }
        if (same) {
            // Only the events are withdrawn. The descriptor and the error flag stay, so rawFD
            // still answers while alive returns false.
            strong_self->closeSock(false);
        }
    });
    return true;
}

// Resets the socket. With close_fd the descriptor is released and errors can be reported again;
// without it the descriptor stays but gets no more events. Pending state is moved into locals
// under one mutex at a time, then reported and destroyed with the mutexes free, since the
// send-result callback may call back into the socket.
void Socket::closeSock(bool close_fd) {
    // Back to the starting state, so that the next descriptor is read from and written to
    // directly.
    m_sendable = true;
    m_enable_recv = true;

    std::shared_ptr<Timer> con_timer;
    std::shared_ptr<ConnectTask> con_task;
    EventPoller::DelayTask::Ptr send_timeout_task;
    SockFD::Ptr released;
    List<BufferList::Item> waiting;
    List<BufferList::Ptr> sending;
    onSendResult send_cb;
    {
        Lock lck(m_mtx_sock_fd);
        con_timer.swap(m_con_timer);
        con_task.swap(m_async_con_cb);
        send_timeout_task.swap(m_send_timeout_task);
        // The next connection must not inherit the time that this one spent blocked.
        m_send_flush_ticker.resetTime();
    }
    if (send_timeout_task) {
        send_timeout_task->cancel();
    }
    {
        Lock lck(m_mtx_send_buf_waiting);
        waiting.swap(m_send_buf_waiting);
        send_cb = m_send_cb;
    }
    {
        Lock lck(m_mtx_send_buf_sending);
        sending.swap(m_send_buf_sending);
    }
    {
        Lock lck(m_mtx_sock_fd);
        if (close_fd) {
            // Cleared only together with the descriptor: one that has failed must not report a
            // second error.
            m_err_emit = false;
            released.swap(m_sock_fd);
        } else if (m_sock_fd) {
            m_sock_fd->delEvent();
        }
    }
    // Dropped data is reported outside the socket's locks.
    sending.clear();
    // Batches in the sending list got the callback when flushData made them, so only the waiting
    // items are reported here. The batches hold older data and therefore go first.
    if (send_cb) {
        for (auto &item : waiting) {
            send_cb(item.first, false);
        }
    }
}

void Socket::enableRecv(bool enabled) {
    // Nothing to do unless the setting changes.
    if (m_enable_recv.exchange(enabled) == enabled) {
        return;
    }
    int fd = rawFD();
    // Without a descriptor only the flag is kept; attachEvent applies it later.
    if (fd == -1) {
        return;
    }
    // The full set of events is rebuilt, so write interest has to be carried over. Pausing reads
    // while output is blocked gives write and error; with output flowing it gives error alone.
    int flag = (enabled ? EventPoller::Event_Read : 0) | (m_sendable ? 0 : EventPoller::Event_Write) |
               EventPoller::Event_Error;
    m_poller->modifyEvent(fd, flag);
}

bool Socket::alive() const {
    Lock lck(m_mtx_sock_fd);
    // A socket that has reported an error counts as dead even though its descriptor may still be
    // open.
    return m_sock_fd && !m_err_emit;
}

int Socket::rawFD() const {
    Lock lck(m_mtx_sock_fd);
    return m_sock_fd ? m_sock_fd->rawFd() : -1;
}

int Socket::sockType() const {
    Lock lck(m_mtx_sock_fd);
    return m_sock_fd ? static_cast<int>(m_sock_fd->type()) : -1;
}

void Socket::setSock(SockNum::Ptr sock) {
    Lock lck(m_mtx_sock_fd);
    if (sock) {
        // Read before the move below empties the pointer.
        int fd = sock->rawFd();
        m_sock_fd = std::make_shared<SockFD>(std::move(sock), m_poller);
        // Cleared first, so that no address of an earlier descriptor survives a failed lookup; an
        // unconnected UDP socket, for one, has no peer.
        std::memset(&m_local_addr, 0, sizeof(m_local_addr));
        std::memset(&m_peer_addr, 0, sizeof(m_peer_addr));
        SockUtil::get_sock_local_addr(fd, m_local_addr);
        SockUtil::get_sock_peer_addr(fd, m_peer_addr);
    } else {
        // The cached addresses stay as they are; the getters test the descriptor first and do not
        // show them.
        m_sock_fd = nullptr;
    }
}

// ---- SockInfo ------------------------------------------------------------------

std::string Socket::get_local_ip() {
    Lock lck(m_mtx_sock_fd);
    if (!m_sock_fd) {
        return "";
    }
    return SockUtil::inet_ntoa(reinterpret_cast<struct sockaddr *>(&m_local_addr));
}

uint16_t Socket::get_local_port() {
    Lock lck(m_mtx_sock_fd);
    if (!m_sock_fd) {
        return 0;
    }
    return SockUtil::inet_port(reinterpret_cast<struct sockaddr *>(&m_local_addr));
}

const struct sockaddr *Socket::get_peer_addr() {
    Lock lck(m_mtx_sock_fd);
    if (!m_sock_fd) {
        return nullptr;
    }
    // A soft-bound destination takes precedence over the cached peer. The pointer leads into state
    // that a reset or a new bind changes, so get_peer_ip and get_peer_port hold the mutex while
    // they use it.
    if (m_udp_send_dst) {
        return reinterpret_cast<struct sockaddr *>(m_udp_send_dst.get());
    }
    return reinterpret_cast<struct sockaddr *>(&m_peer_addr);
}

std::string Socket::get_peer_ip() {
    Lock lck(m_mtx_sock_fd);
    auto addr = get_peer_addr();
    return addr ? SockUtil::inet_ntoa(addr) : "";
}

uint16_t Socket::get_peer_port() {
    Lock lck(m_mtx_sock_fd);
    auto addr = get_peer_addr();
    return addr ? SockUtil::inet_port(addr) : 0;
}

std::string Socket::getIdentifier() const {
    // Built from the object's address, so it is unique only among sockets alive at the same time.
    return "Socket: " + std::to_string(reinterpret_cast<uintptr_t>(this));
}

// ---- sending -------------------------------------------------------------------

ssize_t Socket::send(const char *buf, size_t size, struct sockaddr *addr, socklen_t addr_len,
                     bool try_flush) {
    if (!buf || size == 0) {
        return 0;
    }
    // The bytes are copied, so the caller may reuse its memory as soon as this returns.
    auto ptr = BufferRaw::create();
    ptr->assign(buf, size);
    return send(std::move(ptr), addr, addr_len, try_flush);
}

ssize_t Socket::send(Buffer::Ptr buf, struct sockaddr *addr, socklen_t addr_len, bool try_flush) {
    if (!buf) {
        return 0;
    }
    // Read now, because the buffer may be moved away before the result is returned.
    auto size = buf->size();
    if (mustPost()) {
        // A socket without mutexes is touched only on its poller.
        std::shared_ptr<BufferSock> with_addr;
        if (addr) {
            // The address travels with the task in a BufferSock, as the caller's pointer need not
            // last until the task runs.
            with_addr = std::make_shared<BufferSock>(buf, addr, static_cast<int>(addr_len));
        }
        std::weak_ptr<Socket> weak_self = shared_from_this();
        m_poller->async(
            [weak_self, buf, with_addr, try_flush]() {
                if (auto strong_self = weak_self.lock()) {
                    if (with_addr) {
                        strong_self->send(buf, const_cast<struct sockaddr *>(with_addr->sockaddr()),
                                          with_addr->socklen(), try_flush);
                    } else {
                        strong_self->send(buf, nullptr, 0, try_flush);
                    }
                }
            },
            false);
        // Says only that the data was handed over; a later failure arrives through the error
        // callback.
        return static_cast<ssize_t>(size);
    }

    // Counted after the posting branch, so a posted send is counted once, when it runs on the
    // poller.
    m_bytes_sent += size;
    if (!addr) {
        std::shared_ptr<struct sockaddr_storage> dst;
        {
            Lock lck(m_mtx_sock_fd);
            // The reference keeps this destination valid even if bindPeerAddr replaces it during
            // the send.
            dst = m_udp_send_dst;
        }
        if (!dst) {
            return send_l(std::move(buf), false, try_flush);
        }
        auto dst_addr = reinterpret_cast<struct sockaddr *>(dst.get());
        return send_l(
            std::make_shared<BufferSock>(std::move(buf), dst_addr, SockUtil::get_sock_len(dst_addr)), true,
            try_flush);
    }
    return send_l(std::make_shared<BufferSock>(std::move(buf), addr, static_cast<int>(addr_len)), true,
                  try_flush);
}

// Queues one buffer and, if asked, flushes. Returns its size once queued, 0 for an empty buffer
// and -1 when the flush fails.
ssize_t Socket::send_l(Buffer::Ptr buf, bool is_buf_sock, bool try_flush) {
    auto size = buf ? buf->size() : 0;
    if (!size) {
        return 0;
    }
    {
        Lock lck(m_mtx_send_buf_waiting);
        m_send_buf_waiting.emplace_back(std::move(buf), is_buf_sock);
    }
    if (try_flush && flushAll()) {
        return -1;
    }
    return static_cast<ssize_t>(size);
}

// Returns 0 when the data was written, left queued or merely posted to the poller, and -1 without
// a descriptor, after a write error or after a send time-out.
int Socket::flushAll() {
    if (mustPost()) {
        std::weak_ptr<Socket> weak_self = shared_from_this();
        m_poller->async(
            [weak_self]() {
                if (auto strong_self = weak_self.lock()) {
                    strong_self->flushAll();
                }
            },
            false);
        return 0;
    }
    SockException err;
    int ret = 0;
    {
        Lock lck(m_mtx_sock_fd);
        if (!m_sock_fd) {
            return -1;
        }
        // While a write event is awaited nothing is written here. New data stays queued behind the
        // unfinished batch, which keeps the order, and only the time-out is checked.
        if (m_sendable) {
            bool drained = false;
            // The ticker was last reset when no unfinished batch was left, so it measures how long
            // output has been stuck. With a limit of 10000 ms, the first flush at 10001 ms or
            // later fails.
            ret = flushData(m_sock_fd->sockNum(), false, err, drained) ? 0 : -1;
        } else if (m_send_flush_ticker.elapsedTime() > m_max_send_buffer_ms) {
            err = SockException(Err_other, "socket send timeout");
            ret = -1;
        }
    }
    // Reported outside the descriptor mutex: the error callback takes the
    // event mutex, which comes first in the lock order.
    if (err) {
        emitErr(err);
    }
    return ret;
}

// Writes queued data to the descriptor. Both callers hold the descriptor mutex, so two flushes
// cannot interleave their bytes. Returns false only with err set; err and drained are left for the
// caller to report once that mutex is free.
bool Socket::flushData(const SockNum::Ptr &sock, bool poller_thread, SockException &err, bool &drained) {
    const bool is_udp = sock->type() == SockNum::Sock_UDP;
    while (true) {
        List<BufferList::Ptr> send_buf_sending_tmp;
        {
            Lock lck(m_mtx_send_buf_sending);
            // Unfinished batches are older than anything waiting, so they are written first.
            if (!m_send_buf_sending.empty()) {
                send_buf_sending_tmp.swap(m_send_buf_sending);
            }
        }

        if (send_buf_sending_tmp.empty()) {
            // Nothing is stuck any more, so the send time-out starts afresh.
            m_send_flush_ticker.resetTime();
            Lock lck(m_mtx_send_buf_waiting);
            if (m_send_buf_waiting.empty()) {
                // Only the poller thread withdraws write interest and reports the drain. A direct
                // flush that finds nothing simply succeeds.
                if (poller_thread) {
                    stopWriteAbleEvent(sock);
                    drained = true;
                }
                return true;
            }
            List<BufferList::Item> batch;
            // Everything waiting becomes a single batch, so many small sends can share system
            // calls. The callback is read here while its mutex is held.
            batch.swap(m_send_buf_waiting);
            send_buf_sending_tmp.emplace_back(BufferList::create(std::move(batch), m_send_cb, is_udp));
        }

        int fd = sock->rawFd();
        while (!send_buf_sending_tmp.empty()) {
            auto &packet = send_buf_sending_tmp.front();
            auto n = packet->send(fd, m_sock_flags);
            // Tested before the result of the send, since a batch that is used up needs no error
            // handling. The reference dies with pop_front, hence the immediate continue.
            if (packet->empty()) {
                send_buf_sending_tmp.pop_front();
                continue;
            }
            if (n > 0) {
                break; // the descriptor took only part
            }
            // Read right after the failed send, before another call can change the thread's last
            // error.
            int error = get_uv_error(true);
            if (error == kWouldBlock) {
                break;
            }
            if (!is_udp) {
                // The local list goes: its buffers are reported as not sent.
                err = toSockException(error);
                return false;
            }
            WarnL << "Send udp socket[" << static_cast<const void *>(sock.get())
                  << "] failed, data ignored: " << uv_strerror(error);
            // An error does not end a UDP socket: what is left of this batch is dropped and the
            // next one is tried.
            send_buf_sending_tmp.pop_front();
        }

        if (!send_buf_sending_tmp.empty()) {
            // On the poller thread the call came from a write event, so write interest is already
            // registered.
            if (!poller_thread) {
                startWriteAbleEvent(sock);
            }
            Lock lck(m_mtx_send_buf_sending);
            // Unwritten batches go back in front of those queued meanwhile.
            send_buf_sending_tmp.splice(send_buf_sending_tmp.end(), m_send_buf_sending);
            m_send_buf_sending.swap(send_buf_sending_tmp);
            return true;
        }
        // A direct flush stops after one round. The poller goes round again until it finds both
        // lists empty, because only then may it withdraw write interest.
        if (!poller_thread) {
            return true;
        }
    }
}

void Socket::startWriteAbleEvent(const SockNum::Ptr &sock) {
    // Turns later flushAll calls into mere time-out checks until the poller has drained the queue.
    m_sendable = false;
    int flag = m_enable_recv ? EventPoller::Event_Read : 0;
    m_poller->modifyEvent(sock->rawFd(), flag | EventPoller::Event_Error | EventPoller::Event_Write);
    // At most one check is pending at a time; a task still armed from an earlier blockage serves
    // this one too.
    if (!m_send_timeout_task) {
        // The time-out is noticed even when nothing more is sent.
        std::weak_ptr<Socket> weak_self = shared_from_this();
        // One millisecond past the limit, because checkSendTimeout fails only when the elapsed
        // time exceeds it.
        uint64_t delay = m_max_send_buffer_ms.load() + 1;
        m_send_timeout_task = m_poller->doDelayTask(delay, [weak_self]() -> uint64_t {
            auto strong_self = weak_self.lock();
            return strong_self ? strong_self->checkSendTimeout() : 0;
        });
    }
}

void Socket::stopWriteAbleEvent(const SockNum::Ptr &sock) {
    // A pending time-out task is not cancelled here; it sees this flag on its next run and ends by
    // itself.
    m_sendable = true;
    int flag = m_enable_recv ? EventPoller::Event_Read : 0;
    m_poller->modifyEvent(sock->rawFd(), flag | EventPoller::Event_Error);
}

uint64_t Socket::checkSendTimeout() {
    SockException err;
    {
        Lock lck(m_mtx_sock_fd);
        // Output is flowing again or the descriptor is gone. Forgetting the task lets
        // startWriteAbleEvent arm a new one later.
        if (!m_sock_fd || m_sendable) {
            m_send_timeout_task = nullptr;
            return 0;
        }
        uint64_t elapsed = m_send_flush_ticker.elapsedTime();
        uint64_t limit = m_max_send_buffer_ms;
        if (elapsed <= limit) {
            // The ticker was reset after the task was armed, so it waits for the rest: with a
            // limit of 10000 ms and 4000 ms elapsed, it runs again in 6001 ms.
            return limit - elapsed + 1;
        }
        m_send_timeout_task = nullptr;
        err = SockException(Err_other, "socket send timeout");
    }
    emitErr(err);
    return 0;
}

// Counts buffers, not bytes. The two lists are locked one after the other, so the sum is only a
// momentary figure while other threads send.
size_t Socket::getSendBufferCount() {
    size_t ret = 0;
    {
        Lock lck(m_mtx_send_buf_waiting);
        ret += m_send_buf_waiting.size();
    }
    {
        Lock lck(m_mtx_send_buf_sending);
        for (auto &buf : m_send_buf_sending) {
            ret += buf->count();
        }
    }
    return ret;
}

void Socket::setSendTimeOutSecond(uint32_t second) {
    // Kept in milliseconds. A check that is already armed reads the new limit when it next runs.
    m_max_send_buffer_ms = second * 1000;
}

} // namespace toolkit
