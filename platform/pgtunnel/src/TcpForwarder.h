// One connection's forwarder: a listener on the local address whose accepted
// TCP connections are each piped, both ways, to the remote address.
//
// Threads: one accepting thread, and per carried connection one thread per
// direction. The byte counts, send-buffer figures and the stall switch live in
// a Flow that outlives the forwarder (a dropped connection listens again with
// the same Flow).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>

namespace pgtunnel {

struct Flow {
    std::atomic<uint64_t> sent{0};     // towards the remote address
    std::atomic<uint64_t> received{0}; // back to the local side
    // Highest send-buffer use seen since the last take, in percent.
    std::atomic<uint32_t> localPend{0};  // the socket towards the remote address
    std::atomic<uint32_t> remotePend{0}; // the socket towards the local side
    std::atomic<bool> stalled{false};
    std::mutex mutex;
    std::condition_variable wake; // stall ended or a forwarder closes

    void setStalled(bool on);
};

// "a.b.c.d:port" (port 0 allowed only when allowZeroPort) -> address.
bool parseIpv4Address(const std::string &text, sockaddr_in &out, bool allowZeroPort = false);

class TcpForwarder {
public:
    // Listens on local; the result is null and error the errno when that fails.
    static std::shared_ptr<TcpForwarder> open(const sockaddr_in &local, const sockaddr_in &remote,
                                              std::shared_ptr<Flow> flow, int &error);
    ~TcpForwarder();
    TcpForwarder(const TcpForwarder &) = delete;
    TcpForwarder &operator=(const TcpForwarder &) = delete;

    // Closes the listener and every carried connection and waits for their
    // threads. Idempotent; never from one of the forwarder's own threads.
    void close();

private:
    struct Carried;

    TcpForwarder(int listenFd, const sockaddr_in &remote, std::shared_ptr<Flow> flow);
    void acceptLoop();
    void reap(bool all);
    void carry(Carried *carried);
    void pump(int from, int to, std::atomic<uint64_t> &count, std::atomic<uint32_t> &pend);
    bool closing() const { return m_closing.load(); }

    int m_listen_fd;
    sockaddr_in m_remote;
    std::shared_ptr<Flow> m_flow;
    std::atomic<bool> m_closing{false};
    std::thread m_accept_thread;
    std::mutex m_close_mutex;
    bool m_closed = false;
    // Touched by the accepting thread while it runs, by close() after it ended.
    std::list<std::unique_ptr<Carried>> m_carried;
};

} // namespace pgtunnel
