// Tools of the HTTP server tests: a blocking loopback client that reads with
// deadlines, a reader of response heads, a listener registration that ends
// with its scope, and a server of test sessions.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Http/HttpResponseInvokerImp.h"
#include "Http/Parser.h"
#include "Network/TcpServer.h"
#include "Poller/EventPollerPool.h"
#include "Util/NoticeCenter.h"

namespace httptest {

// One connection to 127.0.0.1:port.
class RawClient {
public:
    explicit RawClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
        }
    }
    ~RawClient() { close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    void send(const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(m_fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            off += static_cast<size_t>(n);
        }
    }
    void close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    // Reads until pred(all bytes read) holds, the peer closes or the deadline
    // passes; returns pred's last value.
    bool readUntil(const std::function<bool(const std::string &)> &pred,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!pred(m_data)) {
            if (m_eof) {
                return false;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd pfd{m_fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buf[65536];
            ssize_t n = ::recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0) {
                m_eof = true;
            } else {
                m_data.append(buf, static_cast<size_t>(n));
            }
        }
        return true;
    }
    // Waits for the peer to close; false when it is still open at the deadline.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        readUntil([this](const std::string &) { return m_eof; }, timeout);
        return m_eof;
    }
    bool eof() const { return m_eof; }
    const std::string &data() const { return m_data; }
    // Drops the first n bytes read.
    void consume(size_t n) { m_data.erase(0, n); }

private:
    int m_fd = -1;
    bool m_eof = false;
    std::string m_data;
};

// One response read from a byte stream.
struct Response {
    std::string statusLine;
    std::vector<std::pair<std::string, std::string>> headers; // in wire order
    std::string body;
    size_t wireSize = 0;

    std::string header(const std::string &name) const {
        for (auto &h : headers) {
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0) {
                return h.second;
            }
        }
        return "<absent>";
    }
    bool has(const std::string &name) const { return header(name) != "<absent>"; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto &h : headers) {
            out.push_back(h.first);
        }
        return out;
    }
};

// Reads the responses at the front of data: a head, then "Content-Length"
// bytes (none without it). Stops at the first incomplete one.
inline std::vector<Response> parseResponses(const std::string &data) {
    std::vector<Response> out;
    size_t pos = 0;
    for (;;) {
        size_t end = data.find("\r\n\r\n", pos);
        if (end == std::string::npos) {
            return out;
        }
        Response r;
        std::string head = data.substr(pos, end - pos);
        size_t line_end = head.find("\r\n");
        r.statusLine = head.substr(0, line_end);
        size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
            size_t next = head.find("\r\n", at);
            if (next == std::string::npos) {
                next = head.size();
            }
            std::string line = head.substr(at, next - at);
            size_t colon = line.find(": ");
            r.headers.emplace_back(line.substr(0, colon),
                                   colon == std::string::npos ? "" : line.substr(colon + 2));
            at = next + 2;
        }
        size_t body_start = end + 4;
        size_t len = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
        if (data.size() < body_start + len) {
            return out;
        }
        r.body = data.substr(body_start, len);
        r.wireSize = body_start + len - pos;
        pos = body_start + len;
        out.push_back(std::move(r));
    }
}

// Reads until n complete responses have arrived.
inline std::vector<Response> readResponses(RawClient &client, size_t n,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    client.readUntil([n](const std::string &d) { return parseResponses(d).size() >= n; }, timeout);
    return parseResponses(client.data());
}

using HttpListener = std::function<void(const p2sp::Parser &, const p2sp::HttpResponseInvokerImp &, bool &,
                                        toolkit::SockInfo &)>;

// A listener of "kBroadcastHttpRequest" for the scope of the object.
class ListenerScope {
public:
    explicit ListenerScope(HttpListener listener) {
        toolkit::NoticeCenter::Instance().addListener(this, toolkit::kBroadcastHttpRequest,
                                                      std::move(listener));
    }
    ~ListenerScope() { toolkit::NoticeCenter::Instance().delListener(this, toolkit::kBroadcastHttpRequest); }
    ListenerScope(const ListenerScope &) = delete;
    ListenerScope &operator=(const ListenerScope &) = delete;
};

// A server of SessionType on a loopback port, on one pool poller.
template <typename SessionType> class TestServer {
public:
    TestServer()
        : m_server(std::make_shared<toolkit::TcpServer>(toolkit::EventPollerPool::Instance().getPoller())) {
        m_server->start<SessionType>(0, "127.0.0.1");
    }
    int port() const { return m_server->getPort(); }
    void reset() { m_server.reset(); }

private:
    toolkit::TcpServer::Ptr m_server;
};

} // namespace httptest
