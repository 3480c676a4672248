// A loopback HTTP server for client tests whose answers are written by the
// test byte for byte, so malformed, oversized, interim and abruptly ended
// responses can be produced. Each connection runs on a thread of its own;
// everything is stopped and joined with the object.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Http/StrCaseMap.h"

namespace testsupport {

using HeaderMap = p2sp::StrCaseMap;

// One thread accepts; a worker per connection reads requests, calls the handler and writes its
// reply. m_mtx guards m_fds and m_requests, which several threads touch.
class ScriptedHttpServer {
public:
    struct Request {
        int connection = 0; // counts from 1 per accepted connection
        std::string method;
        std::string target;
        std::string head;
        std::string body;
        HeaderMap headers;
        std::string header(const std::string &name) const {
            auto it = headers.find(name);
            return it == headers.end() ? std::string() : it->second;
        }
        bool has(const std::string &name) const { return headers.count(name) > 0; }
    };
    // With no flag set the worker goes on to the next request on the same connection. The flags
    // are looked at in the order reset, close, hang, so hang counts only if neither of the others
    // is set.
    struct Reply {
        std::string bytes;
        bool close = false; // close (FIN) after writing
        bool reset = false; // close with RST after writing
        bool hang = false;  // write, then answer nothing more on this connection
    };
    using Handler = std::function<Reply(const Request &)>;

    // The handler is called on the connection workers, without m_mtx held. With several
    // connections it can run concurrently, so state it shares needs its own locking.
    explicit ScriptedHttpServer(Handler handler) : m_handler(std::move(handler)) {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // sin_port stays 0, so the kernel picks a free port, which getsockname reads back below.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            ::listen(m_listen, 64) != 0) {
            throw std::runtime_error("scripted server cannot listen");
        }
        socklen_t len = sizeof(addr);
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        // Started in the body, when all members are initialised, because the loop uses the mutex
        // and vectors declared after the thread.
        m_acceptor = std::thread([this] { acceptLoop(); });
    }

    // The order matters: once the acceptor is joined no connection can be added, so the loop over
    // m_fds reaches each open one. The shutdown wakes workers blocked in recv, which then close
    // their own sockets.
    ~ScriptedHttpServer() {
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen);
        {
            std::lock_guard<std::mutex> lck(m_mtx);
            for (int fd : m_fds) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        // Joined without m_mtx held, because a worker takes it in closeFd before it ends and would
        // otherwise deadlock.
        for (auto &t : m_workers) {
            t.join();
        }
    }

    int port() const { return m_port; }
    std::string url(const std::string &path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Returns a copy, since workers may append meanwhile. Requests of all connections stand in the
    // order they were recorded.
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> lck(m_mtx);
        return m_requests;
    }
    size_t requestCount() {
        std::lock_guard<std::mutex> lck(m_mtx);
        return m_requests.size();
    }
    int connections() const { return m_connections.load(); }

private:
    void acceptLoop() {
        while (!m_stop) {
            int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (m_stop) {
                    return;
                }
                continue;
            }
            int id = ++m_connections;
            std::lock_guard<std::mutex> lck(m_mtx);
            // Listed before its worker starts, so closeFd is sure to find the number.
            m_fds.push_back(fd);
            m_workers.emplace_back([this, fd, id] { serve(fd, id); });
        }
    }

    static bool readMore(int fd, std::string &buf) {
        char tmp[65536];
        auto n = ::recv(fd, tmp, sizeof(tmp), 0);
        if (n <= 0) {
            return false;
        }
        buf.append(tmp, static_cast<size_t>(n));
        return true;
    }

    static void writeAll(int fd, const std::string &bytes) {
        size_t off = 0;
        // send may take only part of the bytes, so off marks where to go on. MSG_NOSIGNAL turns a
        // vanished client into an error return instead of a SIGPIPE.
        while (off < bytes.size()) {
            auto n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            off += static_cast<size_t>(n);
        }
    }

    // buf outlives a single request: bytes read past the end of one are kept and begin the next,
    // so pipelined requests are answered in turn.
    void serve(int fd, int id) {
        std::string buf;
        bool hang = false;
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                if (!readMore(fd, buf)) {
                    closeFd(fd);
                    return;
                }
            }
            Request req;
            req.connection = id;
            req.head = buf.substr(0, end + 4);
            buf.erase(0, end + 4);
            parseHead(req);
            // A request without Content-Length is taken to have no body.
            size_t body_len = req.has("Content-Length") ? std::stoul(req.header("Content-Length")) : 0;
            while (buf.size() < body_len) {
                if (!readMore(fd, buf)) {
                    closeFd(fd);
                    return;
                }
            }
            req.body = buf.substr(0, body_len);
            buf.erase(0, body_len);
            {
                std::lock_guard<std::mutex> lck(m_mtx);
                // Recorded before the handler runs, so a test that has seen the answer also finds
                // the request.
                m_requests.push_back(req);
            }
            // After a hanging reply, requests are still read and recorded but no longer reach the
            // handler.
            if (hang) {
                continue;
            }
            Reply reply = m_handler(req);
            writeAll(fd, reply.bytes);
            if (reply.reset) {
                // Linger switched on with a time of zero makes close send RST instead of FIN.
                linger lg{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
                closeFd(fd);
                return;
            }
            if (reply.close) {
                ::shutdown(fd, SHUT_WR);
                // Reads on until the client closes too. Closing with unread data could send RST
                // and cost the client the end of the reply.
                while (readMore(fd, buf)) {
                }
                closeFd(fd);
                return;
            }
            hang = reply.hang;
        }
    }

    // Out of the list first: the number may be reused at once by a socket of
    // the client under test.
    void closeFd(int fd) {
        // The destructor shuts sockets down under the same lock, so it cannot hit a number already
        // closed here.
        std::lock_guard<std::mutex> lck(m_mtx);
        m_fds.erase(std::find(m_fds.begin(), m_fds.end(), fd));
        ::close(fd);
    }

    static void parseHead(Request &req) {
        auto line_end = req.head.find("\r\n");
        auto first = req.head.substr(0, line_end);
        auto sp1 = first.find(' ');
        auto sp2 = first.rfind(' ');
        req.method = first.substr(0, sp1);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so two characters from index 4 give
        // "/a".
        req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        size_t pos = line_end + 2;
        while (pos < req.head.size()) {
            auto e = req.head.find("\r\n", pos);
            auto line = req.head.substr(pos, e - pos);
            pos = e + 2;
            auto colon = line.find(':');
            // The blank line that ends the head has no colon and is skipped here.
            if (colon == std::string::npos) {
                continue;
            }
            auto value = line.substr(colon + 1);
            // For a value of spaces only the search gives npos, and the erase empties it.
            value.erase(0, value.find_first_not_of(' '));
            req.headers.emplace_force(line.substr(0, colon), value);
        }
    }

    Handler m_handler;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_acceptor;
    std::mutex m_mtx;
    std::vector<int> m_fds;
    std::vector<std::thread> m_workers;
    std::vector<Request> m_requests;
};

} // namespace testsupport
