// Pieces shared by the link tests: a link's event recorder, a peer's
// request on one stream, a bare TCP listener and a digest helper.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuicTestPair.h"
#include "link/ZVUDPConnection.h"

namespace quictest {

inline std::string sha256(const std::string &bytes) {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), md);
    return testsupport::hex(md, sizeof(md));
}

// Records a link's events.
class LinkEvents : public ZVN::ZVUDPConnectionNotify {
public:
    std::mutex mtx;
    std::vector<int> results; // every onAuth, in order
    std::atomic<int> connects{0};
    std::atomic<int> closes{0};
    std::atomic<int> auth{0};
    std::atomic<int> authCount{0};
    void onConnect() override { ++connects; }
    void onClose() override { ++closes; }
    void onAuth(ZVN::P2PAuthResult r) override {
        {
            std::lock_guard<std::mutex> lock(mtx);
            results.push_back(static_cast<int>(r));
        }
        auth = static_cast<int>(r);
        ++authCount;
    }
    std::vector<int> all() {
        std::lock_guard<std::mutex> lock(mtx);
        return results;
    }
};

// The peer's end of one request: sends it, keeps the whole answer.
class Request : public ZVN::ZVStreamNotify {
public:
    explicit Request(std::string text) : m_text(std::move(text)) {}
    std::atomic<bool> closed{false};
    std::atomic<size_t> received{0};
    std::mutex mtx;
    std::string answer;
    std::shared_ptr<ZVN::ZVUDPStream> stream;

    std::atomic<bool> refused{false}; // no stream was made

    void onCreate(std::shared_ptr<ZVN::ZVUDPStream> s) override {
        stream = s;
        refused = s == nullptr;
        if (s) {
            s->write(m_text.data(), static_cast<uint32_t>(m_text.size()));
        }
    }
    bool onWrite(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer>) override {
        return true;
    }
    bool onRead(std::shared_ptr<ZVN::ZVUDPStream>, std::shared_ptr<toolkit::Buffer> buf) override {
        std::lock_guard<std::mutex> lock(mtx);
        answer.append(buf->data(), buf->size());
        received = answer.size();
        return true;
    }
    void onClose(std::shared_ptr<ZVN::ZVUDPStream>) override { closed = true; }
    std::string body() {
        std::lock_guard<std::mutex> lock(mtx);
        auto end = answer.find("\r\n\r\n");
        return end == std::string::npos ? std::string() : answer.substr(end + 4);
    }

private:
    std::string m_text;
};

// A listening TCP socket on loopback that only counts what is pending.
class BareListener {
public:
    // rcvbuf > 0: the accepted connections' receive buffer (small makes a
    // slow reader quickly felt).
    explicit BareListener(int rcvbuf = 0) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) {
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        auto addr = loopback(0);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(m_fd, 8), 0);
        socklen_t len = sizeof(addr);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~BareListener() { ::close(m_fd); }
    uint16_t port() const { return m_port; }
    bool hasPendingConnection(int waitMs) {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, waitMs) == 1;
    }
    int accept() { return ::accept(m_fd, nullptr, nullptr); }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace quictest
