// The agent's local proxy as a process for the proxy benchmark script:
//
//   bench_core_proxy_agent local HOST PORT           local link to HOST:PORT
//   bench_core_proxy_agent relay HOSTPORT CA_FILE    relay link (TLS) to HOSTPORT
//   bench_core_proxy_agent pair BYTES                loopback socket pair copy rate
//
// ZV_BENCH_LOG_DIR names the log folder (warning level). Prints
// "port=<proxy port>" once listening and serves until standard input
// ends; "pair" (and any --benchmark* option) prints "pair_mbps=<MB/s>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Network/SSLInitor.h"
#include "Poller/EventPollerPool.h"
#include "Util/Spdlogger.h"
#include "httpproxy/HttpForwardMgr.h"
#include "httpproxy/HttpProxyServiceImp.h"
#include "statistics/StatisticsManager.h"

namespace {

// One socket pair over 127.0.0.1, one thread writing and one reading: the
// ceiling of any relay that copies through user space once.
int pairRate(size_t total) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    ::listen(lfd, 1);
    ::getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(cfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        return 1;
    }
    int sfd = ::accept(lfd, nullptr, nullptr);
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::vector<char> buf(256 * 1024, 'x');
        size_t sent = 0;
        while (sent < total) {
            auto n = ::send(cfd, buf.data(), std::min(buf.size(), total - sent), 0);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        ::shutdown(cfd, SHUT_WR);
    });
    std::vector<char> buf(256 * 1024);
    size_t got = 0;
    for (ssize_t n; (n = ::recv(sfd, buf.data(), buf.size(), 0)) > 0;) {
        got += static_cast<size_t>(n);
    }
    writer.join();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("pair_mbps=%.1f\n", static_cast<double>(got) / secs / 1e6);
    ::close(cfd);
    ::close(sfd);
    ::close(lfd);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::string(argv[1]) == "pair") {
        return pairRate(std::stoull(argv[2]));
    }
    // Run like the Google Benchmark programs (the test command runs every
    // bench_* once, briefly): the socket pair figure alone.
    if (argc >= 2 && std::string(argv[1]).rfind("--benchmark", 0) == 0) {
        return pairRate(64u << 20);
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s local HOST PORT | relay HOSTPORT CA_FILE | pair BYTES\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    // Logs at warning level into the folder the environment names, as an
    // agent would run; without it every record would go to standard error.
    if (const char *dir = getenv("ZV_BENCH_LOG_DIR")) {
        toolkit::Spdlogger::Instance().enabledFileLog(3, std::string(dir) + "/");
    }
    // The statistics callback registered, as the host does at start.
    p2sp::StatisticsManager::getInstance().init([](std::string, std::string) {}, 120000,
                                                toolkit::EventPollerPool::Instance().getFirstExclusivePoller());
    auto service = std::make_shared<ZVN::HttpProxyServiceImp>();
    service->init();
    ZVN::AgentConfig config;
    if (mode == "local") {
        config.linkType = ZVLINK_LOCAL;
        config.vlanHost = argv[2];
        config.vlanPort = std::stoi(argv[3]);
    } else {
        if (!toolkit::SSL_Initor::Instance().trustCertificate(argv[3], false)) {
            std::fprintf(stderr, "cannot trust %s\n", argv[3]);
            return 1;
        }
        // The relay host is set directly; no cloud is asked, and with no
        // link chosen the relay serves.
        config.linkType = -1;
    }
    if (service->startAgent(config) < 0) {
        return 1;
    }
    if (mode != "local") {
        service->forwardMgr()->setLinkHost(ZVLINK_RELAY, argv[2]);
    }
    if (mode == "local") {
        // Link 1 is offered once the NAS answers the local heartbeat.
        for (int i = 0; i < 1000 && service->getLinkType() != ZVLINK_LOCAL; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    std::printf("port=%d\n", service->getAgentPort());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    service->stopAgent();
    return 0;
}
