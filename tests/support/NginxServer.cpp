/*
 * Builds an nginx configuration as text, starts nginx on it as a child process and holds the
 * constructor until the port accepts a TCP connection. Configuration, logs, pid file and served
 * files share one temporary folder, so several servers can run side by side. A missing binary or a
 * failed start throws; tests that prefer a plain test failure ask available first. Files can be
 * added once the constructor has returned.
 */
#include "NginxServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace testsupport {

namespace {

// Proves that something listens, not that it speaks HTTP: no byte is sent, so the same probe
// serves TLS ports. Text that is not an IPv4 address is probed on the loopback.
bool accepting(const std::string &address, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // A wildcard listener answers on the loopback too.
    if (address == "0.0.0.0" || ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

std::string NginxServer::binary() {
    return toolPath("nginx");
}

bool NginxServer::available() {
    if (binary().empty()) {
        // ADD_FAILURE does not leave the test, so the caller has to return on false.
        ADD_FAILURE() << "nginx is not installed: apt-get install nginx-light (or run scripts/setup)";
        return false;
    }
    return true;
}

NginxServer::NginxServer() : NginxServer(Options()) {}

NginxServer::NginxServer(const Options &o) : m_dir("zvnginx") {
    auto bin = binary();
    if (bin.empty()) {
        throw std::runtime_error("nginx is not installed: apt-get install nginx-light");
    }
    // Workers run as another user when started by root: let them read the tree.
    ::chmod(m_dir.path().c_str(), 0755);
    std::filesystem::create_directories(root());
    m_port = o.port ? o.port : freePort();
    // A chain without a key, or a key without a chain, gives a plain HTTP server.
    const bool tls = !o.certChain.empty() && !o.key.empty();
    std::string conf;
    // Without the daemon step nginx stays our direct child, so running() tells whether it is
    // alive.
    conf += "daemon off;\nmaster_process on;\nworker_processes " + std::to_string(o.workers) + ";\n";
    conf += "pid " + m_dir.file("nginx.pid") + ";\n";
    conf += "error_log " + m_dir.file("error.log") + " info;\n";
    if (::geteuid() == 0) {
        conf += "user root;\n";
    }
    conf += "events { worker_connections 4096; }\n";
    conf += "http {\n  access_log off;\n  sendfile on;\n  default_type application/octet-stream;\n";
    // nginx's built-in temporary paths may lie in system folders an ordinary user cannot write to.
    for (const char *t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf += std::string("  ") + t + "_temp_path " + m_dir.file(std::string(t) + "_temp") + ";\n";
    }
    conf +=
        "  server {\n    listen " + o.address + ":" + std::to_string(m_port) + (tls ? " ssl" : "") + ";\n";
    conf += "    server_name localhost;\n    root " + root() + ";\n    keepalive_requests 100000;\n";
    if (tls) {
        conf += "    ssl_certificate " + o.certChain + ";\n    ssl_certificate_key " + o.key + ";\n";
        conf += "    ssl_protocols " + o.protocols + ";\n";
    }
    // Inserted as it stands, so directives need their own semicolons.
    conf += o.serverExtra;
    conf += "  }\n}\n";
    writeFile(m_dir.file("nginx.conf"), conf);

    // -e names the error log before the configuration is read, so errorLog() also holds complaints
    // about the configuration itself.
    std::vector<std::string> argv{bin,          "-e", m_dir.file("error.log"), "-p",
                                  m_dir.path(), "-c", m_dir.file("nginx.conf")};
    if (!o.netns.empty()) {
        argv.insert(argv.begin(), {"ip", "netns", "exec", o.netns});
    }
    m_process = std::make_unique<ChildProcess>(argv, m_dir.file("stdout.log"));
    // A namespace has its own loopback, so the probe must run inside it too; bash opens the
    // connection through /dev/tcp.
    auto up = [&] {
        if (o.netns.empty()) {
            return accepting(o.address, m_port);
        }
        return run("ip netns exec " + o.netns + " bash -c 'exec 3<>/dev/tcp/" + o.address + "/" +
                   std::to_string(m_port) + "' 2>/dev/null")
                   .status == 0;
    };
    // An early exit of nginx ends the wait. The second check matters when another program answers
    // on the port although nginx has died.
    if (!waitFor([&] { return up() || !m_process->running(); }, std::chrono::seconds(10)) ||
        !m_process->running()) {
        throw std::runtime_error("nginx did not start: " + m_process->log() + errorLog());
    }
}

NginxServer::~NginxServer() {
    // Ended before m_dir goes, since nginx keeps its logs and pid file there.
    m_process.reset();
}

void NginxServer::addFile(const std::string &name, const std::string &content) const {
    writeFile(root() + "/" + name, content);
}

std::string NginxServer::errorLog() const {
    return readFile(m_dir.file("error.log"));
}

} // namespace testsupport
