#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

ScriptedServer::ScriptedServer(Script script, const std::string &host, Aside aside)
    : m_script(std::move(script)), m_aside(std::move(aside)) {
    const bool v6 = host.find(':') != std::string::npos;
    m_listen = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
        auto &a = reinterpret_cast<sockaddr_in6 &>(ss);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        len = sizeof(a);
    } else {
        auto &a = reinterpret_cast<sockaddr_in &>(ss);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        len = sizeof(a);
    }
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&ss), len) != 0 || ::listen(m_listen, 64) != 0) {
        ::close(m_listen);
        throw std::runtime_error("scripted server cannot listen on " + host);
    }
    getsockname(m_listen, reinterpret_cast<sockaddr *>(&ss), &len);
    m_port = v6 ? ntohs(reinterpret_cast<sockaddr_in6 &>(ss).sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in &>(ss).sin_port);
    m_acceptor = std::thread([this] {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            if (!m_aside) {
                ++m_connections;
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_fds.push_back(fd);
            m_threads.emplace_back([this, fd] { serve(fd); });
        }
    });
}

ScriptedServer::~ScriptedServer() {
    m_stop = true;
    m_acceptor.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : m_fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto &t : m_threads) {
        t.join();
    }
    for (int fd : m_fds) {
        ::close(fd);
    }
    ::close(m_listen);
}

std::vector<std::string> ScriptedServer::requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void ScriptedServer::serve(int fd) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    std::string buf;
    char chunk[65536];
    bool counted = !m_aside;
    while (!m_stop) {
        auto end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t body = 0;
            auto cl = buf.find("Content-Length: ");
            if (cl != std::string::npos && cl < end) {
                body = std::stoul(buf.substr(cl + 16));
            }
            if (buf.size() >= end + 4 + body) {
                std::string request = buf.substr(0, end + 4 + body);
                buf.erase(0, request.size());
                Reply reply;
                if (!m_aside || !m_aside(request, reply)) {
                    if (!counted) {
                        counted = true;
                        ++m_connections;
                    }
                    {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_requests.push_back(request);
                    }
                    reply = m_script(request);
                }
                if (reply.byteByByte) {
                    for (char c : reply.bytes) {
                        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
                            return;
                        }
                        // Paces the writer so that every byte is its own segment.
                        ::usleep(200);
                    }
                } else {
                    writeAll(fd, reply.bytes);
                }
                if (reply.close) {
                    ::shutdown(fd, SHUT_WR);
                    return;
                }
                continue;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }
}

int connectLoopback(int port, int timeoutSeconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{timeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void writeAll(int fd, const std::string &bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        off += static_cast<size_t>(n);
    }
}

std::string readToClose(int fd) {
    std::string out;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            return out;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
}

std::string readUntil(int fd, const std::string &text) {
    std::string out;
    char chunk[65536];
    while (out.find(text) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    return out;
}

} // namespace testsupport
