#include "StunServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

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
    std::vector<std::string> argv;
    if (!netns.empty()) {
        argv = {"ip", "netns", "exec", netns};
    }
    if (kind == Kind::Coturn) {
        argv.push_back("turnserver");
        for (auto &a : addresses) {
            argv.push_back("--listening-ip=" + a);
        }
        for (const auto &opt : std::vector<std::string>{
                 "--listening-port=" + std::to_string(port),
                 "--alt-listening-port=" + std::to_string(port + 1), std::string("--stun-only"),
                 std::string("--no-cli"), std::string("--no-tls"), std::string("--no-dtls"),
                 std::string("--log-file=stdout"), std::string("--simple-log"), std::string("-n"),
                 "--pidfile=" + m_dir.file("turn.pid"), "--userdb=" + m_dir.file("turndb"),
                 std::string("--relay-threads=1")}) {
            argv.push_back(opt);
        }
    } else {
        if (addresses.size() != 2) {
            throw std::runtime_error("stund needs two addresses");
        }
        argv.insert(argv.end(), {"stund", "-h", addresses[0], "-a", addresses[1], "-p", std::to_string(port),
                                 "-o", std::to_string(port + 1)});
    }
    m_process = std::make_unique<ChildProcess>(argv, m_dir.file("server.log"));
    std::string prefix = netns.empty() ? "" : "ip netns exec '" + netns + "' ";
    bool ready = waitFor(
        [&] {
            if (!m_process->running()) {
                return false;
            }
            auto r = run(prefix + "ss -Hunl 2>/dev/null");
            for (auto &a : addresses) {
                // coturn of one address opens no second port.
                for (int p : {port, port + 1}) {
                    if (p != port && addresses.size() < 2) {
                        continue;
                    }
                    std::string bound = a.find(':') == std::string::npos ? a : "[" + a + "]";
                    if (r.output.find(bound + ":" + std::to_string(p) + " ") == std::string::npos) {
                        return false;
                    }
                }
            }
            return true;
        },
        std::chrono::seconds(15), std::chrono::milliseconds(20));
    if (!ready) {
        std::string text = m_process->log();
        m_process->stop();
        throw std::runtime_error(std::string(name(kind)) + " did not come up (install " +
                                 (kind == Kind::Coturn ? "coturn" : "stun-server") + "): " + text);
    }
}

StunServer::~StunServer() {
    if (m_process) {
        m_process->stop();
    }
}

} // namespace testsupport
