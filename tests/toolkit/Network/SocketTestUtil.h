// Shared pieces of the socket tests: a poller per test, a listening socket
// with its accepted peers, and waiting on a socket's poller.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Network/Socket.h"
#include "Poller/EventPoller.h"
#include "TestSupport.h"

namespace sockettest {

inline toolkit::EventPoller::Ptr startPoller(const std::string &name) {
    auto poller = std::make_shared<toolkit::EventPoller>(name);
    poller->runLoop(false, true);
    return poller;
}

// Waits until everything posted to the poller before this call has run.
inline void drain(const toolkit::EventPoller::Ptr &poller) {
    poller->sync([] {});
}

// A listener on 127.0.0.1 whose accepted sockets are kept and handed to
// on_peer (on the poller thread) before they receive events.
class Listener {
public:
    using OnPeer = std::function<void(const toolkit::Socket::Ptr &peer)>;

    Listener(const toolkit::EventPoller::Ptr &poller, OnPeer on_peer, bool enable_mutex = false)
        : m_sock(toolkit::Socket::createSocket(poller, true)) {
        m_sock->setOnBeforeAccept([enable_mutex](const toolkit::EventPoller::Ptr &p) {
            return toolkit::Socket::createSocket(p, enable_mutex);
        });
        m_sock->setOnAccept([this, on_peer](toolkit::Socket::Ptr &peer, std::shared_ptr<void> &) {
            on_peer(peer);
            std::lock_guard<std::mutex> lck(m_mtx);
            m_peers.push_back(peer);
        });
        EXPECT_TRUE(m_sock->listen(0, "127.0.0.1"));
        drain(poller);
    }
    ~Listener() {
        std::lock_guard<std::mutex> lck(m_mtx);
        m_peers.clear();
    }
    uint16_t port() { return m_sock->get_local_port(); }
    size_t peerCount() {
        std::lock_guard<std::mutex> lck(m_mtx);
        return m_peers.size();
    }
    toolkit::Socket::Ptr peer(size_t i) {
        std::lock_guard<std::mutex> lck(m_mtx);
        return i < m_peers.size() ? m_peers[i] : nullptr;
    }
    const toolkit::Socket::Ptr &sock() const { return m_sock; }

private:
    toolkit::Socket::Ptr m_sock;
    std::mutex m_mtx;
    std::vector<toolkit::Socket::Ptr> m_peers;
};

// Connects sock to 127.0.0.1:port and waits for the result.
inline toolkit::SockException connectAndWait(const toolkit::Socket::Ptr &sock, uint16_t port,
                                             float timeout = 5) {
    std::mutex mtx;
    std::shared_ptr<toolkit::SockException> result;
    sock->connect(
        "127.0.0.1", port,
        [&](const toolkit::SockException &err) {
            std::lock_guard<std::mutex> lck(mtx);
            result = std::make_shared<toolkit::SockException>(err);
        },
        timeout);
    EXPECT_TRUE(testsupport::waitFor(
        [&] {
            std::lock_guard<std::mutex> lck(mtx);
            return result != nullptr;
        },
        std::chrono::seconds(15)));
    std::lock_guard<std::mutex> lck(mtx);
    return result ? *result : toolkit::SockException(toolkit::Err_other, "no result");
}

// Records error-callback calls.
struct ErrorLog {
    std::mutex mtx;
    std::vector<toolkit::SockException> errors;
    toolkit::Socket::onErrCB cb() {
        return [this](const toolkit::SockException &err) {
            std::lock_guard<std::mutex> lck(mtx);
            errors.push_back(err);
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lck(mtx);
        return errors.size();
    }
    toolkit::SockException first() {
        std::lock_guard<std::mutex> lck(mtx);
        return errors.empty() ? toolkit::SockException() : errors.front();
    }
};

} // namespace sockettest
