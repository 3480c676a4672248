#include "StunServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <stdexcept>

namespace testsupport {

namespace {

bool udpFree(const char *ip, int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// One binding request to addr:port from a socket of this thread's network
// namespace; true when the answer with its transaction id arrives in time.
bool answers(const std::string &addr, int port, std::chrono::milliseconds wait) {
    const bool v6 = addr.find(':') != std::string::npos;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_storage to{};
    socklen_t len = 0;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&to);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, addr.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&to);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, addr.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    // Binding request: type 1, no attributes, the magic cookie, an id.
    unsigned char req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    for (int i = 8; i < 20; ++i) {
        req[i] = static_cast<unsigned char>(std::rand());
    }
    bool ok = false;
    if (::sendto(fd, req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&to), len) == sizeof(req)) {
        struct pollfd p {};
        p.fd = fd;
        p.events = POLLIN;
        unsigned char buf[1500];
        while (!ok && ::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
            ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
            ok = n >= 20 && buf[0] == 0x01 && buf[1] == 0x01 && std::memcmp(buf + 8, req + 8, 12) == 0;
        }
    }
    ::close(fd);
    return ok;
}

// answers() from a thread inside the named namespace (or this one).
bool answersIn(const std::string &netns, const std::string &addr, int port, std::chrono::milliseconds wait) {
    bool ok = false;
    std::thread t([&] {
        if (netns.empty() || enterNetns(netns)) {
            ok = answers(addr, port, wait);
        }
    });
    t.join();
    return ok;
}

} // namespace

int StunServer::freePortPair() {
    for (int i = 0; i < 200; ++i) {
        int p = freePort(true);
        if (p > 0 && p < 65535 && udpFree("127.0.0.1", p) && udpFree("127.0.0.1", p + 1) &&
            udpFree("127.0.0.2", p) && udpFree("127.0.0.2", p + 1)) {
            return p;
        }
    }
    throw std::runtime_error("no free UDP port pair");
}

StunServer::StunServer(Kind kind, const std::vector<std::string> &addresses, int port,
                       const std::string &netns)
    : m_dir("zvstun"), m_addresses(addresses), m_port(port) {
    // A free pair can be taken by another process before the server binds
    // it (many tests make UDP sockets at once): then another pair is tried.
    const bool anyPort = port == 0;
    for (int attempt = 0;; ++attempt) {
        if (anyPort) {
            m_port = freePortPair();
        }
        std::string why;
        const Outcome outcome = start(kind, netns, why);
        if (outcome == Outcome::Ready) {
            return;
        }
        if (outcome == Outcome::Taken && anyPort && attempt < 5) {
            continue;
        }
        throw std::runtime_error(std::string(name(kind)) + " did not come up (install " +
                                 (kind == Kind::Coturn ? "coturn" : "stun-server") + "): " + why);
    }
}

StunServer::Outcome StunServer::start(Kind kind, const std::string &netns, std::string &why) {
    const int port = m_port;
    std::vector<std::string> argv;
    if (!netns.empty()) {
        argv = {"ip", "netns", "exec", netns};
    }
    // By path: "ip netns exec" looks on PATH only.
    const char *tool = kind == Kind::Coturn ? "turnserver" : "stund";
    const std::string found = toolPath(tool);
    const std::string program = found.empty() ? tool : found;
    if (kind == Kind::Coturn) {
        argv.push_back(program);
        for (auto &a : m_addresses) {
            argv.push_back("--listening-ip=" + a);
        }
        for (const auto &opt : std::vector<std::string>{
                 "--listening-port=" + std::to_string(port),
                 "--alt-listening-port=" + std::to_string(port + 1), std::string("--stun-only"),
                 std::string("--no-cli"), std::string("--no-tls"), std::string("--no-dtls"),
                 std::string("--no-tcp"), std::string("--log-file=stdout"), std::string("--simple-log"),
                 std::string("-n"), "--pidfile=" + m_dir.file("turn.pid"), "--userdb=" + m_dir.file("turndb"),
                 std::string("--relay-threads=1")}) {
            argv.push_back(opt);
        }
    } else {
        if (m_addresses.size() != 2) {
            throw std::runtime_error("stund needs two addresses");
        }
        argv.insert(argv.end(), {program, "-h", m_addresses[0], "-a", m_addresses[1], "-p",
                                 std::to_string(port), "-o", std::to_string(port + 1)});
    }
    m_process = std::make_unique<ChildProcess>(argv, m_dir.file("server.log"));
    // "ip netns exec" execs the server: the child's id is the server's.
    const std::string owner = "pid=" + std::to_string(m_process->pid()) + ",";
    std::string prefix = netns.empty() ? "" : "ip netns exec '" + netns + "' ";
    bool taken = false;
    // The server's own word that a port is held elsewhere (it keeps trying).
    auto refused = [&] { return m_process->log().find("Address already in use") != std::string::npos; };
    bool ready = waitFor(
        [&] {
            if (!m_process->running()) {
                return false;
            }
            if (refused()) {
                taken = true;
                return true;
            }
            auto r = run(prefix + "ss -Hunlp 2>/dev/null");
            bool all = true;
            for (auto &a : m_addresses) {
                // coturn of one address opens no second port.
                for (int p : {port, port + 1}) {
                    if (p != port && m_addresses.size() < 2) {
                        continue;
                    }
                    std::string bound = (a.find(':') == std::string::npos ? a : "[" + a + "]") + ":" +
                                        std::to_string(p) + " ";
                    bool ours = false;
                    std::istringstream lines(r.output);
                    for (std::string line; std::getline(lines, line);) {
                        if (line.find(bound) == std::string::npos) {
                            continue;
                        }
                        // ss names the process when it found it in time.
                        if (line.find(owner) != std::string::npos) {
                            ours = true;
                        } else if (line.find("users:((") != std::string::npos) {
                            taken = true;
                        }
                    }
                    all = all && ours;
                }
            }
            return all || taken;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(20));
    if (ready && !taken) {
        // Bound is not serving yet: under load the server may take seconds
        // to read its sockets. Each address and port answers a request.
        ready = waitFor(
            [&] {
                if (!m_process->running()) {
                    return false;
                }
                for (auto &a : m_addresses) {
                    for (int p : {port, port + 1}) {
                        if ((p == port || m_addresses.size() >= 2) &&
                            !answersIn(netns, a, p, std::chrono::milliseconds(200))) {
                            return false;
                        }
                    }
                }
                return true;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(20));
        if (ready) {
            return Outcome::Ready;
        }
    }
    why = m_process->log();
    m_process->stop();
    m_process.reset();
    taken = taken || why.find("Address already in use") != std::string::npos;
    if (taken) {
        why = "port " + std::to_string(port) + " or " + std::to_string(port + 1) +
              " held by another process; " + why;
        return Outcome::Taken;
    }
    return Outcome::Failed;
}

StunServer::~StunServer() {
    if (m_process) {
        m_process->stop();
    }
}

} // namespace testsupport
