#include "PythonPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

namespace testsupport {

PythonPeer::PythonPeer(const std::string &script, const std::vector<std::string> &args,
                       const std::string &hint)
    : m_dir("zvpeer") {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(ZV_TESTS_DIR) + "/peers/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    m_process = std::make_unique<ChildProcess>(argv, m_dir.file("peer.log"));
    if (!m_process->waitForLog("ready ", std::chrono::seconds(20))) {
        throw std::runtime_error(script + " did not start (needs " + hint + "): " + m_process->log());
    }
    std::string text = m_process->log();
    std::string line = text.substr(text.find("ready "));
    line = line.substr(0, line.find('\n'));
    std::istringstream in(line.substr(6));
    for (std::string word; in >> word;) {
        auto eq = word.find('=');
        if (eq != std::string::npos) {
            m_ports[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
        }
    }
}

PythonPeer::~PythonPeer() {
    if (m_control_fd >= 0) {
        ::close(m_control_fd);
    }
    m_process->stop();
}

int PythonPeer::port(const std::string &name) const {
    auto it = m_ports.find(name);
    return it == m_ports.end() ? 0 : it->second;
}

std::string PythonPeer::control(const std::string &line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_control_fd < 0) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port("control")));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            throw std::runtime_error("cannot reach the peer's control port");
        }
        m_control_fd = fd;
    }
    std::string out = line + "\n";
    for (size_t sent = 0; sent < out.size();) {
        ssize_t n = ::send(m_control_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            throw std::runtime_error("control port closed");
        }
        sent += static_cast<size_t>(n);
    }
    while (true) {
        auto eol = m_buffer.find('\n');
        if (eol != std::string::npos) {
            std::string reply = m_buffer.substr(0, eol);
            m_buffer.erase(0, eol + 1);
            return reply;
        }
        char chunk[65536];
        ssize_t n = ::recv(m_control_fd, chunk, sizeof(chunk), 0);
        if (n <= 0) {
            throw std::runtime_error("control port closed");
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
}

} // namespace testsupport
