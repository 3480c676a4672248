/*
 * Listens on a local address and relays each accepted TCP connection to a fixed remote address.
 * The accepting thread pairs the client socket with a fresh remote socket and starts a thread that
 * connects, starts a second thread for the way back and then pumps bytes itself. Both directions
 * add to the counters of the shared Flow and pause while it is stalled. Shutdown runs in a fixed
 * order: raise the closing flag, wake and join the accepting thread, shut the carried sockets,
 * then join their threads before the descriptors are closed.
 */
#include "TcpForwarder.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pgtunnel {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Longest time a polling thread takes to notice that the forwarder is closing or the flow has
// stalled.
constexpr int kPollMs = 200;
constexpr auto kConnectTimeout = std::chrono::seconds(10);

// splice() has no MSG_NOSIGNAL: a write into a socket its peer has reset
// raises SIGPIPE, whose default action ends the host process. The carrying
// threads are ours, so they keep it blocked; a pending one dies with them.
void blockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void closeFd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool setBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        return false;
    }
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// send() may take only part of the data, so the rest is offered again until it is gone.
// MSG_NOSIGNAL turns a reset peer into an error return.
bool sendAll(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Unsent bytes of the socket's send queue against its size, in percent.
uint32_t sendBufferUse(int fd) {
    int queued = 0;
    int size = 0;
    socklen_t len = sizeof(size);
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &len) != 0 ||
        size <= 0) {
        return 0;
    }
    const long long percent = static_cast<long long>(queued) * 100 / size;
    return static_cast<uint32_t>(percent > 100 ? 100 : (percent < 0 ? 0 : percent));
}

// Lock-free maximum: a failed exchange reloads seen, so the loop ends once the value is stored or
// another thread has stored one at least as high. A reader may reset the slot to 0 at the same
// time.
void raiseTo(std::atomic<uint32_t> &slot, uint32_t value) {
    uint32_t seen = slot.load();
    while (value > seen && !slot.compare_exchange_weak(seen, value)) {
    }
}

} // namespace

void Flow::setStalled(bool on) {
    {
        // The flag is atomic, yet it is changed under the mutex: otherwise a pump could test it,
        // miss the notification and then sleep on.
        std::lock_guard<std::mutex> lock(mutex);
        stalled = on;
    }
    wake.notify_all();
}

bool parseIpv4Address(const std::string &text, sockaddr_in &out, bool allowZeroPort) {
    const size_t colon = text.rfind(':');
    // Allows one to five port digits, so the sum below stays under 100000 and cannot overflow.
    // With the colon at index 9, a text of 15 characters is the longest accepted.
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || colon + 6 < text.size()) {
        return false;
    }
    const std::string host = text.substr(0, colon);
    unsigned long port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        port = port * 10 + static_cast<unsigned long>(text[i] - '0');
    }
    if (port > 65535 || (port == 0 && !allowZeroPort)) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        return false;
    }
    // Written only on success; a refused text leaves the caller's address as it was.
    out = addr;
    return true;
}

// One accepted connection with its two sockets and threads. The sockets are closed only in the
// destructor, after both threads ended, so a running thread cannot touch a descriptor number that
// was reused.
struct TcpForwarder::Carried {
    int clientFd = -1;
    int remoteFd = -1;
    std::thread up;   // connects, then carries local -> remote
    std::thread down; // remote -> local
    std::atomic<bool> upDone{false};
    std::atomic<bool> downStarted{false};
    std::atomic<bool> downDone{false};

    // When the connect failed there is no second thread and upDone alone decides. The first thread
    // sets downStarted before upDone, so a pending second direction is not overlooked.
    bool finished() const { return upDone && (!downStarted || downDone); }
    void shutdownBoth() {
        ::shutdown(clientFd, SHUT_RDWR);
        ::shutdown(remoteFd, SHUT_RDWR);
    }
    ~Carried() {
        // The first thread assigns down, so it has to be joined before down is looked at. The
        // joins block until both pumps end; shut the sockets first unless finished() is true.
        if (up.joinable()) {
            up.join();
        }
        if (down.joinable()) {
            down.join();
        }
        closeFd(clientFd);
        closeFd(remoteFd);
    }
};

std::shared_ptr<TcpForwarder> TcpForwarder::open(const sockaddr_in &local, const sockaddr_in &remote,
                                                 std::shared_ptr<Flow> flow, int &error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0 ||
        ::listen(fd, 128) != 0) {
        error = errno;
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<TcpForwarder> forwarder(new TcpForwarder(fd, remote, std::move(flow)));
    // The thread gets a raw pointer: a shared one would keep the forwarder alive from its own
    // thread. The destructor joins the thread, so the pointer stays valid while it runs.
    forwarder->m_accept_thread = std::thread([raw = forwarder.get()] { raw->acceptLoop(); });
    return forwarder;
}

TcpForwarder::TcpForwarder(int listenFd, const sockaddr_in &remote, std::shared_ptr<Flow> flow)
    : m_listen_fd(listenFd), m_remote(remote), m_flow(std::move(flow)) {}

TcpForwarder::~TcpForwarder() {
    close();
}

void TcpForwarder::close() {
    // Held through the whole teardown, so a second caller returns only when the first has
    // finished.
    std::lock_guard<std::mutex> lock(m_close_mutex);
    if (m_closed) {
        return;
    }
    m_closed = true;
    // Set before the listener is shut down, so that the accepting thread finds the flag up when
    // accept4 fails and leaves its loop.
    m_closing = true;
    // Wakes the blocked accept; the descriptor stays open until the thread ended.
    ::shutdown(m_listen_fd, SHUT_RDWR);
    { std::lock_guard<std::mutex> flowLock(m_flow->mutex); }
    m_flow->wake.notify_all();
    if (m_accept_thread.joinable()) {
        m_accept_thread.join();
    }
    closeFd(m_listen_fd);
    // Safe to walk only now: with the accepting thread joined, nobody adds to or reaps the list.
    // The shutdown unblocks threads waiting in a read or a write.
    for (auto &carried : m_carried) {
        carried->shutdownBoth();
    }
    m_flow->wake.notify_all();
    m_carried.clear(); // joins
}

void TcpForwarder::reap(bool all) {
    for (auto it = m_carried.begin(); it != m_carried.end();) {
        if (all || (*it)->finished()) {
            it = m_carried.erase(it);
        } else {
            ++it;
        }
    }
}

void TcpForwarder::acceptLoop() {
    while (!closing()) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (closing()) {
                break;
            }
            if (errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors or memory: wait a little rather than spin.
                ::poll(nullptr, 0, 50);
            }
            continue;
        }
        // Finished connections are freed when the next one arrives, so the last ones keep their
        // descriptors until then or until close().
        reap(false);
        auto carried = std::make_unique<Carried>();
        carried->clientFd = fd;
        carried->remoteFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (carried->remoteFd < 0) {
            continue; // the client sees its connection closed
        }
        Carried *raw = carried.get();
        // Stored before its thread starts, so that close() finds each connection that has a
        // thread. raw stays valid because the list holds the object by pointer.
        m_carried.push_back(std::move(carried));
        raw->up = std::thread([this, raw] { carry(raw); });
    }
}

void TcpForwarder::carry(Carried *carried) {
    bool connected = false;
    if (::connect(carried->remoteFd, reinterpret_cast<const sockaddr *>(&m_remote), sizeof(m_remote)) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
        // The socket is non-blocking so that this wait can be cut short by closing() or the
        // ten-second limit.
        while (!closing() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{carried->remoteFd, POLLOUT, 0};
            const int r = ::poll(&p, 1, kPollMs);
            if (r < 0 && errno != EINTR) {
                break;
            }
            if (r > 0) {
                // The socket also becomes writable when the connect fails; SO_ERROR tells the two
                // apart.
                int error = 0;
                socklen_t len = sizeof(error);
                getsockopt(carried->remoteFd, SOL_SOCKET, SO_ERROR, &error, &len);
                connected = error == 0;
                break;
            }
        }
    }
    // The pumps count on blocking writes: on a non-blocking socket a full send buffer would come
    // back as an error and end the connection.
    if (!connected || closing() || !setBlocking(carried->remoteFd, true)) {
        carried->shutdownBoth();
        carried->upDone = true;
        return;
    }
    carried->downStarted = true;
    carried->down = std::thread([this, carried] {
        pump(carried->remoteFd, carried->clientFd, m_flow->received, m_flow->remotePend);
        carried->downDone = true;
    });
    pump(carried->clientFd, carried->remoteFd, m_flow->sent, m_flow->localPend);
    carried->upDone = true;
}

namespace {

// Moves bytes from one socket to the other through a pipe, without copying
// them into user space; nothing when the kernel refuses pipes for it.
class Splicer {
public:
    Splicer() {
        if (pipe2(m_pipe, O_CLOEXEC) != 0) {
            m_pipe[0] = m_pipe[1] = -1;
            return;
        }
        // The result is not needed: with a smaller pipe, each splice simply moves less.
        fcntl(m_pipe[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
    }
    ~Splicer() {
        closeFd(m_pipe[0]);
        closeFd(m_pipe[1]);
    }
    bool usable() const { return m_pipe[0] >= 0; }

    // Bytes moved, 0 at the end of stream, -1 on an error (EINVAL: fall
    // back to copying, nothing was moved).
    ssize_t move(int from, int to) {
        const ssize_t n = ::splice(from, nullptr, m_pipe[1], nullptr, kPipeSize, SPLICE_F_MOVE);
        if (n <= 0) {
            return n;
        }
        // Empties the pipe before returning, so each call starts with an empty one. After a failed
        // write, bytes already taken from the source are stuck in it, and broken() tells the
        // caller that neither a retry nor copying can resume.
        for (ssize_t left = n; left > 0;) {
            const ssize_t m =
                ::splice(m_pipe[0], nullptr, to, nullptr, static_cast<size_t>(left), SPLICE_F_MOVE);
            if (m < 0 && errno == EINTR) {
                continue;
            }
            if (m <= 0) {
                // A splice that moves nothing sets no errno, so one is supplied here.
                errno = m == 0 ? EPIPE : errno;
                m_broken = true;
                return -1;
            }
            left -= m;
        }
        return n;
    }
    bool broken() const { return m_broken; }

private:
    static constexpr size_t kPipeSize = 1024 * 1024;
    int m_pipe[2];
    bool m_broken = false;
};

} // namespace

// Carries one direction until end of stream, an error or closing. The two pumps of a connection
// run this with the sockets swapped and with separate counters.
void TcpForwarder::pump(int from, int to, std::atomic<uint64_t> &count, std::atomic<uint32_t> &pend) {
    blockSigpipe();
    Splicer splicer;
    bool splicing = splicer.usable();
    std::unique_ptr<char[]> buffer;
    bool clean = false;
    while (!closing()) {
        // While stalled nothing is read, so data backs up into the sender's own buffers. The wait
        // also ends on closing, and continue makes the loop test that first.
        if (m_flow->stalled) {
            std::unique_lock<std::mutex> lock(m_flow->mutex);
            m_flow->wake.wait(lock, [&] { return !m_flow->stalled || closing(); });
            continue;
        }
        pollfd p{from, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0 && errno != EINTR) {
            break;
        }
        // A stall may have begun during the poll; the waiting bytes then stay in the socket.
        if (r <= 0 || m_flow->stalled) {
            continue;
        }
        ssize_t n = 0;
        if (splicing) {
            n = splicer.move(from, to);
            // The kernel does not splice this pair and no bytes were taken, so the same data is
            // read again by copying.
            if (n < 0 && errno == EINVAL && !splicer.broken()) {
                splicing = false;
                continue;
            }
        } else {
            if (!buffer) {
                buffer.reset(new char[kChunk]);
            }
            n = ::recv(from, buffer.get(), kChunk, 0);
            if (n > 0 && !sendAll(to, buffer.get(), static_cast<size_t>(n))) {
                n = -1;
            }
        }
        if (n < 0 && errno == EINTR && !splicer.broken()) {
            continue;
        }
        if (n == 0) {
            clean = true;
            break;
        }
        if (n < 0) {
            break;
        }
        // Counted only after the whole chunk was handed to the target socket.
        count += static_cast<uint64_t>(n);
        raiseTo(pend, sendBufferUse(to));
    }
    // Errors and closing leave clean false and shut both sockets both ways, which also ends the
    // opposite pump.
    if (clean) {
        // End of stream: pass it on and let the other direction finish.
        ::shutdown(to, SHUT_WR);
    } else {
        ::shutdown(from, SHUT_RDWR);
        ::shutdown(to, SHUT_RDWR);
    }
}

} // namespace pgtunnel
